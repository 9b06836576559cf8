#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"

namespace pelmar::platform {

class MenuItem;

// What a menu item's action is sent to: the selector names the action, the item is the sender.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual void performAction(const std::string& selector, MenuItem& sender) = 0;
};

enum class ControlState { Off, On };

class Menu {
 public:
  void addItem(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// A menu item: a title, an optional action with its target, a key equivalent (a lower-case
// letter; the platform adds its usual modifier), a check state, a tag, an enabled flag and an
// optional submenu. Main thread only.
class MenuItem {
 public:
  MenuItem(std::string title, std::optional<std::string> action, std::string keyEquivalent)
      : title_(std::move(title)),
        action_(std::move(action)),
        keyEquivalent_(std::move(keyEquivalent)) {}

  static std::shared_ptr<MenuItem> separatorItem();

  const std::string& title() const { return title_; }
  const std::optional<std::string>& action() const { return action_; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  bool isSeparator() const { return separator_; }

  void setTarget(std::weak_ptr<MenuTarget> target) { target_ = std::move(target); }
  ControlState state() const { return state_; }
  void setState(ControlState state) {
    state_ = state;
    showsState_ = true;
  }
  // Whether the item was given a state, on or off: a check item, which some desktops draw with
  // an empty box while it is off. Other items show no box at all.
  bool showsState() const { return showsState_; }
  long long tag() const { return tag_; }
  void setTag(long long tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }

  // What a user's click does: the action goes to the target with this item as sender. False
  // (and nothing happens) for a disabled item, a separator or an item without an action.
  bool performClick();

 private:
  std::string title_;
  std::optional<std::string> action_;
  std::string keyEquivalent_;
  bool separator_ = false;
  std::weak_ptr<MenuTarget> target_;
  ControlState state_ = ControlState::Off;
  bool showsState_ = false;
  long long tag_ = 0;
  bool enabled_ = true;
  std::shared_ptr<Menu> submenu_;
};

enum class Appearance { Aqua, DarkAqua };

enum class ImagePosition { NoImage, ImageOnly, ImageLeft };

class StatusBar;
class StatusItem;

// The clickable part of a status item.
class StatusBarButton {
 public:
  explicit StatusBarButton(const StatusBar& bar) : bar_(bar) {}

  const std::shared_ptr<Image>& image() const {
    if (drawImage_) {
      image_ = drawImage_();
      drawImage_ = nullptr;
    }
    return image_;
  }
  void setImage(std::shared_ptr<Image> image) {
    drawImage_ = nullptr;
    image_ = std::move(image);
    changed();
  }
  // An image drawn when it is first read: one that no status bar shows (the headless host's, or
  // a tray that shows the parts instead) costs no drawing, nor the fonts that drawing loads.
  void setImage(std::function<std::shared_ptr<Image>()> draw) {
    image_ = nullptr;
    drawImage_ = std::move(draw);
    changed();
  }
  // Every status bar here lays the button out itself (the drawn image holds the speeds, or the
  // label stands beside the icon): the position asked for changes nothing.
  void setImagePosition(ImagePosition) {}
  const std::string& title() const { return title_; }
  void setTitle(std::string title) {
    title_ = std::move(title);
    changed();
  }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    changed();
  }

  // What the image shows, in parts, for a status bar that lays them out itself (a desktop tray
  // that puts a text label beside a small icon): the plain icon and the text drawn beside it.
  // Unset (nullptr, "") when the image is all there is.
  const std::shared_ptr<Image>& plainIcon() const { return plainIcon_; }
  const std::string& imageText() const { return imageText_; }
  void setImageParts(std::shared_ptr<Image> plainIcon, std::string imageText) {
    plainIcon_ = std::move(plainIcon);
    imageText_ = std::move(imageText);
    changed();
  }

  // The appearance the button is drawn in: the status bar's, light or dark.
  Appearance effectiveAppearance() const;

 private:
  friend class StatusItem;
  void changed() const {
    if (changed_) changed_();
  }

  const StatusBar& bar_;
  mutable std::shared_ptr<Image> image_;
  mutable std::function<std::shared_ptr<Image>()> drawImage_;
  std::string title_;
  std::string toolTip_;
  std::shared_ptr<Image> plainIcon_;
  std::string imageText_;
  std::function<void()> changed_;
};

class StatusItem {
 public:
  StatusItem(const StatusBar& bar, double length) : length_(length), button_(bar) {}

  double length() const { return length_; }
  // The item's button; nullptr when it has none.
  StatusBarButton* button() { return &button_; }
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  // A menu is read when it is set: build it whole, then set it.
  void setMenu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    button_.changed();
  }

  // Called after each change of the button or of the menu, on the main thread, by a status bar
  // that publishes its items somewhere (a desktop's tray protocol) and has no other way to learn
  // of changes. One handler at a time; an empty one removes it.
  void setChangeHandler(std::function<void()> handler) { button_.changed_ = std::move(handler); }

 private:
  double length_;
  StatusBarButton button_;
  std::shared_ptr<Menu> menu_;
};

inline constexpr double kVariableStatusItemLength = -1.0;

// The system status bar. Main thread only.
class StatusBar {
 public:
  virtual ~StatusBar() = default;

  // A new item at the end of the bar, or nullptr when the bar has no room for one.
  virtual std::shared_ptr<StatusItem> statusItemWithLength(double length) = 0;
  virtual void removeStatusItem(const std::shared_ptr<StatusItem>& item) = 0;
  // The items now in the bar, in the order they were added.
  virtual std::vector<std::shared_ptr<StatusItem>> statusItems() const = 0;
  virtual Appearance appearance() const = 0;
};

}  // namespace pelmar::platform
