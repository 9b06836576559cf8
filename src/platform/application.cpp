/*
 * Keeps a window's title, delegate and close policy apart from the native window that holds its
 * bounds and visibility. Close requests come back through a handler that captures the raw window
 * pointer, so the handler has to be cleared whenever the two part.
 */
#include "platform/application.h"

#include <cmath>

namespace pelmar::platform {

namespace {

// Rounds to the nearest integer, halves away from zero: an x of 10.5 becomes 11 and frame() then
// reports 11.0.
WindowBounds boundsOf(Rect rect) {
  return {static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
          static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height))};
}

}  // namespace

Window::Window(Rect contentRect, unsigned styleMask, int /*backing*/, bool /*defer*/)
    : styleMask_(styleMask), native_(std::make_shared<InMemoryWindow>(boundsOf(contentRect))) {
  native_->setCloseRequestHandler([this] { requestClose(); });
}

Window::~Window() {
  // Someone else may share the native window and keep it alive, and its handler would then call a
  // destroyed window.
  native_->setCloseRequestHandler({});
}

Rect Window::frame() const {
  const WindowBounds bounds = native_->bounds();
  return {static_cast<double>(bounds.x), static_cast<double>(bounds.y),
          static_cast<double>(bounds.width), static_cast<double>(bounds.height)};
}

void Window::setFrame(Rect frame, bool /*display*/) {
  native_->setBounds(boundsOf(frame));
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  native_->setTitle(title_);
}

void Window::setNativeWindow(std::shared_ptr<NativeWindow> native) {
  if (native_) native_->setCloseRequestHandler({});
  native_ = std::move(native);
  // Dereferenced at once, so `native` must not be null. Only the title carries over, not the old
  // bounds or visibility.
  native_->setTitle(title_);
  // The window outlives its native window's handler: the native window is its own member.
  native_->setCloseRequestHandler([this] { requestClose(); });
}

void Window::setContentViewController(std::shared_ptr<HostViewController> controller) {
  content_ = std::move(controller);
}

void Window::performClose() {
  if (delegate_ != nullptr) delegate_->windowWillClose();
  orderOut();
}

void Window::requestClose() {
  if (!preventClose_) return performClose();
  if (onClosePrevented_) onClosePrevented_();
}

void Window::setPreventClose(bool prevent, std::function<void()> onPrevented) {
  preventClose_ = prevent;
  // Allowing the close again drops the callback, even one passed along with false.
  onClosePrevented_ = prevent ? std::move(onPrevented) : nullptr;
}

}  // namespace pelmar::platform
