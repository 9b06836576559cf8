#pragma once

#include "platform/status_bar.h"

namespace pelmar::desktop {

// The light or dark appearance the status bar draws in: the desktop's preference, light until
// the desktop says otherwise, unless someone (the inspection channel) has fixed it. Main thread.
class AppearanceSetting {
 public:
  platform::Appearance current() const { return current_; }

  // What the desktop prefers now; ignored once the appearance has been fixed.
  void followDesktop(platform::Appearance appearance) {
    if (!fixed_) current_ = appearance;
  }

  // Fixes the appearance, whatever the desktop prefers from now on.
  void set(platform::Appearance appearance) {
    current_ = appearance;
    fixed_ = true;
  }

 private:
  platform::Appearance current_ = platform::Appearance::Aqua;
  bool fixed_ = false;
};

}  // namespace pelmar::desktop
