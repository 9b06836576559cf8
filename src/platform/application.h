#pragma once

#include <memory>
#include <string>
#include <vector>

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

// A window of the application. The headless host draws nothing, so a window is its state: a
// frame, a title, a content view controller, whether it is visible. Main thread only.
class Window {
 public:
  Window(Rect contentRect, unsigned styleMask, int backing, bool defer);
  virtual ~Window() = default;

  Rect frame() const { return frame_; }
  void setFrame(Rect frame, bool display);

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  unsigned styleMask() const { return styleMask_; }

  // Installs the content; the window keeps its frame.
  void setContentViewController(std::shared_ptr<HostViewController> controller);
  const std::shared_ptr<HostViewController>& contentViewController() const { return content_; }

  // Not owned: a window that is its own delegate passes itself.
  void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
  WindowDelegate* delegate() const { return delegate_; }

  bool isVisible() const { return visible_; }
  void makeKeyAndOrderFront();
  void orderOut();
  // What a click on the close button does: tells the delegate, then hides the window. The
  // window object lives on and can be shown again.
  void performClose();

  // Called once the window and its content have been loaded.
  virtual void awakeFromNib() {}

 private:
  Rect frame_;
  unsigned styleMask_;
  std::string title_;
  std::shared_ptr<HostViewController> content_;
  WindowDelegate* delegate_ = nullptr;
  bool visible_ = false;
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool applicationShouldTerminateAfterLastWindowClosed(Application& application) = 0;
  virtual bool applicationShouldHandleReopen(Application& application, bool hasVisibleWindows) = 0;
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

  // The user opened the application again while it runs: asks the delegate to reopen.
  virtual void reopen() = 0;
};

// The base of the application delegate: the answers an application gets when it says nothing
// of its own.
class HostAppDelegate : public ApplicationDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed(Application&) override { return false; }
  bool applicationShouldHandleReopen(Application&, bool) override { return true; }
  bool applicationSupportsSecureRestorableState(Application&) override { return false; }
  void applicationWillTerminate() override {}
};

}  // namespace pelmar::platform
