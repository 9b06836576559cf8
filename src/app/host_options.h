#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace pelmar::app {

inline constexpr const char* kDefaultElevationProgram = "/usr/bin/pkexec";

// What the desktop tray's icon shows: the tray's icon alone, square, with the speeds as its
// label and tool tip (the default: tray hosts square or shrink every image), or the drawn
// speeds (for tray hosts that keep an image's width).
enum class TrayImage { Speeds, Icon };

// The host's command line:
//   pelmar [--socket PATH] [--bundle DIR] [--identifier ID] [--elevation PROGRAM]
//          [--headless] [--no-window] [--background] [--unload-hidden-interface SECONDS]
//          [--tray-image icon|speeds]
//          [--interface DIR | --interface-url URL] [--devtools]
//   pelmar --help | --version
struct HostOptions {
  std::optional<std::string> socketPath;
  std::optional<std::string> bundlePath;
  std::optional<std::string> identifier;
  std::optional<std::string> elevationProgram;
  bool headless = false;  // in-memory tray, clipboard, appearance and window even on a desktop
  bool noWindow = false;  // the desktop's tray, clipboard and appearance, the window in memory
  // Start in the tray: no window (and no window program) until one is asked for.
  bool background = false;
  // How long a hidden window keeps its program (and the web engine); zero keeps it always.
  int unloadHiddenSeconds = 600;
  // The interface's folder instead of the bundle's, or a loopback development server.
  std::optional<std::string> interfaceFolder;
  std::optional<std::string> interfaceUrl;
  bool devtools = false;  // the web inspector in the window
  TrayImage trayImage = TrayImage::Icon;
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

// Why the application identifier cannot name the data folder, or nothing when it can. The
// identifier is the one given with --identifier, else the one the bundle's metadata (`info`)
// names; it must be a single folder name (not empty, ".", "..", and without "/" or NUL), since
// the preferences, the core and the stray-core sweeps all live in that folder.
std::optional<std::string> identifierProblem(const HostOptions& options,
                                             const platform::Value& info);

}  // namespace pelmar::app
