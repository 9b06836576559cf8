/*
 * Drives a status bar item from calls that arrive on a method channel, and sends menu actions back
 * over the same channel. setup opens the channel, and until then sendAction drops what it is
 * given. An item can be shown before the interface connects; the first "init" then replaces it
 * with one built from its own arguments. State changes are stored in members first, and
 * rebuildMenu runs after them.
 */
#include "tray/native_tray_manager.h"

#include "platform/text.h"

namespace pelmar::tray {

using platform::ChannelCall;
using platform::ChannelReply;
using platform::Value;

namespace {

constexpr platform::Size kIconSize{18, 18};

}  // namespace

void NativeTrayManager::setup(platform::EngineMessenger& messenger) {
  channel.emplace(kTrayChannelName, messenger);
  // The handler holds only a weak reference, so the channel, itself a member, does not keep its
  // owner alive in a cycle. The object must already be owned by a shared_ptr here, or the lock
  // fails on every call.
  std::weak_ptr<NativeTrayManager> weak = weak_from_this();
  channel->setMethodCallHandler([weak](const ChannelCall& call, ChannelReply reply) {
    auto tray = weak.lock();
    if (!tray) return reply(platform::ChannelNotImplemented{});
    const Value* dictionary = call.arguments.asMap() ? &call.arguments : nullptr;
    static const Value kEmpty = platform::ValueMap{};
    if (call.method == "init") {
      // initTray returns at once while an item exists, so the provisional one has to go first or
      // the "iconPath" sent with this call would be ignored.
      if (tray->provisional_) {
        tray->provisional_ = false;
        tray->removeStatusItem();
      }
      tray->initTray(dictionary);
      return reply(Value(true));
    }
    if (call.method == "updateState") {
      tray->updateState(dictionary ? *dictionary : kEmpty);
      return reply(Value());
    }
    if (call.method == "updateTraffic") {
      tray->interfaceTrafficAt = std::chrono::steady_clock::now();
      tray->updateTraffic(dictionary ? *dictionary : kEmpty);
      return reply(Value());
    }
    if (call.method == "destroy") {
      tray->removeStatusItem();
      return reply(Value());
    }
    reply(platform::ChannelNotImplemented{});
  });
}

void NativeTrayManager::initTray(const Value* initArguments) {
  if (statusItem) return;
  statusItem = services_.statusBar.statusItemWithLength(platform::kVariableStatusItemLength);
  if (statusItem && statusItem->button()) {
    const std::string* name = initArguments ? initArguments->stringAt("iconPath") : nullptr;
    if (auto icon = loadTrayIcon(name ? std::optional<std::string>(*name) : std::nullopt)) {
      icon->setTemplate(false);
      icon->setSize(kIconSize);
      trayIcon = icon;
      statusItem->button()->setImage(icon);
    }
  }
  rebuildMenu();
}

void NativeTrayManager::showProvisionalTray() {
  if (statusItem) return;
  initTray(nullptr);
  provisional_ = true;
}

std::shared_ptr<platform::Image> NativeTrayManager::loadTrayIcon(
    const std::optional<std::string>& name) {
  // A name holding NUL would be cut short on its way to the file system and name another
  // file; it names none, and the symbol stands in as for any icon that is not found.
  if (name && platform::holdsNul(*name)) {
    return services_.graphics.systemSymbolImage("network", "Tray");
  }
  const std::string asset = name.value_or(kDefaultIconName);
  // Folders are tried in order and the first that yields an image wins.
  for (const std::string& folder : platform::assetFolderCandidates(services_.bundle)) {
    if (auto image = services_.graphics.imageWithContentsOfFile(folder + "/" + asset)) {
      return image;
    }
  }
  return services_.graphics.systemSymbolImage("network", "Tray");
}

// Replaces the whole state rather than merging: a key that is missing or of the wrong type falls
// back to false, empty or the default port, not to its earlier value.
void NativeTrayManager::updateState(const Value& state) {
  auto flag = [&state](const char* key) {
    const Value* entry = state.find(key);
    return entry && entry->asBool().value_or(false);
  };
  httpProxyEnabled = flag("httpProxyEnabled");
  tunActive = flag("tunActive");
  coreRunning = flag(kCoreRunningKey);

  const std::string* node = state.stringAt("currentNode");
  currentNode = node ? std::optional<std::string>(*node) : std::nullopt;

  allNodes.clear();
  if (const Value* nodes = state.find("allNodes"); nodes && nodes->asList()) {
    // For example, "a", 3, "b" leaves the list empty, not "a" alone.
    for (const Value& name : *nodes->asList()) {
      if (!name.asString()) {
        allNodes.clear();  // one stranger spoils the list
        break;
      }
      allNodes.push_back(*name.asString());
    }
  }

  const Value* port = state.find(kProxyPortKey);
  proxyPort = port ? port->asInt().value_or(kDefaultProxyPort) : kDefaultProxyPort;

  nodeLatency.clear();
  if (const Value* latency = state.find(kNodeLatencyKey); latency && latency->asMap()) {
    for (const auto& [name, milliseconds] : *latency->asMap()) {
      // Unlike the node list, one bad entry here is skipped and the others stay.
      if (auto value = milliseconds.asInt()) nodeLatency.emplace(name, *value);
    }
  }

  rebuildMenu();
}

void NativeTrayManager::setCoreRunning(bool running) {
  // An unchanged value costs no menu rebuild.
  if (coreRunning == running) return;
  coreRunning = running;
  rebuildMenu();
}

void NativeTrayManager::sendAction(const std::string& action, const platform::ValueMap* data) {
  platform::ValueMap payload{{"action", Value(action)}};
  if (data != nullptr) {
    // Assignment overwrites, so an "action" key in the data would replace the action name set
    // above.
    for (const auto& [key, value] : *data) payload[key] = value;
  }
  if (channel) channel->invokeMethod("trayAction", Value(std::move(payload)));
}

void NativeTrayManager::removeStatusItem() {
  if (statusItem) services_.statusBar.removeStatusItem(statusItem);
  statusItem.reset();
}

}  // namespace pelmar::tray
