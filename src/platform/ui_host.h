#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/native_window.h"
#include "platform/screens.h"
#include "platform/value.h"
#include "platform/web_view.h"

namespace pelmar::platform {

// What the interface's page talks to through its bridge. It outlives the UI host.
class InterfaceLink {
 public:
  virtual ~InterfaceLink() = default;
  // A call from the page, handled as a call from any other transport: the reply is answered
  // exactly once, on the main thread, maybe later.
  virtual void deliver(const std::string& channel, const ChannelCall& call, ChannelReply reply) = 0;
  // The page followed a link out of the interface: it opens in the user's browser, if at all.
  virtual void openExternally(const std::string& url) = 0;
  // The page set (or, with `set` false, removed) its handler of the host's calls on `channel`
  // (pelmar.setMethodCallHandler): calls for it may wait until a handler is there.
  virtual void pageHandlerChanged(const std::string& /*channel*/, bool /*set*/) {}
};

// Where the interface's page comes from: the folder holding its index.html (served through
// the host's own URI scheme), or a loopback development server. With neither, the window says
// that no interface was found in the `searched` folders.
struct InterfaceSource {
  std::optional<std::string> folder;
  std::optional<std::string> developmentUrl;
  std::vector<std::string> searched;
};

struct MainWindowOptions {
  // The window's class and application id (the desktop entry's StartupWMClass).
  std::string applicationId;
  std::string title;
  WindowBounds bounds;
  InterfaceSource source;
  // The web inspector, for interface developers.
  bool devtools = false;
  // Where the web engine keeps its data and its cache (this application's XDG folders).
  std::string dataFolder;
  std::string cacheFolder;
  // The application's icon as a file, for the window's own icon; empty for none.
  std::string iconPath;
};

// The UI host on a desktop: GTK windows and the web engine, in a module of their own that only
// a host with a display loads. Main thread only.
class UiHost {
 public:
  virtual ~UiHost() = default;

  // The main window, showing the interface; its bridge talks to `link`. Once per UI host.
  virtual std::shared_ptr<NativeWindow> openMainWindow(const MainWindowOptions& options,
                                                       InterfaceLink& link) = 0;
  // A call from the host to the interface's page (the tray's "trayAction"), sent without a
  // reply. Calls made in one burst reach the page together; none reaches a page of another
  // origin.
  virtual void sendToInterface(const std::string& channel, const std::string& method,
                               const Value& arguments) = 0;

  virtual Screens& screens() = 0;
  virtual WebViews& webViews() = 0;

  // Keeps every window of the application off the taskbar and the pager, or puts them back
  // there; windows opened later follow.
  virtual void setHiddenFromTaskbar(bool hidden) = 0;
};

// The module's one entry point, looked up by name after dlopen:
//   UiHost* pelmar_ui_host_create(int abiVersion, char* error, std::size_t errorSize)
// It opens the display and answers a new UI host, or nothing with the reason in `error` (no
// display, or a module built for another version of these interfaces).
inline constexpr const char* kUiHostEntryPoint = "pelmar_ui_host_create";
inline constexpr int kUiHostAbiVersion = 1;
using UiHostEntry = UiHost* (*)(int abiVersion, char* error, std::size_t errorSize);

}  // namespace pelmar::platform
