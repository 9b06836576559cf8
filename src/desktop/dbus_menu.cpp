/*
 * Serves one status item's menu to desktop hosts over D-Bus. Each new menu becomes a tree of nodes
 * with ids, an index from id to node, and a table of item identities that carries ids over to the
 * next menu. Calls arrive at static handlers, which find nodes through the index and answer from
 * the live items or pass a click on to one. The index points into the tree, so its pointers hold
 * only until the next menu is taken; code that runs an item's action must not use them afterwards.
 */
#include "desktop/dbus_menu.h"

#include <algorithm>
#include <string_view>

namespace pelmar::desktop {

using platform::MenuItem;

namespace {

// The iterator only lends each string from the array, so the copies made here are what may outlive
// it.
std::vector<std::string> strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* name;
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

void unknownId(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "No menu item has the id %d", id);
}

// Builds an item's a{sv}, keeping only the properties asked for (all when none are named).
class PropertyList {
 public:
  explicit PropertyList(const std::vector<std::string>& names) : names_(names) {}

  // Takes `value` over, floating or not.
  void add(const char* name, GVariant* value) {
    // Sinking first gives a value that was not asked for an owner that frees it on return; the
    // builder takes a reference of its own to one that was.
    g_autoptr(GVariant) owned = g_variant_ref_sink(value);
    if (names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end()) {
      g_variant_builder_add(&builder_, "{sv}", name, owned);
    }
  }

  GVariant* end() { return g_variant_builder_end(&builder_); }

 private:
  const std::vector<std::string>& names_;
  g_auto(GVariantBuilder) builder_ = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE_VARDICT);
};

}  // namespace

std::string dbusMenuLabel(const std::string& title) {
  std::string label;
  label.reserve(title.size());
  for (char c : title) {
    label += c;
    // "save_as" becomes "save__as", which a host shows with a single "_".
    if (c == '_') label += '_';
  }
  return label;
}

DBusMenu::DBusMenu(std::shared_ptr<platform::Menu> menu) {
  take(std::move(menu));
}

