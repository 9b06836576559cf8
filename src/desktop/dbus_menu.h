#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/dbus_object.h"
#include "platform/status_bar.h"

namespace pelmar::desktop {

inline constexpr const char* kDBusMenuPath = "/MenuBar";
inline constexpr const char* kDBusMenuInterface = "com.canonical.dbusmenu";

// A menu item's title as a DBusMenu label, where "_" marks a mnemonic: every "_" doubled, so
// that titles show as they are.
std::string dbusMenuLabel(const std::string& title);

// The com.canonical.dbusmenu object of one status item: its menu as last published, each item
// under an id. An item keeps its id across new menus while it stays the same item: the same kind
// (separator, submenu, plain item) with the same title, under the same path of titles, and the
// same one of its like siblings. So a click that a desktop sends just after the menu was rebuilt
// (the tray rebuilds it on every change of state) still reaches the item the user chose. An item
// of a new menu that the previous one lacked gets an id never used before, and an id whose item
// is gone reaches nothing. The revision goes up with every new menu. A click is answered before
// the item's action runs: the action may remove the status item, and this object with it. Main
// thread only.
class DBusMenu {
 public:
  explicit DBusMenu(std::shared_ptr<platform::Menu> menu);
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  // Takes `menu` when it is another menu than the one published, and tells the hosts so.
  void publish(std::shared_ptr<platform::Menu> menu, const SignalSink& emit);

  static std::span<const DBusMethod<DBusMenu>> methods();
  static std::span<const DBusProperty<DBusMenu>> properties();

 private:
  // A menu item as published, with its id; the root has none (nullptr) and the id 0.
  struct Node {
    int id = 0;
    std::shared_ptr<platform::MenuItem> item;
    std::vector<Node> children;
  };

  // Ids by item identity (see above): a path of kinds, titles and places among like siblings.
  using IdsByIdentity = std::map<std::string, int>;

  void take(std::shared_ptr<platform::Menu> menu);
  void addChildren(Node& parent, const platform::Menu& from, const std::string& parentIdentity,
                   const IdsByIdentity& previous, IdsByIdentity& next);
  const Node* find(int id) const;
  GVariant* itemProperties(const Node& node, const std::vector<std::string>& names) const;
  GVariant* layout(const Node& node, int depth, const std::vector<std::string>& names) const;

  static void getLayout(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation);
  static void getGroupProperties(DBusMenu& self, GVariant* arguments,
                                 GDBusMethodInvocation* invocation);
  static void getProperty(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation);
  static void event(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation);
  static void eventGroup(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation);
  static void aboutToShow(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation);
  static void aboutToShowGroup(DBusMenu& self, GVariant* arguments,
                               GDBusMethodInvocation* invocation);

  std::shared_ptr<platform::Menu> menu_;
  Node root_;
  std::map<int, const Node*> byId_;
  IdsByIdentity idsByIdentity_;
  int nextId_ = 1;
  std::uint32_t revision_ = 0;
};

}  // namespace pelmar::desktop
