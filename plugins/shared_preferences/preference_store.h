#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/value.h"

namespace pelmar::plugins {

inline constexpr const char* kPreferencesFileName = "preferences.json";

// The bounds of a store. Every getAll reply is smaller than the file (the file adds the kinds
// and indentation), so it stays far below what the socket transport queues for a peer.
inline constexpr std::size_t kMaxKeyBytes = 1024;
// A value's JSON text: a string with its quotes and escapes, a list with its brackets.
inline constexpr std::size_t kMaxValueBytes = 512 << 10;
// The file as written.
inline constexpr std::size_t kMaxStoreBytes = 4 << 20;

// Errors of the store itself, beside the "posix" ones of its file.
inline constexpr const char* kPreferencesErrorDomain = "preferences";
inline constexpr int kStoreFull = 1;  // a change would make the file larger than kMaxStoreBytes

// Why `key` cannot name a value; nothing when it can: valid UTF-8, no NUL, at most
// kMaxKeyBytes bytes.
std::optional<std::string> unusableKeyReason(const std::string& key);

// Why `value` cannot be stored; nothing when it can. Storable are booleans, integers, finite
// floats, strings and lists of strings, text in valid UTF-8, at most kMaxValueBytes as JSON.
std::optional<std::string> unstorableReason(const platform::Value& value);

// The preferences of one data directory, in <directory>/preferences.json:
//   {"version": 1,
//    "values": {"<key>": {"type": "bool" | "int" | "float" | "string" | "stringList",
//                         "value": <the value>}, ...}}
// Each value carries its kind, so a whole float stays a float across a restart. Every change
// makes the data directory when it is missing (mode 0700), replaces the file atomically
// (FileManager::replaceFileAtomically, mode 0600) and only then the values in memory; a change that
// would make the file larger than kMaxStoreBytes fails with kStoreFull and changes nothing, so the
// store never grows past what can be read back. A file that cannot be understood is renamed to
// preferences.json.damaged-<unix time> and the store starts empty, so nothing is lost silently.
// Damaged too is a file beyond the bounds (larger than kMaxStoreBytes, or a key or value beyond its
// bound), and a preferences.json that is no regular file: a directory, a FIFO, a device, or a link
// to one. Such a one is never opened for reading (see FileManager::contentsOfRegularFile), and the
// rename moves only the name in the data directory: a link is kept aside as a link, and what
// it leads to is never touched. Main thread only.
class PreferenceStore {
 public:
  // `files` outlives the store.
  PreferenceStore(platform::FileManager& files, std::string directory);

  // Every value; the file is read on first use, and again after a failed read.
  platform::Result<platform::ValueMap> values();

  // The caller has checked the key with unusableKeyReason and the value with unstorableReason.
  platform::Status set(const std::string& key, platform::Value value);
  platform::Status remove(const std::string& key);
  platform::Status clear();

  // Where the last damaged file was kept; nothing when none was found.
  const std::optional<std::string>& keptDamagedFile() const { return keptDamaged_; }

 private:
  platform::Status load();
  platform::Status replace(platform::ValueMap next);

  platform::FileManager& files_;
  std::string directory_;
  std::string path_;
  std::optional<platform::ValueMap> values_;
  std::optional<std::string> keptDamaged_;
};

}  // namespace pelmar::plugins
