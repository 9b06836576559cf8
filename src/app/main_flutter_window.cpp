#include "app/main_flutter_window.h"

#include "core/core_channel.h"

namespace pelmar::app {

std::shared_ptr<MainFlutterWindow> MainFlutterWindow::create(core::CoreServices services) {
  return std::make_shared<MainFlutterWindow>(Token{}, services);
}

void MainFlutterWindow::installCoreChannel(platform::EngineMessenger& messenger) {
  core::installCoreChannel(messenger,
                           std::static_pointer_cast<core::CoreControl>(shared_from_this()));
}

}  // namespace pelmar::app
