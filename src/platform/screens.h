#pragma once

#include <string>
#include <vector>

namespace pelmar::platform {

// One monitor, in the desktop's logical pixels: `frame` is the whole monitor, `visibleFrame`
// what panels and docks leave of it (the work area).
struct Screen {
  std::string name;
  int frame[4] = {0, 0, 0, 0};  // x, y, width, height
  int visibleFrame[4] = {0, 0, 0, 0};
  double scaleFactor = 1;
  bool primary = false;
};

// The screens of the desktop the application shows on. Main thread only.
class Screens {
 public:
  virtual ~Screens() = default;
  // Every monitor, the primary one first; empty without a display.
  virtual std::vector<Screen> screens() const = 0;
};

// The headless host draws on no display.
class NoScreens final : public Screens {
 public:
  std::vector<Screen> screens() const override { return {}; }
};

}  // namespace pelmar::platform
