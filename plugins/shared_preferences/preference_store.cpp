/*
 * Keeps preferences as a map in memory, mirrored in one JSON file. Each public operation first
 * goes through load(), which fills values_ from the file once; a change is then made on a copy and
 * handed to replace(), which encodes it, writes it and only then adopts it. Decoding applies the
 * same key and value checks that callers are to run before set(), and one bad entry rejects the
 * whole file.
 */
#include "shared_preferences/preference_store.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/value_json.h"
#include "system/log.h"

namespace pelmar::plugins {

namespace {

using nlohmann::json;
using platform::Float;
using platform::Status;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// decode() accepts exactly this number, so raising it makes load() set existing files aside as
// damaged unless decode() learns to read the old number too.
constexpr int kFormatVersion = 1;
// Preferences are the user's own business.
constexpr unsigned kFileMode = 0600;

// The kind a value is stored as; nothing for what is never stored.
const char* kindOf(const Value& value) {
  // The names are part of the file format: decodeEntry compares them with the stored "type", so
  // renaming one makes files that hold it fail to decode.
  struct Visitor {
    const char* operator()(bool) const { return "bool"; }
    const char* operator()(std::int64_t) const { return "int"; }
    const char* operator()(const Float&) const { return "float"; }
    const char* operator()(const std::string&) const { return "string"; }
    const char* operator()(const ValueList&) const { return "stringList"; }
    const char* operator()(std::nullptr_t) const { return nullptr; }
    const char* operator()(const ValueMap&) const { return nullptr; }
  };
  return std::visit(Visitor{}, value.storage());
}

std::optional<Value> decodeEntry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto type = entry.find("type");
  const auto stored = entry.find("value");
  if (type == entry.end() || stored == entry.end() || !type->is_string()) return std::nullopt;
  const std::string& kind = type->get_ref<const std::string&>();
  Value value = platform::valueFromJson(*stored);
  // A float that happens to be whole may have been written without its fraction.
  if (kind == "float" && value.asInt()) return Value(Float{static_cast<double>(*value.asInt())});
  // The stored name must match the kind the value parsed to: {"type": "int", "value": true} is
  // refused. The null test comes first because a std::string must not be compared with a null
  // pointer.
  const char* found = kindOf(value);
  if (found == nullptr || kind != found) return std::nullopt;
  // kindOf calls a list "stringList" whatever it holds, so the items are checked here.
  if (const ValueList* list = value.asList()) {
    for (const Value& item : *list) {
      if (item.asString() == nullptr) return std::nullopt;
    }
  }
  return value;
}

// The values of a well-formed file within the bounds; nothing when it is damaged in any way.
std::optional<ValueMap> decode(const std::string& bytes) {
  const auto document = platform::parseJson(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  const auto version = document->find("version");
  const auto values = document->find("values");
  // Order matters: each iterator is compared with end() before it is dereferenced, and the type is
  // checked before get(), which throws for a string. A version of 1.0 is refused, being no
  // integer.
  if (version == document->end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kFormatVersion || values == document->end() ||
      !values->is_object()) {
    return std::nullopt;
  }
  ValueMap out;
  for (const auto& [key, entry] : values->items()) {
    auto value = decodeEntry(entry);
    // An unusable entry gives up the whole file; if it were skipped, the next change would rewrite
    // the file without it.
    if (!value || unusableKeyReason(key) || unstorableReason(*value)) return std::nullopt;
    out.emplace(key, std::move(*value));
  }
  return out;
}

// Only for values that unstorableReason lets through.
json encodeEntry(const Value& value) {
  return {{"type", kindOf(value)}, {"value", platform::jsonFromValue(value)}};
}

// Measures the bare value, without the "type" wrapper that encodeEntry adds. Quotes and escapes
// count: the three characters a"b take 6 bytes.
std::size_t encodedValueSize(const Value& value) {
  return platform::dumpJson(platform::jsonFromValue(value)).size();
}

std::string encode(const ValueMap& values) {
  json entries = json::object();
  for (const auto& [key, value] : values) entries[key] = encodeEntry(value);
  const json document = {{"version", kFormatVersion}, {"values", std::move(entries)}};
  // With this error handler dump() substitutes a replacement character for invalid UTF-8, where
  // the default one would throw.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::optional<std::string> unusableKeyReason(const std::string& key) {
  if (!platform::isValidUtf8(key)) return "the key must be valid UTF-8";
  if (platform::holdsNul(key)) return "the key must not hold a NUL character";
  // Bytes, not characters: 512 two-byte letters fit, 513 do not.
  if (key.size() > kMaxKeyBytes) return "the key is longer than 1024 bytes";
  return std::nullopt;
}

std::optional<std::string> unstorableReason(const Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(bool) const { return std::nullopt; }
    std::optional<std::string> operator()(std::int64_t) const { return std::nullopt; }
    std::optional<std::string> operator()(const Float& f) const {
      if (std::isfinite(f.value)) return std::nullopt;
      return "a float value must be finite";
    }
    std::optional<std::string> operator()(const std::string& s) const {
      if (platform::isValidUtf8(s)) return std::nullopt;
      return "a string value must be valid UTF-8";
    }
    std::optional<std::string> operator()(const ValueList& list) const {
      for (const Value& item : list) {
        const std::string* text = item.asString();
        if (text == nullptr) return "a list value may hold strings only";
        if (!platform::isValidUtf8(*text)) return "a string value must be valid UTF-8";
      }
      return std::nullopt;
    }
    std::optional<std::string> operator()(std::nullptr_t) const {
      return "a value must be a bool, int, float, string or list of strings, not null";
    }
    std::optional<std::string> operator()(const ValueMap&) const {
      return "a value must be a bool, int, float, string or list of strings, not a dictionary";
    }
  };
  if (auto reason = std::visit(Visitor{}, value.storage())) return reason;
  // Reached only when the visitor found no fault, so what is measured has finite numbers and valid
  // UTF-8. A string of 524286 plain letters just fits, its two quotes bringing it to 524288.
  if (encodedValueSize(value) > kMaxValueBytes) {
    return "the value takes more than 524288 bytes as JSON text";
  }
  return std::nullopt;
}

// path_ is built from directory_, not from the moved-from parameter, so directory_ has to stay
// declared before path_.
PreferenceStore::PreferenceStore(platform::FileManager& files, std::string directory)
    : files_(files),
      directory_(std::move(directory)),
      path_(directory_ + "/" + kPreferencesFileName) {}

// Once values_ is set this returns at once, so later edits to the file by others are not seen.
// Every failing return leaves values_ unset, and the next call tries again.
Status PreferenceStore::load() {
  if (values_) return platform::ok();
  auto bytes = files_.contentsOfRegularFile(path_, kMaxStoreBytes);
  if (!bytes && bytes.error().code == ENOENT) {
    values_.emplace();
    return platform::ok();
  }
  // Other read errors leave the file in its place: it may be intact, and a passing fault must not
  // cost the person their preferences.
  if (!bytes && !platform::isRefusedFile(bytes.error())) return std::unexpected(bytes.error());
  if (bytes) {
    if (auto decoded = decode(*bytes)) {
      values_ = std::move(*decoded);
      return platform::ok();
    }
  }
  // Keep the damaged file for whoever wants to look at it, and start afresh. Only the name
  // moves: a link stays a link to what it led to, which is never touched.
  auto kept = files_.moveItemAside(path_, ".damaged-" + std::to_string(std::time(nullptr)));
  // values_ is still unset here, so if the rename fails no change can go ahead and overwrite the
  // damaged file.
  if (!kept) return std::unexpected(kept.error());
  if (bytes) {
    PELMAR_LOG(Warning, "pelmar: the preferences file %s was damaged; kept it as %s", path_.c_str(),
               kept->c_str());
  } else {
    PELMAR_LOG(Warning, "pelmar: the preferences file %s; kept it as %s",
               bytes.error().message.c_str(), kept->c_str());
  }
  keptDamaged_ = std::move(*kept);
  values_.emplace();
  return platform::ok();
}

// Hands out a copy, so a caller may move from the result without emptying the store.
platform::Result<ValueMap> PreferenceStore::values() {
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  return *values_;
}

// Rewrites the whole file, so `next` must hold every value to be kept, not just the changed one.
// Whatever can be refused or fail comes before values_ is assigned.
Status PreferenceStore::replace(ValueMap next) {
  const std::string bytes = encode(next);
  if (bytes.size() > kMaxStoreBytes) {
    return std::unexpected(platform::Error{
        kPreferencesErrorDomain, kStoreFull,
        "the preferences would take more than 4194304 bytes; remove some first", "set"});
  }
  if (auto made = files_.createDirectory(directory_, true); !made) return made;
  if (auto written = files_.replaceFileAtomically(path_, bytes, kFileMode); !written) {
    return written;
  }
  values_ = std::move(next);
  return platform::ok();
}

Status PreferenceStore::set(const std::string& key, Value value) {
  if (auto loaded = load(); !loaded) return loaded;
  ValueMap next = *values_;
  next.insert_or_assign(key, std::move(value));
  return replace(std::move(next));
}

Status PreferenceStore::remove(const std::string& key) {
  if (auto loaded = load(); !loaded) return loaded;
  // Removing an absent key succeeds without touching the disk, whereas clear() writes the file
  // even when there is nothing to clear.
  if (!values_->contains(key)) return platform::ok();
  ValueMap next = *values_;
  next.erase(key);
  return replace(std::move(next));
}

Status PreferenceStore::clear() {
  if (auto loaded = load(); !loaded) return loaded;
  return replace(ValueMap{});
}

}  // namespace pelmar::plugins
