/*
 * Reads, changes, records and puts back the desktop's proxy settings through GSettings. open()
 * proves the schemas, keys and types before an object is handed out, so the instance methods read
 * them without further checks. enable() and disable() build a list of writes for apply(), which
 * checks, writes, syncs and reads back. saved() and restore() are static and look up schemas and
 * keys themselves, because they also cover ones that open() does not check; the JSON from the
 * first is the input of the second. restore() repeats the steps of apply() in its own loops, since
 * it can also reset keys.
 */
#include "proxy_settings/gnome_proxy_settings.h"

#include <gio/gio.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace pelmar::plugins::proxy {

namespace {

using platform::ChannelError;
using platform::Value;

// The position is also the index into protocols_, so "https" at 1 belongs to protocols_[1]. The
// order and length must stay in step with that array.
constexpr const char* kProtocols[] = {"http", "https", "socks"};
// What a person's proxy settings are made of: the proxy schema and every child it has.
constexpr const char* kSavedSchemas[] = {"", ".http", ".https", ".ftp", ".socks"};

// The keys used here, each with the type it must have: asking GSettings for a key that its
// schema lacks, or reading it as another type, aborts the process.
struct KeyShape {
  const char* key;
  // A GVariant type string: "s" is a string, "as" an array of strings, "i" a 32-bit integer.
  const char* type;
};
constexpr KeyShape kProxyKeys[] = {{"mode", "s"}, {"ignore-hosts", "as"}};
constexpr KeyShape kProtocolKeys[] = {{"host", "s"}, {"port", "i"}};

// `why` is appended straight after the sentence, so it brings its own leading space, or is empty
// when there is nothing to add.
ChannelError unavailable(const std::string& why) {
  return proxyError("UNAVAILABLE", std::string("the GNOME proxy settings (schema ") +
                                       kGnomeProxySchema + ") are not installed on this desktop" +
                                       why);
}

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes over the floating reference that the g_variant_new functions return. Were it left
// floating, g_settings_set_value would consume it, and the later comparison in apply() would use a
// value it no longer owns.
Variant sunk(GVariant* value) {
  return Variant(g_variant_ref_sink(value));
}

// FALSE leaves out type annotations, so the mode shows as 'manual' and a port as 8080. The text is
// copied into the returned string before g_autofree releases it.
std::string printed(GVariant* value) {
  g_autofree gchar* text = g_variant_print(value, FALSE);
  return text;
}

// One key to change: its settings, the schema and key for messages, and the new value.
struct Write {
  // Borrowed: the GnomeProxySettings object that builds the list keeps it alive through apply().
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
    // g_object_get hands out a new reference to the schema, which g_autoptr drops at the end of
    // each turn.
    g_autoptr(GSettingsSchema) schema = nullptr;
    g_object_get(write.settings, "settings-schema", &schema, nullptr);
    g_autoptr(GSettingsSchemaKey) key = g_settings_schema_get_key(schema, write.key);
    // Covers a key's range or its list of choices. It expects a value of the key's own type, which
    // open() has made sure of for the keys written here.
    if (!g_settings_schema_key_range_check(key, write.value.get())) {
      return proxyFailed("the desktop's schema does not accept " + printed(write.value.get()) +
                         " for " + write.name());
    }
  }
  for (const Write& write : writes) {
    // Stops at the first refusal; keys earlier in the list keep their new values.
    if (!g_settings_set_value(write.settings, write.key, write.value.get())) {
      return proxyFailed("the desktop refused " + printed(write.value.get()) + " for " +
                         write.name());
    }
  }
  // Setting a value can return before the back end has stored it. Without this wait, the reads
  // below could see the pending value instead of the one that was kept.
  g_settings_sync();
  for (const Write& write : writes) {
    g_autoptr(GVariant) kept = g_settings_get_value(write.settings, write.key);
    if (!g_variant_equal(kept, write.value.get())) {
      return proxyFailed("the desktop did not keep " + printed(write.value.get()) + " for " +
                         write.name() + "; is its settings service running?");
    }
  }
  // No error means that every key read back equal to what was written.
  return std::nullopt;
}

// The settings of schema `id`, or null where the desktop lacks it.
GSettings* settingsFor(const std::string& id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // TRUE searches the parent sources too. The lookup gives null for an unknown schema, where
  // g_settings_new would abort.
  g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
  if (schema == nullptr) return nullptr;
  // The nulls choose the default back end and the path fixed in the schema. The caller owns the
  // result: saved() holds it in a g_autoptr, restore() in a Settings.
  return g_settings_new_full(schema, nullptr, nullptr);
}

