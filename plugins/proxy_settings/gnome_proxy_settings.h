#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/value.h"
#include "proxy_settings/proxy_change.h"

typedef struct _GSettings GSettings;

namespace pelmar::plugins::proxy {

inline constexpr const char* kGnomeProxySchema = "org.gnome.system.proxy";

// GNOME's system proxy (schema org.gnome.system.proxy and its children http, https and socks)
// through GSettings in this process: the desktop's own settings back end (dconf on a GNOME
// session) receives every change, and no process is started.
//
// Blocking: a change waits until the back end has stored it (g_settings_sync), which on dconf
// is a round trip to its service over the session bus. Use it from one thread at a time, off
// the main thread, with a main context of that thread's own pushed as its default, so that the
// settings' change notifications never reach the main loop.
class GnomeProxySettings {
 public:
  // The settings, once the schemas are installed with the keys and types used here; UNAVAILABLE
  // otherwise (a missing schema would abort the process in g_settings_new).
  static std::expected<GnomeProxySettings, platform::ChannelError> open();

  // The http, https and socks proxies point at the request's host and port, the bypass list
  // (when given) becomes ignore-hosts, and then the mode becomes 'manual'.
  ChangeOutcome enable(const ProxyRequest& request);
  // The mode becomes 'none'; the proxies and the bypass list stay.
  ChangeOutcome disable();
  // {"mode", "bypass": [string], "http" / "https" / "socks": {"host", "port"}}.
  platform::Value current();

  // Whether the mode is 'manual' and the http, https and socks proxies all point at `address`.
  bool pointsAt(const ProxyAddress& address);

  // Every key of the proxy schema and of its children (http, https, ftp and socks, where the
  // desktop has them) as the person has them: {schema: {key: value in GVariant text with its
  // type, or null where the key is at its default}}.
  static nlohmann::json saved();
  // Puts back what saved() recorded: keys at their default are reset, the mode comes last. Keys
  // and schemas that the desktop no longer has, and values it no longer reads, are skipped.
  static ChangeOutcome restore(const nlohmann::json& saved);

 private:
  struct Unref {
    void operator()(GSettings* settings) const;
  };
  using Settings = std::unique_ptr<GSettings, Unref>;

  Settings proxy_;
  Settings protocols_[3];  // http, https, socks
};

}  // namespace pelmar::plugins::proxy
