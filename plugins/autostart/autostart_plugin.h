#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kAutostartChannelName = "pelmar/autostart";

// Starting the application when the person logs in, on "pelmar/autostart", through the XDG
// autostart entry $XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop (XDG_CONFIG_HOME when it
// is absolute, else $HOME/.config):
//   isEnabled → whether the entry is there (a link is followed) and desktops start it: a desktop
//               entry that is not switched off by Hidden=true or X-GNOME-Autostart-enabled=false
//               (read as GNOME reads them)
//   enable    → true; the entry is written anew (the folder made as needed, the file replaced
//               atomically, a link at its path replaced and never followed): the bundle's name,
//               the identifier as its icon, and Exec the host's `executablePath` --background
//   disable   → true; the entry is gone, whether or not it was there
// The methods take no arguments. No usable folder (neither XDG_CONFIG_HOME nor HOME absolute),
// an identifier that is no plain file name, and a file that cannot be written answer
// AUTOSTART_FAILED. The files are small and local: the calls answer at once, on the main loop.
// `executablePath` is the running host's own path; nothing when it is unknown.
class AutostartPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar,
                                    std::optional<std::string> executablePath);
};

}  // namespace pelmar::plugins
