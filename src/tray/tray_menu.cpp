/*
 * Builds the tray's menu from the manager's fields and carries the user's choices out again.
 * rebuildMenu gives the clickable entries a selector name and a target; performAction maps that
 * name back to a handler. Most handlers send an action to the interface, while the copy entry
 * writes the pasteboard directly. No handler here changes the fields, so a check mark moves when
 * new state has arrived and the menu is rebuilt.
 */
#include "platform/status_bar.h"
#include "tray/native_tray_manager.h"

namespace pelmar::tray {

using platform::ControlState;
using platform::Menu;
using platform::MenuItem;

namespace {

constexpr const char* kShowWindowTitle = "显示主窗口";
constexpr const char* kSystemProxyTitle = "系统代理";
constexpr const char* kTunTitle = "TUN 模式";
constexpr const char* kNodesTitle = "切换节点";
constexpr const char* kCopyExportTitle = "复制 Shell Export 命令";
constexpr const char* kQuitTitle = "退出";

ControlState checked(bool on) {
  return on ? ControlState::On : ControlState::Off;
}

}  // namespace

// The same port is named for HTTP and for SOCKS5, so whatever listens there has to accept both.
// The parts are joined by "; " and paste as one line.
std::string shellExportText(std::int64_t port) {
  const std::string p = std::to_string(port);
  return "export http_proxy=http://127.0.0.1:" + p + "; " +
         "export https_proxy=http://127.0.0.1:" + p + "; " +
         "export all_proxy=socks5://127.0.0.1:" + p;
}

void NativeTrayManager::rebuildMenu() {
  auto menu = std::make_shared<Menu>();
  // The manager holds the status item, which is handed this menu; strong targets in its entries
  // could close an ownership cycle.
  const std::weak_ptr<platform::MenuTarget> self = weak_from_this();
  // The title as a string: a node's name is shown whole, a NUL in it included.
  auto item = [&](const std::string& title, const char* action, const char* key) {
    auto entry = std::make_shared<MenuItem>(
        title, action ? std::optional<std::string>(action) : std::nullopt, key);
    if (action != nullptr) entry->setTarget(self);
    return entry;
  };

  menu->addItem(item(kShowWindowTitle, "onShowWindow", "m"));
  menu->addItem(MenuItem::separatorItem());
  // While the core is stopped the two switches are left out altogether, with their separator; the
  // copy entry below stays and is disabled instead.
  if (coreRunning) {
    auto proxy = item(kSystemProxyTitle, "onToggleProxy", "s");
    proxy->setState(checked(httpProxyEnabled));
    menu->addItem(proxy);
    auto tun = item(kTunTitle, "onToggleTun", "e");
    tun->setState(checked(tunActive));
    menu->addItem(tun);
    menu->addItem(MenuItem::separatorItem());
  }
  if (!allNodes.empty()) {
    auto nodes = std::make_shared<Menu>();
    for (std::size_t i = 0; i < allNodes.size(); ++i) {
      auto node = item(allNodes[i], "onSwitchNode:", "");
      // The tag is the index into allNodes, which onSwitchNode uses to find the name again.
      node->setTag(static_cast<long long>(i));
      node->setState(checked(currentNode && *currentNode == allNodes[i]));
      nodes->addItem(node);
    }
    auto owner = item(kNodesTitle, nullptr, "");
    owner->setSubmenu(nodes);
    menu->addItem(owner);
    menu->addItem(MenuItem::separatorItem());
  }
  auto copy = item(kCopyExportTitle, "onCopyExport", "c");
  copy->setEnabled(coreRunning);
  menu->addItem(copy);
  menu->addItem(MenuItem::separatorItem());
  menu->addItem(item(kQuitTitle, "onQuit", "q"));

  // Without a status item the new menu is dropped, so an item created later needs another rebuild.
  if (statusItem) statusItem->setMenu(menu);
}

// The names must match those given in rebuildMenu to the letter, the colon of "onSwitchNode:"
// included; an unknown one does nothing.
void NativeTrayManager::performAction(const std::string& selector, MenuItem& sender) {
  if (selector == "onShowWindow") return onShowWindow();
  if (selector == "onToggleProxy") return onToggleProxy();
  if (selector == "onToggleTun") return onToggleTun();
  if (selector == "onSwitchNode:") return onSwitchNode(sender);
  if (selector == "onCopyExport") return onCopyExport();
  if (selector == "onQuit") return onQuit();
}

void NativeTrayManager::onShowWindow() {
  sendAction("showWindow");
}
void NativeTrayManager::onToggleProxy() {
  sendAction("toggleProxy");
}
void NativeTrayManager::onToggleTun() {
  sendAction("toggleTun");
}
void NativeTrayManager::onQuit() {
  sendAction("quit");
}

void NativeTrayManager::onSwitchNode(MenuItem& sender) {
  const long long tag = sender.tag();
  // The list may have shrunk since the menu was built: with three nodes left, tags 0 to 2 pass and
  // 3 is ignored.
  if (tag < 0 || static_cast<std::size_t>(tag) >= allNodes.size()) return;
  const platform::ValueMap data{{"nodeName", platform::Value(allNodes[tag])}};
  sendAction("switchNode", &data);
}

void NativeTrayManager::onCopyExport() {
  services_.pasteboard.clearContents();
  services_.pasteboard.setString(shellExportText(proxyPort), platform::kPasteboardTypeString);
}

}  // namespace pelmar::tray
