#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/native_window.h"

namespace pelmar::ui {

// A GTK toplevel as the application's native window. It owns the GtkWindow, which lives until
// this object goes: the close button only tells the close-request handler. Main thread only.
class GtkNativeWindow : public platform::NativeWindow {
 public:
  explicit GtkNativeWindow(GtkWindow* window);
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  void show() override;
  // GTK hands the token to the compositor (xdg-activation) on Wayland, and sets it as the
  // window's startup notification id on X11.
  void present(const std::string& activationToken) override;
  void hide() override;
  void focus() override;
  bool isVisible() const override;
  bool isFocused() const override;
  platform::WindowBounds bounds() const override;
  void setBounds(platform::WindowBounds bounds) override;
  void center() override;
  void setMinimumSize(int width, int height) override;
  void minimize() override;
  void restore() override;
  bool isMinimized() const override;
  void maximize() override;
  void unmaximize() override;
  bool isMaximized() const override;
  void setTitle(const std::string& title) override;
  void setAlwaysOnTop(bool above) override;
  bool isAlwaysOnTop() const override { return above_; }
  void setSkipTaskbar(bool skip) override;
  bool skipsTaskbar() const override;
  void setCloseRequestHandler(std::function<void()> handler) override {
    closeRequest_ = std::move(handler);
  }

  GtkWindow* gtkWindow() const { return window_; }
  // Told when the window's place changes without an event of the window's own: a place asked
  // for that the window manager has not taken within a second is given up.
  void setBoundsObserver(std::function<void()> observer) { boundsChanged_ = std::move(observer); }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  void forgetRequestedBounds();

  GtkWindow* window_;
  // A move or resize is asked of the window manager, and GTK reports the old place until it
  // answers: until then the window stands where it was asked to.
  mutable std::optional<platform::WindowBounds> requested_;
  unsigned requestSource_ = 0;
  std::function<void()> boundsChanged_;
  // Window managers keep "above" in _NET_WM_STATE without GDK reading it back: what was asked
  // is the answer.
  bool above_ = false;
  std::function<void()> closeRequest_;
};

// The title as GTK takes it: a C string, so a NUL inside shows as U+2400 instead of ending it.
std::string titleForGtk(const std::string& title);

}  // namespace pelmar::ui
