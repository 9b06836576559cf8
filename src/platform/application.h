#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/native_window.h"

namespace pelmar::platform {

class HostViewController;
class Application;

// Whether the application shows a Dock icon and may own windows in front.
enum class ActivationPolicy {
  Regular = 0,
  Accessory = 1,
  Prohibited = 2,
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The window is about to close (hide); it stays in the application's window list.
  virtual void windowWillClose() = 0;
};

// A window of the application. What it shows on the screen is its native window: a real one on
// a desktop, an in-memory one (state only) in the headless host, which is what a window starts
// with. Main thread only.
class Window {
 public:
  Window(Rect contentRect, unsigned styleMask, int backing, bool defer);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Rect frame() const;
  void setFrame(Rect frame, bool display);

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  unsigned styleMask() const { return styleMask_; }

  // Puts the window on the screen through `native`, which takes the window's title; the window
  // keeps it for the rest of its life. The window system's close requests reach
  // requestClose().
  void setNativeWindow(std::shared_ptr<NativeWindow> native);
  NativeWindow& nativeWindow() const { return *native_; }

  // Installs the content; the window keeps its frame.
  void setContentViewController(std::shared_ptr<HostViewController> controller);
  const std::shared_ptr<HostViewController>& contentViewController() const { return content_; }

  // Not owned: a window that is its own delegate passes itself.
  void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
  WindowDelegate* delegate() const { return delegate_; }

  bool isVisible() const { return native_->isVisible(); }
  // Shows the window in front with the focus; `activationToken` is the token of the click or
  // start that asked for it, if any (see NativeWindow::present).
  void makeKeyAndOrderFront(const std::string& activationToken = {}) {
    native_->present(activationToken);
  }
  void orderOut() { native_->hide(); }
  // What a click on the close button does: tells the delegate, then hides the window. The
  // window object lives on and can be shown again.
  void performClose();

  // The user asked to close the window (its close button). Unless closing is prevented this is
  // performClose(); while it is, the window stays and only `onPrevented` hears of it.
  void requestClose();
  void setPreventClose(bool prevent, std::function<void()> onPrevented);
  bool preventsClose() const { return preventClose_; }

  // Called once the window and its content have been loaded.
  virtual void awakeFromNib() {}

 private:
  unsigned styleMask_;
  std::string title_;
  std::shared_ptr<NativeWindow> native_;
  std::shared_ptr<HostViewController> content_;
  WindowDelegate* delegate_ = nullptr;
  bool preventClose_ = false;
  std::function<void()> onClosePrevented_;
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool applicationShouldTerminateAfterLastWindowClosed(Application& application) = 0;
  // `activationToken`: the token of the start or click that asked, for the windows it shows
  // (see NativeWindow::present); empty without one.
  virtual bool applicationShouldHandleReopen(Application& application, bool hasVisibleWindows,
                                             const std::string& activationToken) = 0;
  virtual bool applicationSupportsSecureRestorableState(Application& application) = 0;
  virtual void applicationWillTerminate() = 0;
};

// The shared application object. Main thread only.
class Application {
 public:
  virtual ~Application() = default;

  virtual ActivationPolicy activationPolicy() const = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;

  // Every window of the application, in the order they were added.
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
  virtual void addWindow(std::shared_ptr<Window> window) = 0;

  virtual void setDelegate(ApplicationDelegate* delegate) = 0;

  // Asks the application to quit: the delegate hears applicationWillTerminate, then the run
  // loop ends. Safe to call from inside a channel handler; the quit happens right after it.
  virtual void terminate() = 0;

  // Runs `observer` on the main thread as the application terminates, after the delegate has
  // heard applicationWillTerminate and before the run loop ends; observers run in the order
  // they were added.
  virtual void observeTermination(std::function<void()> observer) = 0;

  // The user opened the application again while it runs: asks the delegate to reopen, with the
  // activation token that the new start or the click brought (empty for none).
  virtual void reopen(const std::string& activationToken = {}) = 0;
};

// The base of the application delegate: the answers an application gets when it says nothing
// of its own.
class HostAppDelegate : public ApplicationDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed(Application&) override { return false; }
  bool applicationShouldHandleReopen(Application&, bool, const std::string&) override {
    return true;
  }
  bool applicationSupportsSecureRestorableState(Application&) override { return false; }
  void applicationWillTerminate() override {}
};

}  // namespace pelmar::platform
