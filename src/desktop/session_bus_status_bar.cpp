#include "desktop/session_bus_status_bar.h"

#include <gio/gio.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

namespace pelmar::desktop {

using platform::MenuItem;
using platform::StatusItem;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)xml";

// The interfaces, parsed once; they are constant for the life of the process.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// What an item shows, as last published: what its properties answer, and what a change is
// compared with.
struct Shown {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
  std::string title;
  // The speeds (else the button's title): the tool tip's text and the label, in either style.
  std::string speeds;
};

// A menu as published: every item with the id it has until the next menu.
struct Node {
  int id = 0;
  std::shared_ptr<MenuItem> item;  // nullptr for the root
  std::vector<Node> children;
};

}  // namespace

std::vector<unsigned char> straightArgbBytes(const platform::PixelView& pixels) {
  std::vector<unsigned char> out;
  if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0) return out;
  out.reserve(static_cast<std::size_t>(pixels.width) * pixels.height * 4);
  for (int row = 0; row < pixels.height; ++row) {
    const unsigned char* line = pixels.data + static_cast<std::ptrdiff_t>(row) * pixels.stride;
    for (int x = 0; x < pixels.width; ++x) {
      std::uint32_t word;
      std::memcpy(&word, line + static_cast<std::ptrdiff_t>(x) * 4, 4);
      const unsigned alpha = word >> 24;
      const auto straight = [alpha](unsigned channel) -> unsigned char {
        if (alpha == 0) return 0;
        return static_cast<unsigned char>(std::min(255u, (channel * 255 + alpha / 2) / alpha));
      };
      out.push_back(static_cast<unsigned char>(alpha));
      out.push_back(straight((word >> 16) & 0xFF));
      out.push_back(straight((word >> 8) & 0xFF));
      out.push_back(straight(word & 0xFF));
    }
  }
  return out;
}

