#include "desktop/session_bus_status_bar.h"

#include <gio/gio.h>
#include <unistd.h>

#include "desktop/dbus_menu.h"
#include "desktop/status_notifier_item.h"
#include "system/log.h"

namespace pelmar::desktop {

using platform::StatusItem;

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Asked again after 0.1, 0.2, 0.4, 0.8 and 1.6 s: a watcher still starting is ready by then.
constexpr unsigned kRegistrationTries = 6;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

void sayNoTrayHostYet() {
  // Said once for the whole host: every item waits alike.
  static bool said = false;
  if (said) return;
  said = true;
  PELMAR_LOG(Message,
             "pelmar: no tray host on the session bus (StatusNotifierWatcher) yet: the tray "
             "appears when one starts");
}

}  // namespace

// The life of one item on the bus: a connection of its own, made asynchronously, on which it
// serves its item and menu objects, owns its well-known name, and registers with every watcher
// that appears. Changes of the status item are published on the next idle turn of the main loop.
struct SessionBusStatusBar::Exported {
  Exported(SessionBusStatusBar& owner, std::shared_ptr<StatusItem> statusItem, std::string name)
      : bar(owner),
        item(std::move(statusItem)),
        busName(std::move(name)),
        cancellable(g_cancellable_new()),
        context(g_main_context_ref_thread_default()),
        notifier(*item, bar.options_, bar.activate_, kDBusMenuPath),
        menu(item->menu()) {
    item->setChangeHandler([this] { schedulePublish(); });
    g_dbus_connection_new_for_address(
        bar.busAddress_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), &Exported::onConnected, this);
  }

  ~Exported() {
    item->setChangeHandler(nullptr);
    idle.reset();
    retry.reset();
    // A connection still being made reports back cancelled and touches nothing of ours.
    g_cancellable_cancel(cancellable.get());
    if (!connection) return;
    if (watcherWatch != 0) g_bus_unwatch_name(watcherWatch);
    if (nameOwnership != 0) g_bus_unown_name(nameOwnership);
    if (itemObject != 0) g_dbus_connection_unregister_object(connection.get(), itemObject);
    if (menuObject != 0) g_dbus_connection_unregister_object(connection.get(), menuObject);
    // Closing drops the name on the bus, which is how trays learn that the item is gone.
    g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
  }

  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;

  static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    if (made != nullptr) return static_cast<Exported*>(data)->serve(made);
    // Cancelled: the item is gone and `data` with it. Otherwise there is no bus to serve on, and
    // the item lives in memory only.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      PELMAR_LOG(Warning, "pelmar: the tray item cannot reach the session bus: %s", error->message);
    }
  }

  void serve(GDBusConnection* made) {
    connection.reset(made);
    g_dbus_connection_set_exit_on_close(made, FALSE);
    itemObject = serveObject(made, kStatusNotifierItemPath, kStatusNotifierItemInterface, notifier);
    menuObject = serveObject(made, kDBusMenuPath, kDBusMenuInterface, menu);
    // The well-known name is for people and tools that look for items by name; watchers are
    // given the connection's unique name (see registerWithWatcher).
    nameOwnership =
        g_bus_own_name_on_connection(made, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     nullptr, nullptr, nullptr, nullptr);
    // Every new owner of the watcher's name (a desktop shell that restarted) is told of the
    // item again: "appeared" comes for each one.
    watcherWatch = g_bus_watch_name_on_connection(
        made, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer self) {
          auto& exported = *static_cast<Exported*>(self);
          exported.watcherPresent = true;
          exported.retry.reset();
          exported.registrationTries = 0;
          exported.registerWithWatcher();
        },
        [](GDBusConnection*, const char*, gpointer self) {
          auto& exported = *static_cast<Exported*>(self);
          exported.watcherPresent = false;
          exported.retry.reset();
          sayNoTrayHostYet();
        },
        this, nullptr);
  }

  void registerWithWatcher() {
    if (!watcherPresent) return;
    // The item registers under its connection's unique name, which names this connection from
    // the start and for its whole life. Under the well-known name, GNOME's AppIndicator
    // extension follows the name's owner, and when the owner's first report arrives after it
    // has read the item's properties it forgets them and drops the item (about half the time).
    ++registrationTries;
    g_dbus_connection_call(
        connection.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(connection.get())), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer self) {
          g_autoptr(GError) error = nullptr;
          g_autoptr(GVariant) reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Cancelled: the item is gone and `self` with it.
          if (reply != nullptr || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          static_cast<Exported*>(self)->registrationFailed(error);
        },
        this);
  }

  // A watcher that has just taken its name may not serve its object yet (Debian's
  // status-notifier-watcher takes the name first): it is asked again a little later, a few
  // times. Any other refusal is final: such a watcher will not list the item whatever it is
  // told, and a new watcher is asked anew.
  void registrationFailed(const GError* error) {
    const bool notServedYet =
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    if (!notServedYet || !watcherPresent || registrationTries >= kRegistrationTries) return;
    retry.reset(g_timeout_source_new(50u << registrationTries));
    g_source_set_callback(
        retry.get(),
        [](gpointer self) {
          auto& exported = *static_cast<Exported*>(self);
          exported.retry.reset();
          exported.registerWithWatcher();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry.get(), context.get());
  }

  // Changes come in bursts (a new image, title and parts for one speed update): they are
  // published together once the burst is over.
  void schedulePublish() {
    if (idle) return;
    idle.reset(g_idle_source_new());
    g_source_set_callback(
        idle.get(),
        [](gpointer self) {
          static_cast<Exported*>(self)->publish();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle.get(), context.get());
  }

  void publish() {
    // A change made from here on is published on the next turn.
    idle.reset();
    notifier.publish(
        signalsOf(connection.get(), kStatusNotifierItemPath, kStatusNotifierItemInterface));
    menu.publish(item->menu(), signalsOf(connection.get(), kDBusMenuPath, kDBusMenuInterface));
  }

  SessionBusStatusBar& bar;
  std::shared_ptr<StatusItem> item;
  std::string busName;
  ObjectRef<GCancellable> cancellable;
  std::unique_ptr<GMainContext, ContextUnref> context;
  ObjectRef<GDBusConnection> connection;
  guint itemObject = 0;
  guint menuObject = 0;
  guint nameOwnership = 0;
  guint watcherWatch = 0;
  bool watcherPresent = false;
  unsigned registrationTries = 0;
  std::unique_ptr<GSource, SourceDestroy> idle;
  std::unique_ptr<GSource, SourceDestroy> retry;
  StatusNotifierItem notifier;
  DBusMenu menu;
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
