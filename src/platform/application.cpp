#include "platform/application.h"

namespace pelmar::platform {

Window::Window(Rect contentRect, unsigned styleMask, int /*backing*/, bool /*defer*/)
    : frame_(contentRect), styleMask_(styleMask) {}

void Window::setFrame(Rect frame, bool /*display*/) {
  frame_ = frame;
}

void Window::setContentViewController(std::shared_ptr<HostViewController> controller) {
  content_ = std::move(controller);
}

void Window::makeKeyAndOrderFront() {
  visible_ = true;
}

void Window::orderOut() {
  visible_ = false;
}

void Window::performClose() {
  if (delegate_ != nullptr) delegate_->windowWillClose();
  orderOut();
}

}  // namespace pelmar::platform