std::string dbusMenuLabel(const std::string& title) {
  std::string label;
  label.reserve(title.size());
  for (char c : title) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

struct SessionBusStatusBar::Exported {
  Exported(SessionBusStatusBar& owner, std::shared_ptr<StatusItem> statusItem, std::string name)
      : bar(owner), item(std::move(statusItem)), busName(std::move(name)) {
    cancellable = g_cancellable_new();
    context = g_main_context_ref_thread_default();
    shown = snapshot();
    rebuildMenu();
    item->setChangeHandler([this] { schedulePublish(); });
    g_dbus_connection_new_for_address(
        bar.busAddress_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &Exported::onConnected, this);
  }

  ~Exported() {
    item->setChangeHandler(nullptr);
    if (idle != nullptr) {
      g_source_destroy(idle);
      g_source_unref(idle);
    }
    // A connection still being made reports back cancelled and touches nothing of ours.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (connection != nullptr) {
      if (watcherWatch != 0) g_bus_unwatch_name(watcherWatch);
      if (nameOwnership != 0) g_bus_unown_name(nameOwnership);
      if (itemObject != 0) g_dbus_connection_unregister_object(connection, itemObject);
      if (menuObject != 0) g_dbus_connection_unregister_object(connection, menuObject);
      // Closing drops the name on the bus, which is how trays learn that the item is gone.
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_unref(context);
  }

  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;

  static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    if (made == nullptr) {
      // Cancelled: the item is gone and `data` with it. Otherwise there is no bus to serve on,
      // and the item lives in memory only.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        std::fprintf(stderr, "pelmar: the tray item cannot reach the session bus: %s\n",
                     error->message);
      }
      g_error_free(error);
      return;
    }
    static_cast<Exported*>(data)->serve(made);
  }

  void serve(GDBusConnection* made) {
    connection = made;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    static const GDBusInterfaceVTable itemTable{
        &Exported::onItemCall, &Exported::onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable{
        &Exported::onMenuCall, &Exported::onMenuProperty, nullptr, {}};
    itemObject = g_dbus_connection_register_object(
        connection, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
        &itemTable, this, nullptr, nullptr);
    menuObject = g_dbus_connection_register_object(
        connection, kMenuPath, g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
        &menuTable, this, nullptr, nullptr);
    nameOwnership = g_bus_own_name_on_connection(
        connection, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<Exported*>(self)->nameOwned = true;
          static_cast<Exported*>(self)->registerWithWatcher();
        },
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<Exported*>(self)->nameOwned = false;
        },
        this, nullptr);
    // Every new owner of the watcher's name (a desktop shell that restarted) is told of the
    // item again: "appeared" comes for each one.
    watcherWatch = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer self) {
          static_cast<Exported*>(self)->watcherPresent = true;
          static_cast<Exported*>(self)->registerWithWatcher();
        },
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<Exported*>(self)->watcherPresent = false;
          // Said once for the whole host: every item waits alike.
          static bool said = false;
          if (!said) {
            said = true;
            std::fprintf(stderr,
                         "pelmar: no tray host on the session bus (StatusNotifierWatcher) yet: "
                         "the tray appears when one starts\n");
          }
        },
        this, nullptr);
  }

  void registerWithWatcher() {
    if (!nameOwned || !watcherPresent) return;
    // The answer is of no use: a watcher that refuses will not list the item whatever it is
    // told, and a new watcher is asked anew.
    g_dbus_connection_call(
        connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) g_error_free(error);
        },
        nullptr);
  }

  // Changes come in bursts (a new image, title and parts for one speed update): they are
  // published together once the burst is over.
  void schedulePublish() {
    if (idle != nullptr) return;
    idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer self) {
          static_cast<Exported*>(self)->publish();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context);
  }

  void publish() {
    g_source_unref(idle);
    idle = nullptr;
    Shown next = snapshot();
    const bool newIcon =
        next.width != shown.width || next.height != shown.height || next.argb != shown.argb;
    const bool newTitle = next.title != shown.title;
    const bool newLabel = next.speeds != shown.speeds;
    const bool newToolTip = newTitle || newLabel;
    shown = std::move(next);
    const bool newMenu = item->menu() != menu;
    if (newMenu) rebuildMenu();
    if (connection == nullptr) return;
    if (newIcon) emit(kItemPath, kItemInterface, "NewIcon", nullptr);
    if (newTitle) emit(kItemPath, kItemInterface, "NewTitle", nullptr);
    if (newToolTip) emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
    if (newLabel) {
      emit(kItemPath, kItemInterface, "XAyatanaNewLabel",
           g_variant_new("(ss)", shown.speeds.c_str(), ""));
    }
    if (newMenu) {
      emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
    }
  }

  void emit(const char* path, const char* interface, const char* signal, GVariant* arguments) {
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, arguments, nullptr);
  }

  Shown snapshot() const {
    Shown next;
    platform::StatusBarButton* button = item->button();
    if (button == nullptr) return next;
    const bool plain = bar.options_.iconStyle == TrayIconStyle::IconWithLabel;
    const std::shared_ptr<platform::Image>& image =
        plain && button->plainIcon() ? button->plainIcon() : button->image();
    if (image) {
      const platform::PixelView pixels = image->pixels();
      next.argb = straightArgbBytes(pixels);
      if (!next.argb.empty()) {
        next.width = pixels.width;
        next.height = pixels.height;
      }
    }
    next.title = button->toolTip().empty() ? bar.options_.title : button->toolTip();
    // The speeds go out as the tool tip and the label in either style: hosts that square every
    // image (GNOME's, Plasma) shrink the drawn speeds past reading, and the label stays readable.
    next.speeds = button->imageText().empty() ? button->title() : button->imageText();
    return next;
  }

  // ----- the item

  static void onItemCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // The menu is the item (ItemIsMenu): a click opens it, and the tray does the rest.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onItemProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* name, GError** error, gpointer data) {
    const auto& self = *static_cast<Exported*>(data);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self.bar.options_.id.c_str());
    if (property == "Title") return g_variant_new_string(self.shown.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName" || property == "IconThemePath" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (property == "IconPixmap") return self.pixmaps();
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", self.pixmaps(), self.shown.title.c_str(),
                           self.shown.speeds.c_str());
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    if (property == "XAyatanaLabel") return g_variant_new_string(self.shown.speeds.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!shown.argb.empty()) {
      g_variant_builder_add(
          &builder, "(ii@ay)", shown.width, shown.height,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, shown.argb.data(), shown.argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
  }

  // ----- the menu

  void rebuildMenu() {
    menu = item->menu();
    root = Node{};
    byId.clear();
    if (menu) addChildren(root, *menu);
    byId[0] = &root;
    ++revision;
  }

  void addChildren(Node& parent, const platform::Menu& from) {
    parent.children.reserve(from.items().size());
    for (const auto& entry : from.items()) {
      if (!entry) continue;
      Node& node = parent.children.emplace_back();
      node.id = nextId++;
      node.item = entry;
      if (entry->submenu()) addChildren(node, *entry->submenu());
    }
    for (Node& node : parent.children) byId[node.id] = &node;
  }

  static bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  }

  GVariant* properties(const Node& node, const std::vector<std::string>& names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    const auto add = [&](const char* name, GVariant* value) {
      if (wanted(names, name)) {
        g_variant_builder_add(&builder, "{sv}", name, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (!node.item) {
      add("children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&builder);
    }
    const MenuItem& entry = *node.item;
    if (entry.isSeparator()) {
      add("type", g_variant_new_string("separator"));
      return g_variant_builder_end(&builder);
    }
    add("label", g_variant_new_string(dbusMenuLabel(entry.title()).c_str()));
    add("enabled", g_variant_new_boolean(entry.isEnabled()));
    if (entry.showsState()) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(entry.state() == platform::ControlState::On ? 1 : 0));
    }
    if (entry.submenu()) add("children-display", g_variant_new_string("submenu"));
    if (!entry.keyEquivalent().empty()) {
      const char* keys[] = {"Control", entry.keyEquivalent().c_str()};
      GVariant* chord = g_variant_new_strv(keys, 2);
      add("shortcut", g_variant_new_array(G_VARIANT_TYPE("as"), &chord, 1));
    }
    return g_variant_builder_end(&builder);
  }

  GVariant* layout(const Node& node, int depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (const Node& child : node.children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", node.id, properties(node, names), &children);
  }

  const Node* find(int id) const {
    const auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  }

  static std::vector<std::string> strings(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* name;
    while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
    return out;
  }

  static void unknownId(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item has the id %d", id);
  }

  static void onMenuCall(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* arguments, GDBusMethodInvocation* invocation,
                         gpointer data) {
    auto& self = *static_cast<Exported*>(data);
    const std::string name = method;
    if (name == "GetLayout") {
      gint32 parent;
      gint32 depth;
      GVariant* names;
      g_variant_get(arguments, "(ii@as)", &parent, &depth, &names);
      const std::vector<std::string> wantedNames = strings(names);
      g_variant_unref(names);
      const Node* node = self.find(parent);
      if (node == nullptr) return unknownId(invocation, parent);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", self.revision, self.layout(*node, depth, wantedNames)));
      return;
    }
    if (name == "GetGroupProperties") {
      GVariant* ids;
      GVariant* names;
      g_variant_get(arguments, "(@ai@as)", &ids, &names);
      const std::vector<std::string> wantedNames = strings(names);
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
      const auto add = [&](const Node& node) {
        g_variant_builder_add(&builder, "(i@a{sv})", node.id, self.properties(node, wantedNames));
      };
      if (g_variant_n_children(ids) == 0) {
        for (const auto& [id, node] : self.byId) add(*node);
      }
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id;
      while (g_variant_iter_next(&iter, "i", &id)) {
        if (const Node* node = self.find(id)) add(*node);
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
      return;
    }
    if (name == "GetProperty") {
      gint32 id;
      const char* property;
      g_variant_get(arguments, "(i&s)", &id, &property);
      const Node* node = self.find(id);
      if (node == nullptr) return unknownId(invocation, id);
      GVariant* all = g_variant_ref_sink(self.properties(*node, {property}));
      GVariant* value = g_variant_lookup_value(all, property, nullptr);
      g_variant_unref(all);
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "Menu item %d has no property %s", id, property);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
      return;
    }
    if (name == "Event") {
      gint32 id;
      const char* event;
      g_variant_get(arguments, "(i&s@vu)", &id, &event, nullptr, nullptr);
      const Node* node = self.find(id);
      if (node == nullptr) return unknownId(invocation, id);
      const std::shared_ptr<MenuItem> chosen = node->item;
      const bool clicked = std::string_view(event) == "clicked";
      // Answered first: the click may remove the status item, and this object with it.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked && chosen) chosen->performClick();
      return;
    }
    if (name == "EventGroup") {
      GVariant* events;
      g_variant_get(arguments, "(@a(isvu))", &events);
      std::vector<std::shared_ptr<MenuItem>> chosen;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      g_variant_iter_init(&iter, events);
      gint32 id;
      const char* event;
      while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
        const Node* node = self.find(id);
        if (node == nullptr) {
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event) == "clicked" && node->item) {
          chosen.push_back(node->item);
        }
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& entry : chosen) entry->performClick();
      return;
    }
    if (name == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    if (name == "AboutToShowGroup") {
      GVariant* ids;
      g_variant_get(arguments, "(@ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      gint32 id;
      while (g_variant_iter_next(&iter, "i", &id)) {
        if (self.find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_builder_end(&errors)));
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s", method);
  }

  static GVariant* onMenuProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* name, GError** error, gpointer) {
    const std::string property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  SessionBusStatusBar& bar;
  std::shared_ptr<StatusItem> item;
  std::string busName;
  GCancellable* cancellable = nullptr;
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  guint itemObject = 0;
  guint menuObject = 0;
  guint nameOwnership = 0;
  guint watcherWatch = 0;
  bool nameOwned = false;
  bool watcherPresent = false;
  GSource* idle = nullptr;

  Shown shown;
  std::shared_ptr<platform::Menu> menu;
  Node root;
  std::map<int, const Node*> byId;
  int nextId = 1;
  std::uint32_t revision = 0;
};

SessionBusStatusBar::SessionBusStatusBar(std::string busAddress,
                                         const AppearanceSetting& appearance,
                                         SessionBusStatusBarOptions options)
    : busAddress_(std::move(busAddress)), appearance_(appearance), options_(std::move(options)) {}

SessionBusStatusBar::~SessionBusStatusBar() = default;

std::shared_ptr<StatusItem> SessionBusStatusBar::statusItemWithLength(double length) {
  auto item = std::make_shared<StatusItem>(*this, length);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                           std::to_string(nextNumber_++);
  exported_.push_back(std::make_unique<Exported>(*this, item, name));
  return item;
}

void SessionBusStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  std::erase_if(exported_, [&](const auto& exported) { return exported->item == item; });
}

std::vector<std::shared_ptr<StatusItem>> SessionBusStatusBar::statusItems() const {
  std::vector<std::shared_ptr<StatusItem>> items;
  items.reserve(exported_.size());
  for (const auto& exported : exported_) items.push_back(exported->item);
  return items;
}

std::string SessionBusStatusBar::busNameOf(const std::shared_ptr<StatusItem>& item) const {
  for (const auto& exported : exported_) {
    if (exported->item == item) return exported->busName;
  }
  return "";
}

}  // namespace pelmar::desktop
