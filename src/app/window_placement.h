#pragma once

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/native_window.h"

namespace pelmar::app {

// Where the main window was when the person last left it, kept across runs in
// $XDG_STATE_HOME/<identifier>/window.json (~/.local/state without it). The window program fits
// it to the screens there are when it opens the window.
class WindowPlacement {
 public:
  // No file (no absolute XDG_STATE_HOME or HOME) when `identifier` is not a single folder name.
  WindowPlacement(platform::FileManager& files, const std::string& identifier);

  // The remembered place; nothing when none was kept or the file makes no sense.
  std::optional<platform::WindowBounds> remembered() const;
  // Keeps `bounds` (when they differ from what was kept last); a failure is said once on
  // standard error and changes nothing else.
  void remember(platform::WindowBounds bounds);

 private:
  platform::FileManager& files_;
  std::string path_;
  std::optional<platform::WindowBounds> kept_;
  bool failed_ = false;
};

}  // namespace pelmar::app
