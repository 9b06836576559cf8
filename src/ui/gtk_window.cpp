/*
 * Adapts one GTK toplevel to the platform's window interface. The object holds its own reference
 * to the window from construction to destruction, and a user's close request goes to a callback
 * instead of destroying it. Moves and resizes take effect later, so setBounds notes what was asked
 * and bounds() reports that until the window has it. After a second without a match
 * forgetRequestedBounds drops the request and announces the change.
 */
#include "ui/gtk_window.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>

namespace pelmar::ui {

// GTK takes the title as a C string, which a NUL would cut short. The visible symbol for NUL
// stands in its place, so the rest of the title still shows.
std::string titleForGtk(const std::string& title) {
  std::string out;
  for (char c : title) out += c == '\0' ? std::string("\u2400") : std::string(1, c);
  return out;
}

GtkNativeWindow::GtkNativeWindow(GtkWindow* window) : window_(window) {
  // GTK owns the first reference of a toplevel. This one is ours and keeps window_ valid even
  // after the widget is destroyed, until the destructor releases it.
  g_object_ref_sink(window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
}

GtkNativeWindow::~GtkNativeWindow() {
  // The timer and the signal handlers carry `this`, so they go first; destroying the window could
  // otherwise still call into an object that is half gone.
  if (requestSource_ != 0) g_source_remove(requestSource_);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_clear_object(&window_);
}

gboolean GtkNativeWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  // The window stays; whoever handles the request hides it, or not.
  if (window->closeRequest_) window->closeRequest_();
  // TRUE stops GTK's own handling, which would destroy the window.
  return TRUE;
}

void GtkNativeWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  // Showing a window that is already visible changes nothing; this call raises it and asks for the
  // focus.
  gtk_window_present(window_);
}

void GtkNativeWindow::present(const std::string& activationToken) {
  if (!activationToken.empty()) {
    // Has to come before show(), whose present call makes use of the token.
    gtk_window_set_startup_id(window_, activationToken.c_str());
#ifdef GDK_WINDOWING_WAYLAND
    // On Wayland GDK asks for the focus with the display's startup id, which it hands to
    // xdg-activation once: set there too, whatever GTK makes of the window's own.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, activationToken.c_str());
    }
#endif
  }
  show();
}

void GtkNativeWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkNativeWindow::focus() {
  // Presenting would also show a hidden window, and asking for the focus must not do that.
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
}

bool GtkNativeWindow::isVisible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool GtkNativeWindow::isFocused() const {
  return gtk_window_is_active(window_);
}

platform::WindowBounds GtkNativeWindow::bounds() const {
  platform::WindowBounds out;
  gtk_window_get_position(window_, &out.x, &out.y);
  gtk_window_get_size(window_, &out.width, &out.height);
  if (!requested_) return out;
  // After a request for 100,100 GTK may still report the old place, and the request is returned
  // instead. Once the two agree it is dropped, so that later moves by the user are seen.
  if (out == *requested_) requested_.reset();
  return requested_.value_or(out);
}

void GtkNativeWindow::setBounds(platform::WindowBounds bounds) {
  requested_ = bounds;
  gtk_window_move(window_, bounds.x, bounds.y);
  gtk_window_resize(window_, bounds.width, bounds.height);
  // A window manager may place the window elsewhere, or not answer at all (a hidden window).
  if (requestSource_ != 0) g_source_remove(requestSource_);
  requestSource_ = g_timeout_add_seconds(
      1,
      [](gpointer self) -> gboolean {
        auto* window = static_cast<GtkNativeWindow*>(self);
        // Cleared first: the source ends with this call, so its id must not be removed again. The
        // callback below may also call setBounds, whose new timer id has to survive.
        window->requestSource_ = 0;
        window->forgetRequestedBounds();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkNativeWindow::forgetRequestedBounds() {
  // The window reached the requested bounds in the meantime, so there is nothing to announce.
  if (!requested_) return;
  requested_.reset();
  if (boundsChanged_) boundsChanged_();
}

void GtkNativeWindow::center() {
  // The centred place is taken from the window as it stands, not from a place asked before.
  requested_.reset();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window not yet realized has no GdkWindow and so no monitor of its own; the primary one
  // serves, or else the first. With no monitor the window stays where it is.
  GdkMonitor* monitor = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow)
                                  : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The frame is what has to fit: the window manager's decorations included.
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (gdkWindow != nullptr) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdkWindow, &frame);
    width = std::max(width, frame.width);
    height = std::max(height, frame.height);
  }
  // In a work area 1920 wide starting at 0, a frame of 800 is placed at 560. A frame larger than
  // the area starts at its edge, so the title bar stays within reach.
  gtk_window_move(window_, area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

void GtkNativeWindow::setMinimumSize(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  // The mask tells GTK to read the minimum fields alone; the zeros in the other fields are no
  // limits.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void GtkNativeWindow::minimize() {
  gtk_window_iconify(window_);
}

void GtkNativeWindow::restore() {
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

bool GtkNativeWindow::isMinimized() const {
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realized there is no state to ask for, and it counts as not minimized.
  return gdkWindow != nullptr &&
         (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void GtkNativeWindow::maximize() {
  gtk_window_maximize(window_);
}

void GtkNativeWindow::unmaximize() {
  gtk_window_unmaximize(window_);
}

bool GtkNativeWindow::isMaximized() const {
  return gtk_window_is_maximized(window_);
}

void GtkNativeWindow::setTitle(const std::string& title) {
  gtk_window_set_title(window_, titleForGtk(title).c_str());
}

void GtkNativeWindow::setAlwaysOnTop(bool above) {
  // Records what was asked for; the window manager is free not to follow the hint.
  above_ = above;
  gtk_window_set_keep_above(window_, above);
}

void GtkNativeWindow::setSkipTaskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(window_, skip);
}

bool GtkNativeWindow::skipsTaskbar() const {
  return gtk_window_get_skip_taskbar_hint(window_);
}

}  // namespace pelmar::ui