void DBusMenu::publish(std::shared_ptr<platform::Menu> menu, const SignalSink& emit) {
  // Compares the pointers, not the contents: publishing the same menu object again raises no
  // revision and sends no signal, even if its items have changed.
  if (menu == menu_) return;
  take(std::move(menu));
  // The 0 is the root's id, so hosts are told that the whole layout has changed.
  emit("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

// Rebuilds everything from `menu`; a null one leaves just the root. The old identities must stay
// readable until addChildren has finished, so the new ones gather in `next` and replace them
// afterwards. Since `next` holds this menu's items alone, an item that is missing from one menu
// and comes back in a later one gets a new id.
void DBusMenu::take(std::shared_ptr<platform::Menu> menu) {
  menu_ = std::move(menu);
  root_ = Node{};
  byId_.clear();
  IdsByIdentity next;
  if (menu_) addChildren(root_, *menu_, "", idsByIdentity_, next);
  idsByIdentity_ = std::move(next);
  byId_[0] = &root_;
  ++revision_;
}

void DBusMenu::addChildren(Node& parent, const platform::Menu& from,
                           const std::string& parentIdentity, const IdsByIdentity& previous,
                           IdsByIdentity& next) {
  parent.children.reserve(from.items().size());
  // How many siblings of each kind and title came before: the second of two like items is told
  // from the first by its place among them, not by its place in the menu, so that adding an item
  // elsewhere in the menu moves no id.
  std::map<std::string, int> seen;
  for (const auto& entry : from.items()) {
    if (!entry) continue;
    const char kind = entry->isSeparator() ? '-' : entry->submenu() ? '>' : '*';
    // The title's length comes first, so that no title can pass for a path of several.
    const std::string alike =
        std::string(1, kind) + std::to_string(entry->title().size()) + ':' + entry->title() + '#';
    const int place = seen[alike]++;
    const std::string identity = parentIdentity + alike + std::to_string(place) + '/';

    Node& node = parent.children.emplace_back();
    const auto kept = previous.find(identity);
    // nextId_ starts at 1 and only goes up, so no item takes the root's 0 or the id of an item
    // that is gone.
    node.id = kept != previous.end() ? kept->second : nextId_++;
    node.item = entry;
    next.emplace(identity, node.id);
    if (entry->submenu()) addChildren(node, *entry->submenu(), identity, previous, next);
  }
  // Pointers are taken once all the siblings are in place, because a vector that grows may move
  // its nodes.
  for (Node& node : parent.children) byId_[node.id] = &node;
}

const DBusMenu::Node* DBusMenu::find(int id) const {
  const auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

// Gives a floating a{sv}, which the caller must sink or hand to a container. Values are read from
// the item at each call, so a changed state shows up here even without a new revision. The root
// and separators leave early, with one property each at most.
GVariant* DBusMenu::itemProperties(const Node& node, const std::vector<std::string>& names) const {
  PropertyList list(names);
  if (!node.item) {
    list.add("children-display", g_variant_new_string("submenu"));
    return list.end();
  }
  const MenuItem& entry = *node.item;
  if (entry.isSeparator()) {
    list.add("type", g_variant_new_string("separator"));
    return list.end();
  }
  list.add("label", g_variant_new_string(dbusMenuLabel(entry.title()).c_str()));
  list.add("enabled", g_variant_new_boolean(entry.isEnabled()));
  if (entry.showsState()) {
    list.add("toggle-type", g_variant_new_string("checkmark"));
    list.add("toggle-state",
             g_variant_new_int32(entry.state() == platform::ControlState::On ? 1 : 0));
  }
  if (entry.submenu()) list.add("children-display", g_variant_new_string("submenu"));
  // The shortcut is a list of chords, each a list of keys: the key equivalent "q" gives
  // [["Control", "q"]]. The strings are copied into the variant, so the borrowed pointers need not
  // last.
  if (!entry.keyEquivalent().empty()) {
    const char* keys[] = {"Control", entry.keyEquivalent().c_str()};
    GVariant* chord = g_variant_new_strv(keys, 2);
    list.add("shortcut", g_variant_new_array(G_VARIANT_TYPE("as"), &chord, 1));
  }
  return list.end();
}

GVariant* DBusMenu::layout(const Node& node, int depth,
                           const std::vector<std::string>& names) const {
  g_auto(GVariantBuilder) children = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  // A negative depth is passed down unchanged and so gives the whole tree; 0 gives the node
  // without children. With 1, the children are called with 0 and come without their own, even
  // where they have a submenu.
  if (depth != 0) {
    for (const Node& child : node.children) {
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1, names));
    }
  }
  // "@a{sv}" takes over the floating properties, and "av" ends and empties the children's builder,
  // which leaves its automatic cleanup nothing to free.
  return g_variant_new("(i@a{sv}av)", node.id, itemProperties(node, names), &children);
}

void DBusMenu::getLayout(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation) {
  gint32 parent;
  gint32 depth;
  g_autoptr(GVariant) names = nullptr;
  g_variant_get(arguments, "(ii@as)", &parent, &depth, &names);
  const Node* node = self.find(parent);
  if (node == nullptr) return unknownId(invocation, parent);
  g_dbus_method_invocation_return_value(
      invocation,
      g_variant_new("(u@(ia{sv}av))", self.revision_, self.layout(*node, depth, strings(names))));
}

void DBusMenu::getGroupProperties(DBusMenu& self, GVariant* arguments,
                                  GDBusMethodInvocation* invocation) {
  g_autoptr(GVariant) ids = nullptr;
  g_autoptr(GVariant) names = nullptr;
  g_variant_get(arguments, "(@ai@as)", &ids, &names);
  const std::vector<std::string> wanted = strings(names);
  g_auto(GVariantBuilder) found = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a(ia{sv})"));
  const auto add = [&](const Node& node) {
    g_variant_builder_add(&found, "(i@a{sv})", node.id, self.itemProperties(node, wanted));
  };
  // No ids asks for every item.
  if (g_variant_n_children(ids) == 0) {
    // byId_ holds the root too, so it is among the answers, and the map's order puts it first.
    for (const auto& [id, node] : self.byId_) add(*node);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, ids);
  gint32 id;
  while (g_variant_iter_next(&iter, "i", &id)) {
    // Unknown ids are left out without an error, and an id asked for twice is answered twice.
    if (const Node* node = self.find(id)) add(*node);
  }
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
}

void DBusMenu::getProperty(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation) {
  gint32 id;
  const char* property;
  g_variant_get(arguments, "(i&s)", &id, &property);
  const Node* node = self.find(id);
  if (node == nullptr) return unknownId(invocation, id);
  // Asking for this one property alone leaves the dictionary empty when the item does not have it,
  // as with "label" on a separator; the lookup then gives nullptr and the call an error.
  g_autoptr(GVariant) all = g_variant_ref_sink(self.itemProperties(*node, {property}));
  g_autoptr(GVariant) value = g_variant_lookup_value(all, property, nullptr);
  if (value == nullptr) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Menu item %d has no property %s", id, property);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void DBusMenu::event(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation) {
  gint32 id;
  const char* event;
  g_variant_get(arguments, "(i&s@vu)", &id, &event, nullptr, nullptr);
  const Node* node = self.find(id);
  if (node == nullptr) return unknownId(invocation, id);
  // Holds the item itself: its action may replace the menu or remove this object, and the node
  // would go with either.
  const std::shared_ptr<MenuItem> chosen = node->item;
  // Compared before the answer, which gives up the invocation whose arguments `event` points into.
  // Other events are answered and otherwise ignored.
  const bool clicked = std::string_view(event) == "clicked";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (clicked && chosen) chosen->performClick();
}

void DBusMenu::eventGroup(DBusMenu& self, GVariant* arguments, GDBusMethodInvocation* invocation) {
  g_autoptr(GVariant) events = nullptr;
  g_variant_get(arguments, "(@a(isvu))", &events);
  // All the ids are looked up before any action runs, since the first action may rebuild the menu
  // and make the nodes invalid. The shared pointers keep the later items alive until their turn,
  // in the order the events came.
  std::vector<std::shared_ptr<MenuItem>> chosen;
  g_auto(GVariantBuilder) errors = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("ai"));
  GVariantIter iter;
  g_variant_iter_init(&iter, events);
  gint32 id;
  const char* event;
  while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
    const Node* node = self.find(id);
    if (node == nullptr) {
      // An unknown id is reported back and does not stop the other events.
      g_variant_builder_add(&errors, "i", id);
    } else if (std::string_view(event) == "clicked" && node->item) {
      chosen.push_back(node->item);
    }
  }
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  for (const auto& entry : chosen) entry->performClick();
}

