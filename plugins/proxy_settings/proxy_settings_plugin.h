#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kProxySettingsChannelName = "pelmar/system_proxy";

// The desktop's system proxy on "pelmar/system_proxy":
//   enable  {"port": 1-65535, "host"?: string (default "127.0.0.1"), "bypass"?: [string]}
//           → true; GNOME's http, https and socks proxies point at host:port, the bypass list
//           (when given) becomes ignore-hosts, and the mode is then set to 'manual'
//   disable → true; the person's own settings come back (below); without a record of them,
//           GNOME's mode is 'none'
//   get     → {"mode", "bypass": [string], "http" / "https" / "socks": {"host", "port"},
//           "byThisHost"}, from GNOME's settings; "byThisHost" is true while they are the ones
//           this host set
// GNOME's settings (schema org.gnome.system.proxy) are changed through GSettings in the host's
// process; in a KDE session `enable` and `disable` also write KDE's own proxy settings (see
// KdeProxySettings). Where the schema is not installed the methods answer UNAVAILABLE; a change
// that the desktop does not keep answers PROXY_FAILED; bad arguments answer BAD_ARGS at once.
//
// The person's own settings are never lost, and the desktop is never left pointing at a host
// that is gone. Before its first change the host records them (GNOME's whole proxy tree, and
// KDE's [Proxy Settings] in a KDE session) in a journal under $XDG_STATE_HOME/<identifier>/,
// flushed to the disk before the change; no journal, no change. `disable`, the host's quitting
// (however it is asked to), and the next host's start after one that died put them back, each
// only where the desktop still points at the address the host set: a change the person made
// since stands, and the journal is dropped.
//
// The calls run one after another, in the order they arrived, on a queue of the plugin's own,
// and answer on the main thread when done: a settings service or a KDE tool that is slow to
// answer holds no other client, nor the tray.
class ProxySettingsPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
