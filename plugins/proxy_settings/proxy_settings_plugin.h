#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kProxySettingsChannelName = "pelmar/system_proxy";

// The desktop's system proxy on "pelmar/system_proxy":
//   enable  {"port": 1-65535, "host"?: string (default "127.0.0.1"), "bypass"?: [string]}
//           → true; GNOME's http, https and socks proxies point at host:port, the bypass list
//           (when given) becomes ignore-hosts, and the mode is then set to 'manual'
//   disable → true; GNOME's mode is 'none'
//   get     → {"mode", "bypass": [string], "http" / "https" / "socks": {"host", "port"}}, from
//           GNOME's settings
// GNOME's settings (schema org.gnome.system.proxy) are changed through GSettings in the host's
// process; in a KDE session `enable` and `disable` also write KDE's own proxy settings (see
// KdeProxySettings). Where the schema is not installed the methods answer UNAVAILABLE; a change
// that the desktop does not keep answers PROXY_FAILED; bad arguments answer BAD_ARGS at once.
//
// The calls run one after another, in the order they arrived, on a queue of the plugin's own,
// and answer on the main thread when done: a settings service or a KDE tool that is slow to
// answer holds no other client, nor the tray.
class ProxySettingsPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
