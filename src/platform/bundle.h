#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace pelmar::platform {

// The identifier the application goes by when its bundle names none.
inline constexpr const char* kFallbackBundleIdentifier = "com.pelmar.client";

// The application's bundle: where its resources lie and who it is.
class Bundle {
 public:
  virtual ~Bundle() = default;

  virtual std::string bundlePath() const = 0;
  // The folder of the application's resources; nothing when the bundle has none.
  virtual std::optional<std::string> resourcePath() const = 0;
  // The reverse-DNS identifier; nothing when the bundle does not name one.
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  // The bundle's metadata (identifier, name, version, main window...) as a dictionary; an
  // empty dictionary when it has none.
  virtual Value infoDictionary() const = 0;
};

}  // namespace pelmar::platform
