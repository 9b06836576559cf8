/*
 * Starts GTK and provides the platform's UI host on top of it. openGtkUiHost has to succeed first;
 * the host it returns lists the monitors, opens the main window around an InterfaceView and passes
 * the host's calls into that view. The caller owns the main window and the host refers to it
 * weakly, so calls sent after it is gone are dropped. The taskbar setting is kept in the host,
 * because it applies to windows already open and to a main window opened later.
 */
#include "ui/gtk_ui_host.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ui_host.h"
#include "ui/gtk_window.h"
#include "ui/interface_view.h"
#include "ui/web_view_windows.h"

namespace pelmar::ui {

namespace {

class GtkScreens final : public platform::Screens {
 public:
  // Asks GDK afresh on every call, so a monitor plugged in or removed shows up in the next list.
  // Without a display the list is empty.
  std::vector<platform::Screen> screens() const override {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<platform::Screen> out;
    if (display == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      platform::Screen screen;
      const char* model = gdk_monitor_get_model(monitor);
      // The model may be null or empty; the second monitor is then called "monitor 2".
      screen.name = model != nullptr && *model != '\0' ? model : "monitor " + std::to_string(i + 1);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      screen.frame[0] = area.x, screen.frame[1] = area.y;
      screen.frame[2] = area.width, screen.frame[3] = area.height;
      // The work area is the monitor without panels and docks, so visibleFrame can be smaller than
      // frame.
      gdk_monitor_get_workarea(monitor, &area);
      screen.visibleFrame[0] = area.x, screen.visibleFrame[1] = area.y;
      screen.visibleFrame[2] = area.width, screen.visibleFrame[3] = area.height;
      screen.scaleFactor = gdk_monitor_get_scale_factor(monitor);
      // A server that names no primary monitor (Xvfb) has its first one in that place.
      screen.primary = primary != nullptr ? monitor == primary : i == 0;
      if (screen.primary) {
        // The primary screen goes to the front and the others keep GDK's order: A, B (primary), C
        // becomes B, A, C.
        out.insert(out.begin(), std::move(screen));
      } else {
        out.push_back(std::move(screen));
      }
    }
    return out;
  }
};

// The main window: the GTK toplevel with the interface's view in it.
class MainWindow final : public GtkNativeWindow {
 public:
  // Leaves the toplevel hidden. The view's widget is shown already, so that a later show() of the
  // window brings up its content too.
  MainWindow(const platform::MainWindowOptions& options, platform::InterfaceLink& link)
      : GtkNativeWindow(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
        view_(std::make_unique<InterfaceView>(options, link)) {
    GtkWindow* window = gtkWindow();
    gtk_window_set_icon_name(window, options.applicationId.c_str());
    // From the build tree the icon theme has no such icon: the file is the window's own.
    if (!options.iconPath.empty())
      gtk_window_set_icon_from_file(window, options.iconPath.c_str(), nullptr);
    gtk_window_set_default_size(window, options.bounds.width, options.bounds.height);
    gtk_window_move(window, options.bounds.x, options.bounds.y);
    gtk_container_add(GTK_CONTAINER(window), view_->widget());
    gtk_widget_show(view_->widget());
  }

  InterfaceView& view() { return *view_; }

 private:
  // Destroyed before the base class's destructor runs, so the view goes while its toplevel still
  // exists.
  std::unique_ptr<InterfaceView> view_;
};

class GtkUiHost final : public platform::UiHost {
 public:
  GtkUiHost() : webViews_(hiddenFromTaskbar_) {}

  std::shared_ptr<platform::NativeWindow> openMainWindow(const platform::MainWindowOptions& options,
                                                         platform::InterfaceLink& link) override {
    // The window's class and application id: how the desktop matches it with its launcher.
    g_set_prgname(options.applicationId.c_str());
    // Both names must be set before the window is realized, when GDK takes its class from them.
    gdk_set_program_class(options.applicationId.c_str());
    auto window = std::make_shared<MainWindow>(options, link);
    // The setting may have been made before there was a window to apply it to.
    gtk_window_set_skip_taskbar_hint(window->gtkWindow(), hiddenFromTaskbar_);
    gtk_window_set_skip_pager_hint(window->gtkWindow(), hiddenFromTaskbar_);
    mainWindow_ = window;
    return window;
  }

  void sendToInterface(const std::string& channel, const std::string& method,
                       const platform::Value& arguments) override {
    // The lock keeps the window alive until the call has been handed over.
    if (auto window = mainWindow_.lock()) window->view().send({channel, method, arguments});
  }

  platform::Screens& screens() override { return screens_; }
  platform::WebViews& webViews() override { return webViews_; }

  void setHiddenFromTaskbar(bool hidden) override {
    hiddenFromTaskbar_ = hidden;
    // The list belongs to us and the windows in it do not: g_autoptr frees the links alone.
    g_autoptr(GList) windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      GtkWindow* window = GTK_WINDOW(item->data);
      // GTK lists menus and tooltips here as well; they are popup windows and have no place in a
      // taskbar.
      if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
      gtk_window_set_skip_taskbar_hint(window, hidden);
      gtk_window_set_skip_pager_hint(window, hidden);
    }
  }

 private:
  // Declared before webViews_, whose constructor receives it: members are initialised in the order
  // of declaration.
  bool hiddenFromTaskbar_ = false;
  GtkScreens screens_;
  WebViewWindows webViews_;
  std::weak_ptr<MainWindow> mainWindow_;
};

}  // namespace

std::unique_ptr<platform::UiHost> openGtkUiHost(std::string& error) {
  // Numbers and texts keep the C locale; GTK would set the user's.
  gtk_disable_setlocale();
  // gtk_init would end the process without a display; this variant returns, so the caller gets the
  // reason. The locale call above works only ahead of it.
  if (!gtk_init_check(nullptr, nullptr)) {
    // Which displays it had, so that a person can tell a missing one from a refusing one.
    const auto named = [](const char* variable) {
      const char* value = std::getenv(variable);
      // An unset variable reads "(unset)", while one set to nothing leaves the place after "="
      // empty.
      return std::string(variable) + "=" + (value != nullptr ? value : "(unset)");
    };
    error = "GTK cannot open the display (" + named("WAYLAND_DISPLAY") + ", " + named("DISPLAY") +
            ", " + named("XDG_RUNTIME_DIR") + ")";
    return nullptr;
  }
  return std::make_unique<GtkUiHost>();
}

}  // namespace pelmar::ui
