#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelmar::app {

inline constexpr const char* kHostVersion = "0.1.0";
inline constexpr const char* kDefaultElevationProgram = "/usr/bin/pkexec";

// The host's command line:
//   pelmar [--socket PATH] [--bundle DIR] [--identifier ID] [--elevation PROGRAM]
//   pelmar --help | --version
struct HostOptions {
  std::optional<std::string> socketPath;
  std::optional<std::string> bundlePath;
  std::optional<std::string> identifier;
  std::optional<std::string> elevationProgram;
  bool help = false;
  bool version = false;
};

// The options, or a message that says what is wrong with the command line.
struct ParsedOptions {
  HostOptions options;
  std::string error;
};

ParsedOptions parseHostOptions(const std::vector<std::string>& arguments);

std::string hostUsage();

}  // namespace pelmar::app
