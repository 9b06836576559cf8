/*
 * Keeps the main window's bounds in a small JSON file between runs. The constructor settles the
 * path once and loads what is there into kept_, which remember() then compares against to skip
 * needless writes. An empty path turns both reading and writing off.
 */
#include "app/window_placement.h"

#include <cstdlib>
#include <filesystem>

#include "platform/value_json.h"
#include "system/log.h"
#include "wire/ui_link.h"

namespace pelmar::app {

namespace {

constexpr std::size_t kMaxPlacementBytes = 4096;

std::string placementPath(const std::string& identifier) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would stop at the
  // slash.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return "";
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // A relative XDG_STATE_HOME counts as unset, so HOME=/home/u then gives /home/u/.local/state.
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  return base + "/" + identifier + "/window.json";
}

}  // namespace

WindowPlacement::WindowPlacement(platform::FileManager& files, const std::string& identifier)
    : files_(files), path_(placementPath(identifier)) {
  kept_ = remembered();
}

std::optional<platform::WindowBounds> WindowPlacement::remembered() const {
  if (path_.empty()) return std::nullopt;
  auto text = files_.contentsOfRegularFile(path_, kMaxPlacementBytes);
  if (!text) return std::nullopt;
  auto json = platform::parseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const platform::Value value = platform::valueFromJson(*json);
  return wire::boundsFrom(&value);
}

void WindowPlacement::remember(platform::WindowBounds bounds) {
  // With nothing kept yet, the comparison is false and the first bounds are written.
  if (path_.empty() || bounds == kept_) return;
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  platform::Status written = files_.createDirectory(folder, /*withIntermediates=*/true);
  if (written) {
    written = files_.replaceFileAtomically(
        path_, platform::dumpJson(platform::jsonFromValue(wire::boundsValue(bounds))) + "\n", 0600);
  }
  if (written) {
    // Set only after a successful write, so the same bounds are tried again after a failure.
    kept_ = bounds;
  } else if (!failed_) {
    failed_ = true;
    PELMAR_LOG(Warning, "pelmar: the window's place is not kept: %s",
               written.error().message.c_str());
  }
}

}  // namespace pelmar::app
