#pragma once

#include "platform/ui_host.h"

namespace pelmar::tray {

// The status-bar tray of the main window. Created with the window; nothing is shown until the
// interface asks for it over the tray channel, which `setup` opens.
class NativeTrayManager {
 public:
  void setup(platform::EngineMessenger& messenger) { messenger_ = &messenger; }

 private:
  platform::EngineMessenger* messenger_ = nullptr;
};

}  // namespace pelmar::tray
