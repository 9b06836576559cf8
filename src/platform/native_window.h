#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pelmar::platform {

// A window's place on the screen: x and y where the window manager put the window's frame,
// width and height of the window itself, without the window manager's decorations.
struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// What a window on the screen does for the application's Window: the desktop's windows (a GTK
// window there) and the headless host's in-memory one implement it. Requests go to the window
// system, which may carry them out later or not at all (a window manager can refuse a move or
// a maximise): the queries answer what the window is now. Main thread only.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // Shows the window and brings it to the front with the input focus.
  virtual void show() = 0;
  // Shows it as show() does, for the click or start that `activationToken` came with (an
  // xdg-activation token on Wayland, a startup notification id on X11; empty for none): the
  // desktop gives the focus to a window that brings the token of the action that asked for it,
  // and may refuse it otherwise. The token is used once.
  virtual void present(const std::string& activationToken) {
    (void)activationToken;
    show();
  }
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isFocused() const = 0;

  virtual WindowBounds bounds() const = 0;
  virtual void setBounds(WindowBounds bounds) = 0;
  // Moves the window to the middle of its screen.
  virtual void center() = 0;
  virtual void setMinimumSize(int width, int height) = 0;

  virtual void minimize() = 0;
  // Back from minimised, in front.
  virtual void restore() = 0;
  virtual bool isMinimized() const = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool isMaximized() const = 0;

  virtual void setTitle(const std::string& title) = 0;
  virtual void setAlwaysOnTop(bool above) = 0;
  virtual bool isAlwaysOnTop() const = 0;
  // The taskbar hint: the interface hides its window from the taskbar alone (the application's
  // policy hides it from the pager too, and is the window program's).
  virtual void setSkipTaskbar(bool skip) = 0;
  virtual bool skipsTaskbar() const = 0;

  // Called when the user asks to close the window (its close button, the window manager's
  // close). The window stays as it is: what happens is the handler's choice.
  virtual void setCloseRequestHandler(std::function<void()> handler) = 0;
};

// Longest activation token the host passes on: real ones are a few dozen bytes.
inline constexpr std::size_t kMaxActivationTokenLength = 4096;

// Whether `token` may be passed on as an activation token: 1 to kMaxActivationTokenLength
// printable ASCII characters (no space or control character). Anything else is dropped where it
// comes in, never handed to the window system.
bool isUsableActivationToken(std::string_view token);

// The headless host's window: nothing on a screen, its state kept so the rest of the host and
// the interface read back what they set.
class InMemoryWindow final : public NativeWindow {
 public:
  explicit InMemoryWindow(WindowBounds bounds) : bounds_(bounds) {}

  void show() override;
  void hide() override;
  void focus() override;
  bool isVisible() const override { return visible_; }
  bool isFocused() const override { return focused_; }
  WindowBounds bounds() const override { return bounds_; }
  void setBounds(WindowBounds bounds) override;
  void center() override {}
  void setMinimumSize(int width, int height) override;
  void minimize() override;
  void restore() override;
  bool isMinimized() const override { return minimized_; }
  void maximize() override { maximized_ = true; }
  void unmaximize() override { maximized_ = false; }
  bool isMaximized() const override { return maximized_; }
  void setTitle(const std::string& title) override { title_ = title; }
  void setAlwaysOnTop(bool above) override { above_ = above; }
  bool isAlwaysOnTop() const override { return above_; }
  void setSkipTaskbar(bool skip) override { skipTaskbar_ = skip; }
  bool skipsTaskbar() const override { return skipTaskbar_; }
  void setCloseRequestHandler(std::function<void()> handler) override {
    closeRequest_ = std::move(handler);
  }

  const std::string& title() const { return title_; }
  // What the window manager's close button would do.
  void requestClose() {
    if (closeRequest_) closeRequest_();
  }

 private:
  WindowBounds bounds_;
  int minimumWidth_ = 0;
  int minimumHeight_ = 0;
  std::string title_;
  bool visible_ = false;
  bool focused_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool above_ = false;
  bool skipTaskbar_ = false;
  std::function<void()> closeRequest_;
};

}  // namespace pelmar::platform
