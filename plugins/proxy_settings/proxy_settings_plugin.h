#pragma once

#include <memory>
#include <string>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kProxySettingsChannelName = "pelmar/system_proxy";
inline constexpr const char* kDefaultGsettingsPath = "/usr/bin/gsettings";

// The desktop's system proxy, kept in GNOME's settings (schema org.gnome.system.proxy), on
// "pelmar/system_proxy":
//   enable  {"port": 1-65535, "host"?: string (default "127.0.0.1"), "bypass"?: [string]}
//           → true; the http, https and socks proxies point at host:port, the bypass list (when
//           given) becomes ignore-hosts, and the mode is then set to 'manual'
//   disable → true; the mode is 'none'
//   get     → {"mode", "bypass": [string], "http" / "https" / "socks": {"host", "port"}}
// Every change runs `gsettings` by absolute path with the values as arguments, never a shell.
// Where the desktop has no such settings (no gsettings, or the schema is not installed) the
// methods answer UNAVAILABLE. `gsettingsPath` is the tool; tests may name a missing one.
class ProxySettingsPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar,
                                    std::string gsettingsPath = kDefaultGsettingsPath);
};

}  // namespace pelmar::plugins
