/*
 * Turns method calls on one channel into a status item with an icon, tool tip and menu, and turns
 * menu clicks back into calls on that channel. The item is created by whichever call first needs
 * it and dropped by destroy, after which a later call makes a new one. Menu items and the key list
 * are linked by integer tags, so the two are replaced together.
 */
#include "system_tray/tray_plugin.h"

#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/status_bar.h"
#include "platform/text.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

ChannelError badArgs(const std::string& message) {
  return {"BAD_ARGS", message, std::nullopt};
}

// Has to be owned by a shared_ptr, because setMenu hands weak_from_this() to the menu items;
// without an owner that pointer would be empty.
class SystemTray final : public platform::MenuTarget,
                         public std::enable_shared_from_this<SystemTray> {
 public:
  explicit SystemTray(std::shared_ptr<platform::PluginRegistrar> registrar)
      : registrar_(std::move(registrar)) {}

  void handle(const platform::ChannelCall& call, const ChannelReply& reply) {
    const std::string& method = call.method;
    if (method == "destroy") {
      if (item_) registrar_->statusBar().removeStatusItem(item_);
      item_.reset();
      return reply(Value());
    }
    if (method == "setIcon") {
      const std::string* path = call.arguments.stringAt("path");
      if (!path) return reply(badArgs("setIcon takes {\"path\": string}"));
      if (platform::holdsNul(*path))
        return reply(badArgs("the path must not hold a NUL character"));
      // The image is loaded before item() is called, so an unreadable file answers BAD_ICON
      // without creating an item or changing the current icon.
      auto image = registrar_->graphics().imageWithContentsOfFile(*path);
      if (!image) {
        return reply(ChannelError{"BAD_ICON", "cannot read an image from " + *path, std::nullopt});
      }
      image->setSize({18, 18});
      if (auto* button = item()->button()) button->setImage(image);
      return reply(Value());
    }
    if (method == "setToolTip") {
      const std::string* tip = call.arguments.stringAt("toolTip");
      if (!tip) return reply(badArgs("setToolTip takes {\"toolTip\": string}"));
      if (auto* button = item()->button()) button->setToolTip(*tip);
      return reply(Value());
    }
    if (method == "setMenu") return setMenu(call.arguments, reply);
    reply(platform::ChannelNotImplemented{});
  }

  void performAction(const std::string&, platform::MenuItem& sender) override {
    const auto tag = sender.tag();
    // The sign is tested before the cast, since -1 as std::size_t would be a huge index; a tag
    // outside the current key list is ignored.
    if (tag < 0 || static_cast<std::size_t>(tag) >= keys_.size()) return;
    registrar_->messenger().invokeMethod(kSystemTrayChannelName, "onMenuItemClick",
                                         platform::ValueMap{{"key", keys_[tag]}});
  }

 private:
  std::shared_ptr<platform::StatusItem> item() {
    if (!item_)
      item_ = registrar_->statusBar().statusItemWithLength(platform::kVariableStatusItemLength);
    return item_;
  }

  void setMenu(const Value& arguments, const ChannelReply& reply) {
    const Value* items = arguments.find("items");
    if (!items || !items->asList()) return reply(badArgs("setMenu takes {\"items\": [...]}"));
    // The menu and its keys are built in locals and installed only after the whole list has
    // passed, so a bad third entry leaves the old menu and keys in place.
    auto menu = std::make_shared<platform::Menu>();
    std::vector<std::string> keys;
    for (const Value& entry : *items->asList()) {
      if (!entry.asMap()) return reply(badArgs("every menu item is a dictionary"));
      // Only a value of exactly true makes a separator; {"separator": false} goes on to the key
      // and title checks.
      if (const Value* separator = entry.find("separator");
          separator && *separator == Value(true)) {
        menu->addItem(platform::MenuItem::separatorItem());
        continue;
      }
      const std::string* key = entry.stringAt("key");
      const std::string* title = entry.stringAt("title");
      const Value* enabled = entry.find("enabled");
      if (!key || !title || (enabled && !enabled->asBool())) {
        return reply(
            badArgs("a menu item is {\"key\": string, \"title\": string, "
                    "\"enabled\"?: bool} or {\"separator\": true}"));
      }
      if (platform::holdsNul(*key)) {
        return reply(badArgs("a menu item's key must not hold a NUL character"));
      }
      auto menuItem = std::make_shared<platform::MenuItem>(*title, "onMenuItemClick:", "");
      menuItem->setTarget(weak_from_this());
      // The tag is the index the key is about to get. Separators take none: for a, separator, b
      // the tags are 0 and 1 and keys is [a, b].
      menuItem->setTag(static_cast<long long>(keys.size()));
      menuItem->setEnabled(enabled ? *enabled->asBool() : true);
      keys.push_back(*key);
      menu->addItem(menuItem);
    }
    keys_ = std::move(keys);
    item()->setMenu(menu);
    reply(Value());
  }

  std::shared_ptr<platform::PluginRegistrar> registrar_;
  std::shared_ptr<platform::StatusItem> item_;
  std::vector<std::string> keys_;
};

}  // namespace

void TrayPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar) {
  auto tray = std::make_shared<SystemTray>(registrar);
  // The handler's copy of the shared pointer keeps the tray alive after this function returns.
  registrar->messenger().setMethodCallHandler(
      kSystemTrayChannelName,
      [tray](const platform::ChannelCall& call, ChannelReply reply) { tray->handle(call, reply); });
}

}  // namespace pelmar::plugins
