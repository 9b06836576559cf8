/*
 * Turns a bundle directory into paths and metadata, and derives the main window's frame and title
 * from that metadata on request. All file access happens once, in load(); the accessors then
 * answer from memory, so later changes on disk go unseen. Absent or malformed input ends in an
 * empty value or a default, not in an error.
 */
#include "os/directory_bundle.h"

#include <filesystem>

#include "platform/value_json.h"
#include "system/system.h"

namespace pelmar::platform::os {

namespace {

constexpr Rect kDefaultWindowFrame{0, 0, 1100, 760};

}  // namespace

DirectoryBundle::DirectoryBundle(std::string bundlePath, std::optional<std::string> resourcePath,
                                 std::optional<std::string> identifier, Value info)
    : bundlePath_(std::move(bundlePath)),
      resourcePath_(std::move(resourcePath)),
      identifier_(std::move(identifier)),
      info_(std::move(info)) {}

DirectoryBundle DirectoryBundle::load(const std::string& bundlePath) {
  std::optional<std::string> resources;
  std::error_code ec;
  const std::string resourceDir = bundlePath + "/Contents/Resources";
  if (std::filesystem::is_directory(resourceDir, ec)) resources = resourceDir;

  Value info = ValueMap{};
  if (auto text = system::readRegularFile(bundlePath + "/Contents/Info.json", kMaxInfoBytes)) {
    // Text that does not parse, or whose root is an array or a plain value, leaves the empty map
    // in place, so the lookups below need no special case.
    if (auto json = parseJson(*text); json && json->is_object()) info = valueFromJson(*json);
  }
  std::optional<std::string> identifier;
  // An empty identifier counts as none.
  if (const std::string* named = info.stringAt("identifier"); named && !named->empty()) {
    identifier = *named;
  }
  return DirectoryBundle(bundlePath, std::move(resources), std::move(identifier), std::move(info));
}

Rect DirectoryBundle::mainWindowFrame() const {
  const Value* window = info_.find("window");
  const Value* frame = window ? window->find("frame") : nullptr;
  const ValueList* numbers = frame ? frame->asList() : nullptr;
  // The frame is taken whole or not at all: [10, 20, 800] gives the default, not a mix of both.
  if (numbers == nullptr || numbers->size() != 4) return kDefaultWindowFrame;
  double values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const Value& number = (*numbers)[i];
    // JSON numbers arrive as integers or reals, and one list may hold both, as in [0, 0, 1280.5,
    // 720].
    if (auto integer = number.asInt()) {
      values[i] = static_cast<double>(*integer);
    } else if (auto real = number.asFloat()) {
      values[i] = *real;
    } else {
      return kDefaultWindowFrame;
    }
  }
  // Only the size is checked; a negative origin, as in [-100, 20, 800, 600], is kept.
  if (values[2] <= 0 || values[3] <= 0) return kDefaultWindowFrame;
  return {values[0], values[1], values[2], values[3]};
}

std::string DirectoryBundle::mainWindowTitle() const {
  const Value* window = info_.find("window");
  const std::string* title = window ? window->stringAt("title") : nullptr;
  if (title != nullptr) return *title;
  const std::string* name = info_.stringAt("name");
  return name ? *name : "Pelmar";
}

}  // namespace pelmar::platform::os
