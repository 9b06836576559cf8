#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The folders where the interface's assets (its index.html, the tray's icon) may lie, in the
// order they are looked in: the framework's versioned and plain resources, then the bundle's
// own. An asset's path is its folder, "/", and its name, as the interface names it.
std::vector<std::string> assetFolderCandidates(const Bundle& bundle);

}  // namespace pelmar::platform
