#pragma once

#include <memory>

#include "platform/plugin_registrar.h"

namespace pelmar::plugins {

inline constexpr const char* kPreferencesChannelName = "pelmar/preferences";

// The interface's small settings, kept across restarts, on "pelmar/preferences":
//   getAll                   → {key: value}
//   set    {"key", "value"}  → true; the value is a bool, int, float, string or list of strings
//   remove {"key"}           → true, whether or not the key was there
//   clear                    → true
// They live in preferences.json in the data directory: the first application support
// directory, then the bundle identifier (or "com.pelmar.client"). See PreferenceStore for the
// file. A file that cannot be read or written answers STORAGE_FAILED and changes nothing.
// A key holding NUL or longer than kMaxKeyBytes, or a value beyond kMaxValueBytes, answers
// BAD_ARGS; a set that would take the file past kMaxStoreBytes answers STORE_FULL; both change
// nothing.
class SharedPreferencesPlugin {
 public:
  static void registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar);
};

}  // namespace pelmar::plugins
