#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/host_options.h"
#include "desktop/appearance.h"
#include "desktop/desktop_session.h"
#include "desktop/in_memory_notifications.h"
#include "desktop/in_memory_pasteboard.h"
#include "desktop/in_memory_status_bar.h"
#include "desktop/portal_appearance.h"
#include "os/cairo_graphics.h"
#include "os/directory_bundle.h"
#include "os/glib_dispatch.h"
#include "os/headless_application.h"
#include "os/pkexec_script_runner.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "platform/host_services.h"
#include "platform/screens.h"
#include "platform/ui_host.h"
#include "platform/web_view.h"

namespace pelmar::desktop {
class SessionBusStatusBar;
}  // namespace pelmar::desktop

namespace pelmar::app {

// The Linux implementation of every host service, owned together. The running host gets its
// set from makeHostServices; a test or a benchmark builds one around its own bundle and swaps
// in what it needs (a script runner that records, a dispatch whose clock it moves) before it
// takes services(). Main thread.
class LinuxServices {
 public:
  // `grantHelper`: the TUN grant's helper program; makeHostServices passes grantHelperFor's.
  explicit LinuxServices(platform::os::DirectoryBundle bundle,
                         std::string elevationProgram = kDefaultElevationProgram,
                         std::optional<std::string> grantHelper = std::nullopt);
  ~LinuxServices();
  LinuxServices(const LinuxServices&) = delete;
  LinuxServices& operator=(const LinuxServices&) = delete;

  // Replacements: used by every services() taken afterwards. Not owned.
  LinuxServices& useScripts(platform::ScriptRunner& scripts);
  LinuxServices& useDispatch(platform::Dispatch& dispatch);
  LinuxServices& useStatusBar(platform::StatusBar& statusBar);
  // The screens and web-view windows of a desktop's UI host, in place of none.
  LinuxServices& useUiHost(platform::UiHost& uiHost);

  // Puts the tray, the clipboard and the appearance on the desktop that `session` describes,
  // wherever the session offers them; what it does not offer stays in memory, and the host says so
  // once on standard error.
  void useDesktop(const desktop::DesktopSession& found, TrayImage trayImage);

  // What a left click on the desktop tray's items does, with the activation token the tray host
  // gave for it (empty for none). Without a handler (the headless window has nothing to show)
  // the tray says so to the tray host, which then opens the menu.
  void onTrayActivated(std::function<void(const std::string& activationToken)> handler);

  // The host's connection to the session bus, for services that need no name of their own on it;
  // nullptr without one.
  GDBusConnection* sessionBusConnection() const {
    return sessionBus_ ? sessionBus_->connection() : nullptr;
  }

  platform::HostServices services();

  // The desktop session the host found as it started, read once: everything that depends on the
  // desktop decides from it.
  desktop::DesktopSession session;
  platform::os::DirectoryBundle bundle;
  platform::os::PosixFileManager files;
  platform::os::PosixProcessLauncher processes;
  platform::os::GLibDispatch dispatch;
  platform::os::PkexecScriptRunner scripts;
  desktop::AppearanceSetting appearance;
  // The in-memory status bar, pasteboard and notifications: the headless host's, and the
  // fallback of a desktop that lacks the real ones.
  desktop::InMemoryStatusBar statusBar{appearance};
  platform::os::CairoGraphics graphics;
  desktop::InMemoryPasteboard pasteboard;
  desktop::InMemoryNotifications notifications;
  platform::NoScreens noScreens;
  platform::NoWebViews noWebViews;
  // Last of the services, so that it goes first: what its termination observers hold (a
  // plugin's queue, still working) finishes while the files, processes and dispatch it uses
  // are still there.
  platform::os::HeadlessApplication application;

 private:
  platform::ScriptRunner* scriptsInUse_;
  platform::Dispatch* dispatchInUse_;
  platform::StatusBar* statusBarInUse_ = nullptr;
  platform::UiHost* uiHost_ = nullptr;
  std::unique_ptr<desktop::SessionBus> sessionBus_;
  std::unique_ptr<desktop::PortalAppearance> portal_;
  std::unique_ptr<platform::Pasteboard> desktopPasteboard_;
  std::unique_ptr<platform::Notifications> desktopNotifications_;
  std::unique_ptr<platform::StatusBar> desktopStatusBar_;
  desktop::SessionBusStatusBar* sessionBusStatusBar_ = nullptr;
};

// The TUN grant's helper of the host at `executable`: installed (`<prefix>/bin/<name>`), the
// one in `<prefix>/libexec/pelmar`; in the build tree, the one beside the host. Nothing when
// there is no executable file there: the grant then cannot be asked for.
std::optional<std::string> grantHelperFor(
    const std::string& executable, const std::function<bool(const std::string&)>& isExecutableFile);

// The running host's services, as its options ask (on the desktop of this session unless
// --headless). Termination signals are watched from the first moment (a signal then waits for
// the run loop, which runs the will-terminate path); then the bundle is read: the one the
// options name, else bundlePathFor this executable.
std::unique_ptr<LinuxServices> makeHostServices(const HostOptions& options);

// The application's name as the tray shows it, and as notifications carry it: the bundle's
// "name", else "Pelmar".
std::string applicationName(const platform::Bundle& bundle);

// The running program's own path (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> hostExecutablePath();

// The bundle that the host at `executable` uses without --bundle: the build tree's bundle
// holding it, else the installed one beside it (<prefix>/share/pelmar), else its own folder.
std::string bundlePathFor(const std::filesystem::path& executable);

}  // namespace pelmar::app
