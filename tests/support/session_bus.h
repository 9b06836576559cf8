#pragma once

// A private D-Bus for a test, and the desktop's side of it: a StatusNotifierWatcher and a tray
// host that reads items and calls their menus. Everything here answers on the test's thread,
// so calls to a bar in the same process are asynchronous while the main loop spins.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/posix_process.h"
#include "support/test_support.h"

namespace pelmar::testing {

// A dbus-daemon of the test's own (GTestDBus); DBUS_SESSION_BUS_ADDRESS names it while it runs,
// so programs the test starts find it as their session bus.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  GTestDBus* bus_;
  std::string address_;
};

// A dbus-daemon of the test's own that every user may connect to (GTestDBus's lets in only the
// test's own user): the session bus of a program that the test runs as another user. Its
// address is named nowhere in the test's environment.
class SessionBusForEveryone {
 public:
  SessionBusForEveryone();
  ~SessionBusForEveryone();
  SessionBusForEveryone(const SessionBusForEveryone&) = delete;
  SessionBusForEveryone& operator=(const SessionBusForEveryone&) = delete;
  // Empty when dbus-daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir folder_;
  platform::os::PosixProcessLauncher launcher_;
  std::shared_ptr<platform::Process> daemon_;
  std::string address_;
};

// Runs what the main loop has ready, without waiting.
void drain();
// Spins the main loop until `condition` holds; false after ten seconds.
bool spinUntil(const std::function<bool()>& condition);
// A new connection to the bus at `address`.
GDBusConnection* connectTo(const std::string& address);

// A StatusNotifierWatcher as a desktop shell runs it: it owns the watcher's name on a
// connection of its own and records every item that registers. A late one owns the name before
// it serves its object, as Debian's status-notifier-watcher does, and serves it once serve() is
// called: until then it counts the registrations it cannot answer.
class FakeWatcher {
 public:
  enum class Start { Ready, Late };

  explicit FakeWatcher(const std::string& address, Start start = Start::Ready)
      : connection_(connectTo(address)) {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Filters run on GDBus's own thread.
    filter_ = g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
          const char* member = g_dbus_message_get_member(message);
          if (incoming && member != nullptr &&
              std::string(member) == "RegisterStatusNotifierItem" &&
              !static_cast<FakeWatcher*>(self)->served_) {
            ++static_cast<FakeWatcher*>(self)->unanswered;
          }
          return message;
        },
        this, nullptr);
    ownership_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<FakeWatcher*>(self)->owned = true;
        },
        nullptr, this, nullptr);
    if (start == Start::Ready) serve();
  }
  ~FakeWatcher() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_bus_unown_name(ownership_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  }

  void serve() {
    static const GDBusInterfaceVTable table{
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* arguments, GDBusMethodInvocation* invocation, gpointer self) {
          const char* service;
          g_variant_get(arguments, "(&s)", &service);
          static_cast<FakeWatcher*>(self)->registered.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                      &table, this, nullptr, nullptr);
    served_ = true;
  }

  bool owned = false;
  std::vector<std::string> registered;
  std::atomic<int> unanswered{0};

 private:
  GDBusConnection* connection_;
  GDBusNodeInfo* info_;
  guint ownership_;
  guint filter_;
  std::atomic<bool> served_{false};
};

// What a tray host does (GNOME's extension, Plasma, waybar): reads the item's properties, calls its
// menu, and hears its signals.
class TrayHost {
 public:
  explicit TrayHost(const std::string& address) : connection_(connectTo(address)) {
    g_dbus_connection_signal_subscribe(
        connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char* interface, const char* signal,
           GVariant* arguments, gpointer self) {
          auto& host = *static_cast<TrayHost*>(self);
          const std::string from = interface;
          if (from != "org.kde.StatusNotifierItem" && from != "com.canonical.dbusmenu") return;
          host.signals.emplace_back(signal);
          if (std::string(signal) == "LayoutUpdated") {
            g_variant_get(arguments, "(ui)", &host.lastRevision, nullptr);
          }
        },
        this, nullptr);
    // The match rule goes to the bus on its own: a reply that comes after it means the bus has
    // it, and no signal sent from now on passes this tray host by.
    GVariant* id = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
  }
  ~TrayHost() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // The call's reply, or nullptr with `error` set; asynchronous, with the main loop spinning.
  GVariant* call(const std::string& name, const char* path, const char* interface,
                 const char* method, GVariant* arguments) {
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        connection_, name.c_str(), path, interface, method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& out = *static_cast<Pending*>(data);
          GError* failure = nullptr;
          out.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
          if (failure != nullptr) {
            out.error = failure->message;
            g_error_free(failure);
          }
          out.done = true;
        },
        &pending);
    if (!spinUntil([&] { return pending.done; })) pending.error = "no reply";
    error = pending.error;
    return pending.reply;
  }

  GVariant* property(const std::string& name, const char* path, const char* interface,
                     const char* property) {
    GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property));
    if (reply == nullptr) return nullptr;
    GVariant* value;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // The unique name of the connection that owns `name`, or "<error>".
  std::string nameOwner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", name.c_str()));
    if (reply == nullptr) return "<" + error + ">";
    const char* owner;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
  }

  std::string stringProperty(const std::string& name, const char* property) {
    GVariant* value =
        this->property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", property);
    if (value == nullptr) return "<" + error + ">";
    std::string out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
  }

  // Signals the bar sent up to now: settled by a round trip to it, which its signals precede.
  std::vector<std::string> settledSignals(const std::string& name) {
    drain();
    GVariant* reply =
        call(name, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
    if (reply != nullptr) g_variant_unref(reply);
    drain();
    return signals;
  }

  std::vector<std::string> signals;
  std::uint32_t lastRevision = 0;
  std::string error;

 private:
  GDBusConnection* connection_;
};

}  // namespace pelmar::testing
