#include "proxy_settings/gnome_proxy_settings.h"

#include <gio/gio.h>

#include <span>
#include <vector>

namespace pelmar::plugins::proxy {

namespace {

using platform::ChannelError;
using platform::Value;

constexpr const char* kProtocols[] = {"http", "https", "socks"};

// The keys used here, each with the type it must have: asking GSettings for a key that its
// schema lacks, or reading it as another type, aborts the process.
struct KeyShape {
  const char* key;
  const char* type;
};
constexpr KeyShape kProxyKeys[] = {{"mode", "s"}, {"ignore-hosts", "as"}};
constexpr KeyShape kProtocolKeys[] = {{"host", "s"}, {"port", "i"}};

ChannelError unavailable(const std::string& why) {
  return proxyError("UNAVAILABLE", std::string("the GNOME proxy settings (schema ") +
                                       kGnomeProxySchema + ") are not installed on this desktop" +
                                       why);
}

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Variant sunk(GVariant* value) {
  return Variant(g_variant_ref_sink(value));
}

std::string printed(GVariant* value) {
  g_autofree gchar* text = g_variant_print(value, FALSE);
  return text;
}

// One key to change: its settings, the schema and key for messages, and the new value.
struct Write {
  GSettings* settings;
  std::string schema;
  const char* key;
  Variant value;

  std::string name() const { return schema + " " + key; }
};

// Changes every key in order, the last one last, and then waits until the back end has them:
// nothing is written when any key is locked or its schema refuses the value, and a change that
// the back end lost (dconf without its service, a file it cannot write) is found by reading
// every key back.
ChangeOutcome apply(const std::vector<Write>& writes) {
  for (const Write& write : writes) {
    if (!g_settings_is_writable(write.settings, write.key)) {
      return proxyFailed("the desktop does not let " + write.name() +
                         " be changed (the setting is locked)");
    }
    g_autoptr(GSettingsSchema) schema = nullptr;
    g_object_get(write.settings, "settings-schema", &schema, nullptr);
    g_autoptr(GSettingsSchemaKey) key = g_settings_schema_get_key(schema, write.key);
    if (!g_settings_schema_key_range_check(key, write.value.get())) {
      return proxyFailed("the desktop's schema does not accept " + printed(write.value.get()) +
                         " for " + write.name());
    }
  }
  for (const Write& write : writes) {
    if (!g_settings_set_value(write.settings, write.key, write.value.get())) {
      return proxyFailed("the desktop refused " + printed(write.value.get()) + " for " +
                         write.name());
    }
  }
  g_settings_sync();
  for (const Write& write : writes) {
    g_autoptr(GVariant) kept = g_settings_get_value(write.settings, write.key);
    if (!g_variant_equal(kept, write.value.get())) {
      return proxyFailed("the desktop did not keep " + printed(write.value.get()) + " for " +
                         write.name() + "; is its settings service running?");
    }
  }
  return std::nullopt;
}

}  // namespace

void GnomeProxySettings::Unref::operator()(GSettings* settings) const {
  g_object_unref(settings);
}

std::expected<GnomeProxySettings, ChannelError> GnomeProxySettings::open() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::unexpected(unavailable(""));

  auto load = [source](const std::string& id,
                       std::span<const KeyShape> keys) -> std::expected<Settings, ChannelError> {
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (schema == nullptr) return std::unexpected(unavailable(" (" + id + " is missing)"));
    for (const KeyShape& shape : keys) {
      const std::string key = id + " " + shape.key;
      if (!g_settings_schema_has_key(schema, shape.key)) {
        return std::unexpected(unavailable(" (" + key + " is missing)"));
      }
      g_autoptr(GSettingsSchemaKey) found = g_settings_schema_get_key(schema, shape.key);
      if (!g_variant_type_equal(g_settings_schema_key_get_value_type(found),
                                G_VARIANT_TYPE(shape.type))) {
        return std::unexpected(unavailable(" (" + key + " is not of type " + shape.type + ")"));
      }
    }
    return Settings(g_settings_new_full(schema, nullptr, nullptr));
  };

  GnomeProxySettings out;
  auto proxy = load(kGnomeProxySchema, kProxyKeys);
  if (!proxy) return std::unexpected(proxy.error());
  out.proxy_ = std::move(*proxy);
  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    auto protocol = load(std::string(kGnomeProxySchema) + "." + kProtocols[i], kProtocolKeys);
    if (!protocol) return std::unexpected(protocol.error());
    out.protocols_[i] = std::move(*protocol);
  }
  return out;
}

ChangeOutcome GnomeProxySettings::enable(const ProxyRequest& request) {
  std::vector<Write> writes;
  if (request.bypass) {
    std::vector<const char*> items;
    for (const std::string& item : *request.bypass) items.push_back(item.c_str());
    writes.push_back({proxy_.get(), kGnomeProxySchema, "ignore-hosts",
                      sunk(g_variant_new_strv(items.data(), static_cast<gssize>(items.size())))});
  }
  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    const std::string schema = std::string(kGnomeProxySchema) + "." + kProtocols[i];
    writes.push_back(
        {protocols_[i].get(), schema, "host", sunk(g_variant_new_string(request.host.c_str()))});
    writes.push_back({protocols_[i].get(), schema, "port",
                      sunk(g_variant_new_int32(static_cast<gint32>(request.port)))});
  }
  writes.push_back({proxy_.get(), kGnomeProxySchema, "mode", sunk(g_variant_new_string("manual"))});
  return apply(writes);
}

ChangeOutcome GnomeProxySettings::disable() {
  std::vector<Write> writes;
  writes.push_back({proxy_.get(), kGnomeProxySchema, "mode", sunk(g_variant_new_string("none"))});
  return apply(writes);
}

Value GnomeProxySettings::current() {
  platform::ValueMap settings;
  g_autofree gchar* mode = g_settings_get_string(proxy_.get(), "mode");
  settings.emplace("mode", std::string(mode));

  g_auto(GStrv) ignored = g_settings_get_strv(proxy_.get(), "ignore-hosts");
  platform::ValueList bypass;
  for (gchar** item = ignored; *item != nullptr; ++item) bypass.emplace_back(std::string(*item));
  settings.emplace("bypass", std::move(bypass));

  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    g_autofree gchar* host = g_settings_get_string(protocols_[i].get(), "host");
    const std::int64_t port = g_settings_get_int(protocols_[i].get(), "port");
    settings.emplace(kProtocols[i],
                     platform::ValueMap{{"host", std::string(host)}, {"port", port}});
  }
  return Value(std::move(settings));
}

}  // namespace pelmar::plugins::proxy
