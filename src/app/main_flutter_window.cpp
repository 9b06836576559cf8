#include "app/main_flutter_window.h"

#include "app/generated_plugin_registrant.h"
#include "core/core_channel.h"

namespace pelmar::app {

std::shared_ptr<MainFlutterWindow> MainFlutterWindow::initWithContentRect(
    platform::Rect contentRect, unsigned styleMask, int backing, bool defer,
    WindowServices services) {
  return std::make_shared<MainFlutterWindow>(Token{}, contentRect, styleMask, backing, defer,
                                             std::move(services));
}

MainFlutterWindow::MainFlutterWindow(Token, platform::Rect contentRect, unsigned styleMask,
                                     int backing, bool defer, WindowServices services)
    : platform::Window(contentRect, styleMask, backing, defer),
      trayManager(std::make_shared<tray::NativeTrayManager>(services.host)),
      core_(std::move(services.core)),
      application_(services.host.application),
      makeViewController_(std::move(services.makeViewController)),
      coreEvents_(std::move(services.coreEvents)) {}

void MainFlutterWindow::awakeFromNib() {
  std::shared_ptr<platform::HostViewController> viewController = makeViewController_();
  // The content may come with a size of its own; the window keeps the frame it was made with.
  const platform::Rect windowFrame = frame();
  setContentViewController(viewController);
  setFrame(windowFrame, /*display=*/true);

  platform::EngineMessenger& messenger = viewController->engineMessenger();
  trayManager->setup(messenger);
  core::installCoreChannel(messenger, core_, application_, coreEvents_);
  RegisterGeneratedPlugins(*viewController);

  setDelegate(this);
  platform::Window::awakeFromNib();
}

void MainFlutterWindow::windowWillClose() {
  // Queued behind any start or stop still on its way; the window closes at once.
  core_->stopSingbox();
}

}  // namespace pelmar::app