// Gives null for a key the schema lacks. The test has to come first, because
// g_settings_schema_get_key aborts on an unknown name, and the names here come from saved JSON.
// The caller owns the key returned.
GSettingsSchemaKey* schemaKey(GSettings* settings, const char* key) {
  g_autoptr(GSettingsSchema) schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  if (!g_settings_schema_has_key(schema, key)) return nullptr;
  return g_settings_schema_get_key(schema, key);
}

// One key to put back: a value to set, or none to reset the key to its default.
struct Restore {
  // Borrowed from the list `held` in restore(), which has to outlive every Restore.
  GSettings* settings;
  std::string schema;
  std::string key;
  Variant value;
};

// The keys of one saved schema that the desktop can still take, in the order to write them:
// the mode last, so that a desktop never sees it before the proxies it applies to.
std::vector<Restore> restoresFor(GSettings* settings, const std::string& id,
                                 const nlohmann::json& keys) {
  std::vector<Restore> out;
  // A section that is no object yields nothing to restore, and the other schemas still go ahead.
  if (!keys.is_object()) return out;
  for (const auto& [key, text] : keys.items()) {
    g_autoptr(GSettingsSchemaKey) found = schemaKey(settings, key.c_str());
    if (found == nullptr) continue;
    Restore restore{settings, id, key, nullptr};
    if (text.is_string()) {
      const std::string& printedValue = text.get_ref<const std::string&>();
      // Parsed against the key's present type, so "8080" fits an integer key while "'abc'" gives
      // null and the key is skipped.
      GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(found),
                                         printedValue.c_str(), nullptr, nullptr, nullptr);
      if (parsed == nullptr) continue;
      restore.value = sunk(parsed);
      // Leaving here drops the entry before it joins the list, so a value the schema no longer
      // accepts does not hold back the other keys.
      if (!g_settings_schema_key_range_check(found, restore.value.get())) continue;
    } else if (!text.is_null()) {
      // A JSON null passes by this branch with `value` still empty, which means reset; numbers,
      // booleans and the like are skipped.
      continue;
    }
    out.push_back(std::move(restore));
  }
  // Stable, so the other keys keep their order: a, mode, z becomes a, z, mode.
  std::stable_partition(out.begin(), out.end(), [](const Restore& r) { return r.key != "mode"; });
  return out;
}

}  // namespace

// Defined here because the header just forward-declares GSettings and does not pull in GIO.
void GnomeProxySettings::Unref::operator()(GSettings* settings) const {
  g_object_unref(settings);
}

std::expected<GnomeProxySettings, ChannelError> GnomeProxySettings::open() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::unexpected(unavailable(""));

  // Loads one schema, and creates its settings after every listed key has been found with the
  // right type. The first mismatch is named in the error, for example a port that is not of type
  // i.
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

  // Filled step by step; an early return destroys it and releases the settings loaded so far.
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
  // An absent list leaves ignore-hosts alone, while an empty one clears it. With a list there are
  // eight writes: the list, three hosts, three ports and the mode; without it, seven.
  if (request.bypass) {
    std::vector<const char*> items;
    // These pointers borrow the request's strings, which is enough because g_variant_new_strv
    // copies them. The length is passed since the vector has no closing null.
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
  // Has to stay last, so that the manual mode takes effect with the hosts and ports already in
  // place.
  writes.push_back({proxy_.get(), kGnomeProxySchema, "mode", sunk(g_variant_new_string("manual"))});
  return apply(writes);
}

ChangeOutcome GnomeProxySettings::disable() {
  std::vector<Write> writes;
  // Even a single key goes through apply(), so a locked mode or a lost write is reported here as
  // well.
  writes.push_back({proxy_.get(), kGnomeProxySchema, "mode", sunk(g_variant_new_string("none"))});
  return apply(writes);
}

bool GnomeProxySettings::pointsAt(const ProxyAddress& address) {
  g_autofree gchar* mode = g_settings_get_string(proxy_.get(), "mode");
  if (std::string_view(mode) != "manual") return false;
  // One differing protocol is enough for false: http and https on port 8080 with socks on 1080 do
  // not match an address with port 8080.
  for (const Settings& protocol : protocols_) {
    g_autofree gchar* host = g_settings_get_string(protocol.get(), "host");
    if (host != address.host || g_settings_get_int(protocol.get(), "port") != address.port) {
      return false;
    }
  }
  return true;
}

