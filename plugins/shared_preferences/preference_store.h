#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/value.h"

namespace pelmar::plugins {

inline constexpr const char* kPreferencesFileName = "preferences.json";

// Why `value` cannot be stored; nothing when it can. Storable are booleans, integers, finite
// floats, strings and lists of strings, text in valid UTF-8.
std::optional<std::string> unstorableReason(const platform::Value& value);

// The preferences of one data directory, in <directory>/preferences.json:
//   {"version": 1,
//    "values": {"<key>": {"type": "bool" | "int" | "float" | "string" | "stringList",
//                         "value": <the value>}, ...}}
// Each value carries its kind, so a whole float stays a float across a restart. Every change
// replaces the file atomically (temporary file, fsync, rename, fsync of the directory) and only
// then the values in memory. A file that cannot be understood is renamed to
// preferences.json.damaged-<unix time> and the store starts empty, so nothing is lost silently.
// Main thread only.
class PreferenceStore {
 public:
  explicit PreferenceStore(std::string directory);

  const std::string& filePath() const { return path_; }

  // Every value; the file is read on first use, and again after a failed read.
  platform::Result<platform::ValueMap> values();

  // The caller has checked the value with unstorableReason.
  platform::Status set(const std::string& key, platform::Value value);
  platform::Status remove(const std::string& key);
  platform::Status clear();

  // Where the last damaged file was kept; nothing when none was found.
  const std::optional<std::string>& keptDamagedFile() const { return keptDamaged_; }

 private:
  platform::Status load();
  platform::Status replace(platform::ValueMap next);

  std::string directory_;
  std::string path_;
  std::optional<platform::ValueMap> values_;
  std::optional<std::string> keptDamaged_;
};

}  // namespace pelmar::plugins
