#pragma once

#include <memory>

#include "core/core_control.h"
#include "tray/native_tray_manager.h"

namespace pelmar::app {

// The main window. It owns the core handle and the file manager (through CoreControl) and the
// tray, and it serves the core control channel. Always held in a shared pointer: the channel
// handler refers to it weakly and a pending start check keeps it alive.
class MainFlutterWindow final : public core::CoreControl {
 public:
  // Creates the window with an empty core handle, the given file manager and a new tray.
  static std::shared_ptr<MainFlutterWindow> create(core::CoreServices services);

  // Opens the core control channel on `messenger`, bound to this window.
  void installCoreChannel(platform::EngineMessenger& messenger);

  tray::NativeTrayManager trayManager;

 private:
  struct Token {};

 public:
  MainFlutterWindow(Token, core::CoreServices services) : core::CoreControl(services) {}
};

}  // namespace pelmar::app
