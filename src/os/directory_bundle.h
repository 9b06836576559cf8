#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/application.h"
#include "platform/bundle.h"

namespace pelmar::platform::os {

// A bundle directory laid out as the host expects:
//   <bundle>/Contents/Info.json       metadata: {"identifier": "com.example.app", "name": ...,
//                                     "version": ..., "build": ...,
//                                     "window": {"title": ..., "frame": [x, y, w, h]}}
//   <bundle>/Contents/Resources/      resources (the interface's assets among them)
//   <bundle>/Contents/MacOS/          the host's executables
// Every value can also be given directly, for tests and command-line overrides.
class DirectoryBundle final : public Bundle {
 public:
  DirectoryBundle(std::string bundlePath, std::optional<std::string> resourcePath,
                  std::optional<std::string> identifier, Value info = ValueMap{});

  // Metadata is a handful of short strings; anything larger is not a metadata file.
  static constexpr std::size_t kMaxInfoBytes = 1 << 20;

  // Reads the layout above. A missing or damaged metadata file, one that is no regular file or
  // is larger than kMaxInfoBytes, gives no identifier; a missing Resources folder gives no
  // resource path.
  static DirectoryBundle load(const std::string& bundlePath);

  std::string bundlePath() const override { return bundlePath_; }
  std::optional<std::string> resourcePath() const override { return resourcePath_; }
  std::optional<std::string> bundleIdentifier() const override { return identifier_; }
  Value infoDictionary() const override { return info_; }

  // The main window as the metadata describes it. The frame: four numbers with a positive width
  // and height, else 1100 × 760 at the origin. The title: the window's, else the bundle's
  // name, else "Pelmar".
  Rect mainWindowFrame() const;
  std::string mainWindowTitle() const;

  // Replaces the identifier (a command-line override); nothing removes it.
  void setBundleIdentifier(std::optional<std::string> identifier) {
    identifier_ = std::move(identifier);
  }

 private:
  std::string bundlePath_;
  std::optional<std::string> resourcePath_;
  std::optional<std::string> identifier_;
  Value info_;
};

}  // namespace pelmar::platform::os