nlohmann::json GnomeProxySettings::saved() {
  nlohmann::json out = nlohmann::json::object();
  for (const char* child : kSavedSchemas) {
    const std::string id = std::string(kGnomeProxySchema) + child;
    g_autoptr(GSettings) settings = settingsFor(id);
    // A schema the desktop lacks gets no entry in the JSON, and restore() passes over it in turn.
    if (settings == nullptr) continue;
    g_autoptr(GSettingsSchema) schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    nlohmann::json keys = nlohmann::json::object();
    g_auto(GStrv) names = g_settings_schema_list_keys(schema);
    for (gchar** name = names; *name != nullptr; ++name) {
      // Null means that the person has set nothing. A value set by hand that happens to equal the
      // default is still recorded as a value, so restore() sets it again rather than resetting the
      // key.
      g_autoptr(GVariant) value = g_settings_get_user_value(settings, *name);
      if (value == nullptr) {
        keys[*name] = nullptr;
      } else {
        // TRUE adds type annotations where the text alone would be ambiguous: an empty string
        // array is written as @as [].
        g_autofree gchar* text = g_variant_print(value, TRUE);
        keys[*name] = text;
      }
    }
    out[id] = std::move(keys);
  }
  return out;
}

ChangeOutcome GnomeProxySettings::restore(const nlohmann::json& saved) {
  // Anything but an object counts as nothing to put back, and that is a success.
  if (!saved.is_object()) return std::nullopt;
  // Owns the settings that the entries in `restores` point to, so it must live until the last loop
  // is done.
  std::vector<Settings> held;
  std::vector<Restore> restores;
  // The children first, the proxy schema with its mode last.
  for (auto child = std::rbegin(kSavedSchemas); child != std::rend(kSavedSchemas); ++child) {
    const std::string id = std::string(kGnomeProxySchema) + *child;
    const auto keys = saved.find(id);
    if (keys == saved.end()) continue;
    Settings settings(settingsFor(id));
    if (!settings) continue;
    for (Restore& restore : restoresFor(settings.get(), id, *keys)) {
      restores.push_back(std::move(restore));
    }
    held.push_back(std::move(settings));
  }
  // Every lock is checked before the first write, so a locked key stops the restore with nothing
  // changed.
  for (const Restore& restore : restores) {
    if (!g_settings_is_writable(restore.settings, restore.key.c_str())) {
      return proxyFailed("the desktop does not let " + restore.schema + " " + restore.key +
                         " be changed back (the setting is locked)");
    }
  }
  for (const Restore& restore : restores) {
    if (!restore.value) {
      g_settings_reset(restore.settings, restore.key.c_str());
    } else if (!g_settings_set_value(restore.settings, restore.key.c_str(), restore.value.get())) {
      return proxyFailed("the desktop refused " + printed(restore.value.get()) + " for " +
                         restore.schema + " " + restore.key);
    }
  }
  g_settings_sync();
  for (const Restore& restore : restores) {
    // Asks for the person's own value, not the effective one: after a reset, g_settings_get_value
    // would return the default and could not show whether the key was really cleared.
    g_autoptr(GVariant) kept = g_settings_get_user_value(restore.settings, restore.key.c_str());
    // A key with a saved value must hold an equal one; a key that was reset must hold none.
    const bool same = restore.value ? kept != nullptr && g_variant_equal(kept, restore.value.get())
                                    : kept == nullptr;
    if (!same) {
      return proxyFailed("the desktop did not keep the person's own " + restore.schema + " " +
                         restore.key + "; is its settings service running?");
    }
  }
  return std::nullopt;
}

Value GnomeProxySettings::current() {
  platform::ValueMap settings;
  g_autofree gchar* mode = g_settings_get_string(proxy_.get(), "mode");
  settings.emplace("mode", std::string(mode));

  g_auto(GStrv) ignored = g_settings_get_strv(proxy_.get(), "ignore-hosts");
  platform::ValueList bypass;
  // The array from g_settings_get_strv ends with a null pointer, so an empty list gives an empty
  // "bypass".
  for (gchar** item = ignored; *item != nullptr; ++item) bypass.emplace_back(std::string(*item));
  settings.emplace("bypass", std::move(bypass));

  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    g_autofree gchar* host = g_settings_get_string(protocols_[i].get(), "host");
    const std::int64_t port = g_settings_get_int(protocols_[i].get(), "port");
    // Each protocol is keyed by its name, so "socks" maps to a host and port of its own, whatever
    // the mode is.
    settings.emplace(kProtocols[i],
                     platform::ValueMap{{"host", std::string(host)}, {"port", port}});
  }
  return Value(std::move(settings));
}

}  // namespace pelmar::plugins::proxy
