/*
 * Lets a caller on a message channel see and drive the desktop side of the application: it
 * describes the status items with their menus and images, chooses a menu item, reads the
 * pasteboard's text and fixes the appearance. Descriptions are built afresh for each call and keep
 * the order of the menus, so positions in them are the indices that choosing takes. Nothing is
 * kept between calls here; the state lives in the objects passed in.
 */
#include "desktop/desktop_state_channel.h"

namespace pelmar::desktop {

namespace {

using platform::ChannelError;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// Where there is no Command key, the key equivalents go with Ctrl.
constexpr const char* kKeyModifier = "Ctrl";

// Three bytes make four characters, and a short last group is filled up with "=". The single byte
// "M" (0x4D) gives the chunk 0x4D0000, whose first two sextets are 19 and 16: "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto byte = [&](std::size_t k) {
      // Without the cast, a byte from 0x80 up could be a negative char and spill ones over its
      // neighbours in the chunk.
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const unsigned chunk = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// Separators are listed too, so they count in the indices of a path. Submenus are described in
// full, to any depth.
Value describeMenu(const platform::Menu& menu) {
  ValueList items;
  for (const auto& item : menu.items()) {
    ValueMap entry{
        {"title", item->title()},
        {"keyEquivalent", item->keyEquivalent()},
        {"state", item->state() == platform::ControlState::On ? "on" : "off"},
        {"enabled", item->isEnabled()},
        {"tag", static_cast<std::int64_t>(item->tag())},
        {"separator", item->isSeparator()},
    };
    if (!item->keyEquivalent().empty()) entry["keyModifier"] = kKeyModifier;
    if (item->submenu()) entry["submenu"] = describeMenu(*item->submenu());
    items.push_back(std::move(entry));
  }
  return items;
}

Value describeImage(const std::shared_ptr<platform::Image>& image) {
  if (!image) return Value();
  auto png = image->pngData();
  // An image that gives no PNG data still reports its size, with an empty "png"; no image at all
  // is a null value.
  return ValueMap{{"width", static_cast<std::int64_t>(image->pixelWidth())},
                  {"height", static_cast<std::int64_t>(image->pixelHeight())},
                  {"png", png ? base64(*png) : std::string()}};
}

Value describeStatusBar(platform::StatusBar& statusBar) {
  ValueList items;
  for (const auto& item : statusBar.statusItems()) {
    ValueMap entry;
    if (platform::StatusBarButton* button = item->button()) {
      entry["title"] = button->title();
      entry["toolTip"] = button->toolTip();
      entry["image"] = describeImage(button->image());
      entry["imageText"] = button->imageText();
    }
    // Null means that the item has no menu, while an empty list is a menu without items.
    entry["menu"] = item->menu() ? describeMenu(*item->menu()) : Value();
    items.push_back(std::move(entry));
  }
  return items;
}

// Walks `path` down from the menu of status item `item`, the first one when left out. [2, 0] is
// the first entry in the submenu of the menu's third entry. Only the last entry is clicked, and
// only after the whole path has proved valid.
platform::ReplyValue choose(platform::StatusBar& statusBar, const Value& arguments) {
  const Value* path = arguments.find("path");
  const Value* index = arguments.find("item");
  if (!path || !path->asList() || path->asList()->empty() || (index && !index->asInt())) {
    return ChannelError{"BAD_ARGS", "choose takes {\"path\": [indices], \"item\": n}",
                        std::nullopt};
  }
  const auto items = statusBar.statusItems();
  const std::int64_t itemIndex = index ? *index->asInt() : 0;
  // The sign is checked before the cast, which would turn a negative index into a huge one.
  if (itemIndex < 0 || static_cast<std::size_t>(itemIndex) >= items.size() ||
      !items[itemIndex]->menu()) {
    return ChannelError{"NO_ITEM", "there is no such status item with a menu", std::nullopt};
  }
  std::shared_ptr<platform::Menu> menu = items[itemIndex]->menu();
  std::shared_ptr<platform::MenuItem> chosen;
  for (const Value& step : *path->asList()) {
    const auto position = step.asInt();
    // `menu` is null here when the previous step led to an item without a submenu and the path
    // still goes on.
    if (!menu || !position || *position < 0 ||
        static_cast<std::size_t>(*position) >= menu->items().size()) {
      return ChannelError{"NO_ITEM", "the path leads to no menu item", std::nullopt};
    }
    chosen = menu->items()[*position];
    menu = chosen->submenu();
  }
  if (!chosen->performClick()) {
    return ChannelError{"DISABLED", "\"" + chosen->title() + "\" cannot be chosen", std::nullopt};
  }
  return Value(true);
}

}  // namespace

void installDesktopStateChannel(platform::EngineMessenger& messenger,
                                platform::StatusBar& statusBar, platform::Pasteboard& pasteboard,
                                AppearanceSetting& appearance) {
  // The handler keeps references, so the status bar, the pasteboard and the appearance must
  // outlive it.
  messenger.setMethodCallHandler(kDesktopStateChannelName, [&statusBar, &pasteboard, &appearance](
                                                               const platform::ChannelCall& call,
                                                               platform::ChannelReply reply) {
    if (call.method == "statusBar") return reply(describeStatusBar(statusBar));
    if (call.method == "choose") return reply(choose(statusBar, call.arguments));
    if (call.method == "pasteboard") {
      auto text = pasteboard.stringForType(platform::kPasteboardTypeString);
      return reply(text ? Value(*text) : Value());
    }
    if (call.method == "setAppearance") {
      const std::string* name = call.arguments.stringAt("appearance");
      if (!name || (*name != "dark" && *name != "light")) {
        return reply(ChannelError{"BAD_ARGS", "appearance is \"dark\" or \"light\"", std::nullopt});
      }
      // This fixes the appearance for good: later changes of the desktop's preference are ignored.
      appearance.set(*name == "dark" ? platform::Appearance::DarkAqua : platform::Appearance::Aqua);
      return reply(Value());
    }
    reply(platform::ChannelNotImplemented{});
  });
}

}  // namespace pelmar::desktop
