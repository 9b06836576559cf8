#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/host_options.h"
#include "app/linux_services.h"
#include "app/main_flutter_window.h"
#include "app/ui_process.h"
#include "app/window_placement.h"
#include "desktop/desktop_session.h"
#include "platform/bundle.h"
#include "platform/in_process_messenger.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/ui_host.h"

namespace pelmar::app {

// Whether this host shows its window: on a desktop session with a display, unless told to
// keep it in memory.
bool wantsWindow(const HostOptions& options, const desktop::DesktopSession& session);

// The window program of this host's desktop, when it shows a window (wantsWindow), with the web
// engine's shader cache in this application's folder; nothing otherwise: the window then stays
// in memory and the interface comes over the socket. The engine's sandbox is asked first,
// through `processes` (engineSandboxProblem): when it cannot start here no window program is
// ever started, since the engine would end it at once.
struct OpenedUiHost {
  std::unique_ptr<UiProcess> uiHost;
  // The window was wanted but the sandbox cannot start (said once on standard error).
  bool sandboxUnavailable = false;
};
OpenedUiHost openUiHost(const HostOptions& options, const desktop::DesktopSession& session,
                        const platform::Bundle& bundle, platform::ProcessLauncher& processes);

// Where the window's page comes from: --interface-url, --interface, else the first candidate
// asset folder (platform::assetFolderCandidates) that holds an index.html.
platform::InterfaceSource interfaceSource(const HostOptions& options,
                                          const platform::Bundle& bundle);

// Where the web engine keeps its data and its cache: this application's own folders,
// $XDG_DATA_HOME/<identifier>/webkit and $XDG_CACHE_HOME/<identifier>/webkit (under ~/.local/share
// and ~/.cache without them). Empty when neither names an absolute folder: the engine then
// keeps nothing.
struct WebEngineFolders {
  std::string data;
  std::string cache;
};
WebEngineFolders webEngineFolders(const std::string& identifier);

// Mesa keeps its compiled shaders under $XDG_CACHE_HOME, beside every other program's cache:
// the engine's go into `cacheFolder`/mesa instead, unless the user chose a folder already.
// Call it before the window program starts: it and the engine's processes inherit it.
void keepShaderCacheIn(const std::string& cacheFolder);

// What the page's bridge talks to: the messenger every transport shares, and the URL opener
// for links out of the interface.
class WindowLink final : public platform::InterfaceLink {
 public:
  WindowLink(platform::InProcessMessenger& messenger, platform::ProcessLauncher& processes)
      : messenger_(messenger), processes_(processes) {}

  void deliver(const std::string& channel, const platform::ChannelCall& call,
               platform::ChannelReply reply) override {
    messenger_.deliver(channel, call, std::move(reply));
  }
  void openExternally(const std::string& url) override;

 private:
  platform::InProcessMessenger& messenger_;
  platform::ProcessLauncher& processes_;
};

// The main window on the desktop: the interface's page in the window program, its bridge on the
// messenger every transport shares, the host's calls to the page, the taskbar hints that stand
// for the Dock icon, and the tray's left click showing the window. While no page handles the
// tray (no program runs, or its page has not set its handler yet) the tray's choices are the
// host's to carry out: 显示主窗口 shows the window, 退出 quits, and the others wait for a page,
// started hidden for them. Undone when it goes; it must go before `ui`, the messenger and
// `host`. Main thread.
class DesktopWindow {
 public:
  DesktopWindow(UiProcess& ui, const std::shared_ptr<MainFlutterWindow>& window,
                platform::InProcessMessenger& messenger, LinuxServices& host,
                const HostOptions& options);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

 private:
  struct HostCall {
    std::string channel;
    std::string method;
    platform::Value arguments;
  };
  void route(const std::string& channel, const std::string& method,
             const platform::Value& arguments);
  void deliverWaiting(const std::string& channel);
  void rememberPlaceSoon();

  UiProcess& ui_;
  std::weak_ptr<MainFlutterWindow> window_;
  platform::InProcessMessenger& messenger_;
  LinuxServices& host_;
  WindowLink link_;
  int sink_ = 0;
  std::vector<HostCall> waiting_;
  WindowPlacement placement_;
  unsigned placementSource_ = 0;
};

// The desktop host whose window cannot open because the engine's sandbox cannot start: the
// window stays in memory, as with --no-window, and the host tells the person why by a desktop
// notification when it starts and again whenever they ask for the window (a second start, the
// tray's left click, the tray's 显示主窗口). The tray's choice still reaches the interface; a
// left click no longer leaves the tray to open the menu. Undone when it goes; it must go before
// `delegate`, the messenger and `host`. Main thread.
class WindowUnavailableNotice {
 public:
  WindowUnavailableNotice(LinuxServices& host, AppDelegate& delegate,
                          platform::InProcessMessenger& messenger);
  ~WindowUnavailableNotice();
  WindowUnavailableNotice(const WindowUnavailableNotice&) = delete;
  WindowUnavailableNotice& operator=(const WindowUnavailableNotice&) = delete;

  // Shows the notification (where the session has a notification server).
  void tell();

 private:
  LinuxServices& host_;
  AppDelegate& delegate_;
  platform::InProcessMessenger& messenger_;
  platform::Notifications& notifications_;
  int sink_ = 0;
};

}  // namespace pelmar::app
