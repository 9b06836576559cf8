#pragma once

#include <functional>
#include <memory>

#include "core/core_channel.h"
#include "core/core_supervisor.h"
#include "platform/application.h"
#include "platform/plugin_registrar.h"
#include "tray/native_tray_manager.h"

namespace pelmar::app {

// What the main window is made with besides its frame.
struct WindowServices {
  // The core's supervisor, owned by the composition root; the window serves its channel.
  std::shared_ptr<core::CoreSupervisor> core;
  // The host's services, for the window's tray and for the core channel's application.
  platform::HostServices host;
  // Creates the UI host's view controller (with its engine) for the window's content.
  std::function<std::shared_ptr<platform::HostViewController>()> makeViewController;
  // What the core channel tells of the cores it starts and stops.
  core::CoreEvents coreEvents = {};
};

// The main window. It shows the UI host's view, owns the tray, opens the core control channel
// on the core's supervisor, and is its own delegate. Always held in a shared pointer. Main
// thread only.
class MainFlutterWindow final : public platform::Window, public platform::WindowDelegate {
 private:
  struct Token {};

 public:
  // Creates the window with the services' core supervisor and a new tray; the four window
  // arguments go to the base window unchanged.
  static std::shared_ptr<MainFlutterWindow> initWithContentRect(platform::Rect contentRect,
                                                                unsigned styleMask, int backing,
                                                                bool defer,
                                                                WindowServices services);

  MainFlutterWindow(Token, platform::Rect contentRect, unsigned styleMask, int backing, bool defer,
                    WindowServices services);

  // The start-up wiring: view controller (frame kept), tray, core channel, plugins, delegate.
  void awakeFromNib() override;

  // Closing stops the core exactly as "stop" does, sweep included; the application keeps
  // running with its tray.
  void windowWillClose() override;

  const std::shared_ptr<tray::NativeTrayManager> trayManager;

  core::CoreSupervisor& coreSupervisor() const { return *core_; }

 private:
  const std::shared_ptr<core::CoreSupervisor> core_;
  platform::Application& application_;
  std::function<std::shared_ptr<platform::HostViewController>()> makeViewController_;
  core::CoreEvents coreEvents_;
};

}  // namespace pelmar::app
