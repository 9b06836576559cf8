#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"
#include "platform/channel.h"
#include "platform/host_services.h"
#include "platform/image.h"
#include "platform/pasteboard.h"
#include "platform/status_bar.h"

namespace pelmar::tray {

inline constexpr const char* kTrayChannelName = "pelmar/tray";
inline constexpr std::int64_t kDefaultProxyPort = 12450;
inline constexpr const char* kDefaultIconName = "assets/tray_icon.png";
inline constexpr const char* kDownloadSuffix = " ↓";
inline constexpr const char* kUploadSuffix = " ↑";

// The state keys the interface sends with "updateState".
inline constexpr const char* kCoreRunningKey = "coreRunning";
inline constexpr const char* kProxyPortKey = "proxyPort";
inline constexpr const char* kNodeLatencyKey = "nodeLatency";

// The status-bar tray: an item whose button shows the live speeds and whose menu brings the
// window back, switches the system proxy and TUN mode, picks a node, copies shell proxy
// settings and quits. The interface owns the truth and pushes it in over "pelmar/tray" as full
// snapshots; every menu choice goes back to the interface as a "trayAction" call. The tray
// never touches the core. Main thread only; always held in a shared pointer (the channel
// handler and the menu items refer to it weakly).
class NativeTrayManager final : public platform::MenuTarget,
                                public std::enable_shared_from_this<NativeTrayManager> {
 public:
  explicit NativeTrayManager(const platform::HostServices& services) : services_(services) {}

  // Opens the tray channel on the messenger and installs its handler.
  void setup(platform::EngineMessenger& messenger);

  // Every key of the snapshot sets its field; a missing or mistyped key resets it.
  void updateState(const platform::Value& state);
  // The host's own word on the core (it started, or it exited), until the interface's next
  // snapshot: a tray without an interface follows the core too.
  void setCoreRunning(bool running);
  // Tells the interface what the user chose: {"action": action, ...data}; data wins.
  void sendAction(const std::string& action, const platform::ValueMap* data = nullptr);

  // The menu, built afresh from the fields and handed to the status item when there is one.
  void rebuildMenu();

  // Shows the status item with the icon (once; nothing happens while it is shown).
  void initTray(const platform::Value* initArguments);
  // The host's own item, in the default state, for a host that starts without its interface:
  // the interface's first "init" replaces it with its own.
  void showProvisionalTray();
  // The icon named relative to the interface's asset folder, or the "network" symbol when none
  // of the candidates is a regular PNG file within the image bounds (see Graphics) or the name
  // holds NUL.
  std::shared_ptr<platform::Image> loadTrayIcon(const std::optional<std::string>& name);
  // Draws the speeds beside the icon on the button.
  void updateTraffic(const platform::Value& traffic);
  // Removes the status item; the state stays.
  void removeStatusItem();

  // Menu actions, by selector.
  void performAction(const std::string& selector, platform::MenuItem& sender) override;
  void onShowWindow();
  void onToggleProxy();
  void onToggleTun();
  void onSwitchNode(platform::MenuItem& sender);
  void onCopyExport();
  void onQuit();

  // The state, as the tray holds it.
  std::shared_ptr<platform::StatusItem> statusItem;
  std::optional<platform::MethodChannel> channel;
  bool httpProxyEnabled = false;
  bool tunActive = false;
  bool coreRunning = false;
  std::optional<std::string> currentNode;
  std::vector<std::string> allNodes;
  std::int64_t proxyPort = kDefaultProxyPort;
  std::map<std::string, std::int64_t> nodeLatency;  // kept for the interface; not shown
  std::shared_ptr<platform::Image> trayIcon;
  // When an interface last sent "updateTraffic": while it does, its speeds are the tray's and
  // the host draws none of its own.
  std::optional<std::chrono::steady_clock::time_point> interfaceTrafficAt;

 private:
  platform::HostServices services_;
  bool provisional_ = false;
};

// The three shell commands that point a terminal at the local proxy.
std::string shellExportText(std::int64_t port);

}  // namespace pelmar::tray
