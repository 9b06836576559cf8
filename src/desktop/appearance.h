#pragma once

#include "platform/status_bar.h"

namespace pelmar::desktop {

// The desktop's light or dark appearance, in which the status bar draws. Light until someone
// who knows better (the desktop's settings, or the inspection channel) sets it. Main thread.
class AppearanceSetting {
 public:
  platform::Appearance current() const { return current_; }
  void set(platform::Appearance appearance) { current_ = appearance; }

 private:
  platform::Appearance current_ = platform::Appearance::Aqua;
};

}  // namespace pelmar::desktop
