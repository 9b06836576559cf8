#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/process.h"

namespace pelmar::plugins::proxy {

// Where the host points the desktop's proxies.
struct ProxyAddress {
  std::string host;
  std::int64_t port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// What `enable` asks for, checked: a host of letters, digits, '.', '-' and ':', a port from 1 to
// 65535, and bypass entries of printable ASCII without spaces.
struct ProxyRequest {
  std::string host;
  std::int64_t port = 0;
  // Nothing: the desktop's current list stays.
  std::optional<std::vector<std::string>> bypass;
};

// One of the user's XDG folders: the variable `xdgVariable` when it holds an absolute path, else
// HOME followed by `underHome`; nothing when neither is absolute (relative paths in these
// variables are to be ignored, as the XDG base directories say).
inline std::optional<std::string> userFolder(const platform::Environment& environment,
                                             const char* xdgVariable, const char* underHome) {
  if (auto named = environment.find(xdgVariable);
      named != environment.end() && named->second.starts_with('/')) {
    return named->second;
  }
  if (auto home = environment.find("HOME");
      home != environment.end() && home->second.starts_with('/')) {
    return home->second + underHome;
  }
  return std::nullopt;
}

// Nothing when a change was made and kept; otherwise the reply's error.
using ChangeOutcome = std::optional<platform::ChannelError>;

inline platform::ChannelError proxyError(const char* code, std::string message) {
  return platform::ChannelError{code, std::move(message), std::nullopt};
}

// The desktop keeps no change: a setting that is locked, refused or not read back as written,
// or a settings file or tool that failed.
inline platform::ChannelError proxyFailed(std::string message) {
  return proxyError("PROXY_FAILED", std::move(message));
}

}  // namespace pelmar::plugins::proxy