void DBusMenu::aboutToShow(DBusMenu&, GVariant*, GDBusMethodInvocation* invocation) {
  // The menu is always whole: nothing to fetch before it shows.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void DBusMenu::aboutToShowGroup(DBusMenu& self, GVariant* arguments,
                                GDBusMethodInvocation* invocation) {
  g_autoptr(GVariant) ids = nullptr;
  g_variant_get(arguments, "(@ai)", &ids);
  g_auto(GVariantBuilder) errors = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("ai"));
  GVariantIter iter;
  g_variant_iter_init(&iter, ids);
  gint32 id;
  while (g_variant_iter_next(&iter, "i", &id)) {
    if (self.find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
  }
  // The first list, of menus that need an update, is always empty, as in aboutToShow; the second
  // names the unknown ids.
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                g_variant_builder_end(&errors)));
}

std::span<const DBusMethod<DBusMenu>> DBusMenu::methods() {
  // Static, because the returned span only points at the table.
  static constexpr DBusMethod<DBusMenu> kMethods[] = {
      {"GetLayout", &DBusMenu::getLayout},
      {"GetGroupProperties", &DBusMenu::getGroupProperties},
      {"GetProperty", &DBusMenu::getProperty},
      {"Event", &DBusMenu::event},
      {"EventGroup", &DBusMenu::eventGroup},
      {"AboutToShow", &DBusMenu::aboutToShow},
      {"AboutToShowGroup", &DBusMenu::aboutToShowGroup},
  };
  return kMethods;
}

// The same for every menu: none of the readers looks at the object.
std::span<const DBusProperty<DBusMenu>> DBusMenu::properties() {
  static constexpr DBusProperty<DBusMenu> kProperties[] = {
      {"Version", [](const DBusMenu&) { return g_variant_new_uint32(3); }},
      {"TextDirection", [](const DBusMenu&) { return g_variant_new_string("ltr"); }},
      {"Status", [](const DBusMenu&) { return g_variant_new_string("normal"); }},
      {"IconThemePath", [](const DBusMenu&) { return g_variant_new_strv(nullptr, 0); }},
  };
  return kProperties;
}

}  // namespace pelmar::desktop
