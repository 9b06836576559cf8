#include "shared_preferences/preference_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "os/system.h"
#include "platform/text.h"
#include "platform/value_json.h"

namespace pelmar::plugins {

namespace {

using nlohmann::json;
using platform::Float;
using platform::Status;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

constexpr int kFormatVersion = 1;

std::unexpected<platform::Error> failure(int errnoValue, const char* call,
                                         const std::string& path) {
  return std::unexpected(platform::posixError(errnoValue, call, path));
}

Status writeAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno, "write", path);
    done += static_cast<std::size_t>(n);
  }
  return platform::ok();
}

// A crash at any moment leaves either the old file or the new one, never a mix of both.
Status writeAtomically(const std::string& directory, const std::string& path,
                       const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return failure(ec.value(), "mkdir", directory);

  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600: preferences are private
  if (fd < 0) return failure(errno, "mkostemp", temporary);
  Status written = writeAll(fd, bytes, temporary);
  if (written && ::fsync(fd) != 0) written = failure(errno, "fsync", temporary);
  if (::close(fd) != 0 && written) written = failure(errno, "close", temporary);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = failure(errno, "rename", path);
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Makes the rename itself durable. Best effort: some file systems cannot sync a directory,
  // and the new file is in place either way.
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    (void)::fsync(directoryFd);
    ::close(directoryFd);
  }
  return platform::ok();
}

std::optional<Value> decodeEntry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto type = entry.find("type");
  const auto value = entry.find("value");
  if (type == entry.end() || value == entry.end() || !type->is_string()) return std::nullopt;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "bool" && value->is_boolean()) return Value(value->get<bool>());
  if (kind == "int" && value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return Value(value->get<std::int64_t>());
  }
  if (kind == "float" && value->is_number()) return Value(Float{value->get<double>()});
  if (kind == "string" && value->is_string()) return Value(value->get<std::string>());
  if (kind == "stringList" && value->is_array()) {
    ValueList items;
    for (const json& item : *value) {
      if (!item.is_string()) return std::nullopt;
      items.emplace_back(item.get<std::string>());
    }
    return Value(std::move(items));
  }
  return std::nullopt;
}

// The values of a well-formed file within the bounds; nothing when it is damaged in any way.
std::optional<ValueMap> decode(const std::string& bytes) {
  const auto document = platform::parseJson(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  const auto version = document->find("version");
  const auto values = document->find("values");
  if (version == document->end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kFormatVersion || values == document->end() ||
      !values->is_object()) {
    return std::nullopt;
  }
  ValueMap out;
  for (const auto& [key, entry] : values->items()) {
    auto value = decodeEntry(entry);
    if (!value || unusableKeyReason(key) || unstorableReason(*value)) return std::nullopt;
    out.emplace(key, std::move(*value));
  }
  return out;
}

json encodeEntry(const Value& value) {
  struct Visitor {
    json operator()(bool b) const { return {{"type", "bool"}, {"value", b}}; }
    json operator()(std::int64_t i) const { return {{"type", "int"}, {"value", i}}; }
    json operator()(const Float& f) const { return {{"type", "float"}, {"value", f.value}}; }
    json operator()(const std::string& s) const { return {{"type", "string"}, {"value", s}}; }
    json operator()(const ValueList& list) const {
      json items = json::array();
      for (const Value& item : list) items.push_back(*item.asString());
      return {{"type", "stringList"}, {"value", std::move(items)}};
    }
    // Never stored: unstorableReason turns them away.
    json operator()(std::nullptr_t) const { return nullptr; }
    json operator()(const ValueMap&) const { return nullptr; }
  };
  return std::visit(Visitor{}, value.storage());
}

std::size_t encodedValueSize(const Value& value) {
  return encodeEntry(value)["value"].dump(-1, ' ', false, json::error_handler_t::replace).size();
}

std::string encode(const ValueMap& values) {
  json entries = json::object();
  for (const auto& [key, value] : values) entries[key] = encodeEntry(value);
  const json document = {{"version", kFormatVersion}, {"values", std::move(entries)}};
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// A fresh name next to `path` for a damaged file: .damaged-<unix time>, then -2, -3...
std::string damagedName(const std::string& path) {
  const std::string base = path + ".damaged-" + std::to_string(std::time(nullptr));
  std::string candidate = base;
  struct stat info;
  for (int n = 2; ::lstat(candidate.c_str(), &info) == 0; ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

}  // namespace

std::optional<std::string> unusableKeyReason(const std::string& key) {
  if (!platform::isValidUtf8(key)) return "the key must be valid UTF-8";
  if (platform::holdsNul(key)) return "the key must not hold a NUL character";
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
  if (encodedValueSize(value) > kMaxValueBytes) {
    return "the value takes more than 524288 bytes as JSON text";
  }
  return std::nullopt;
}

PreferenceStore::PreferenceStore(std::string directory)
    : directory_(std::move(directory)), path_(directory_ + "/" + kPreferencesFileName) {}

Status PreferenceStore::load() {
  if (values_) return platform::ok();
  auto bytes = platform::os::readRegularFile(path_, kMaxStoreBytes);
  if (!bytes && bytes.error().code == ENOENT) {
    values_.emplace();
    return platform::ok();
  }
  if (!bytes && !platform::os::isRefusedFile(bytes.error())) return std::unexpected(bytes.error());
  if (bytes) {
    if (auto decoded = decode(*bytes)) {
      values_ = std::move(*decoded);
      return platform::ok();
    }
  }
  // Keep the damaged file for whoever wants to look at it, and start afresh. rename(2) moves
  // the name itself: a link stays a link to what it led to, which is never touched.
  const std::string kept = damagedName(path_);
  if (::rename(path_.c_str(), kept.c_str()) != 0) return failure(errno, "rename", path_);
  if (bytes) {
    std::fprintf(stderr, "pelmar: the preferences file %s was damaged; kept it as %s\n",
                 path_.c_str(), kept.c_str());
  } else {
    std::fprintf(stderr, "pelmar: the preferences file %s; kept it as %s\n",
                 bytes.error().message.c_str(), kept.c_str());
  }
  keptDamaged_ = kept;
  values_.emplace();
  return platform::ok();
}

platform::Result<ValueMap> PreferenceStore::values() {
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  return *values_;
}

Status PreferenceStore::replace(ValueMap next) {
  const std::string bytes = encode(next);
  if (bytes.size() > kMaxStoreBytes) {
    return std::unexpected(platform::Error{
        kPreferencesErrorDomain, kStoreFull,
        "the preferences would take more than 4194304 bytes; remove some first", "set"});
  }
  if (auto written = writeAtomically(directory_, path_, bytes); !written) return written;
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
