/*
 * Sends each notification as one asynchronous D-Bus call on a connection it shares with its
 * creator. The notifier keeps its own reference to that connection, and the reply callback uses
 * nothing of the notifier, which may therefore be gone before the answer comes.
 */
#include "desktop/desktop_notifier.h"

#include <utility>

namespace pelmar::desktop {

namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// Leaves it to the server how long a notification shows; the -1 passed to the call itself is
// GDBus's default time limit for the reply.
constexpr gint32 kServersTimeout = -1;

}  // namespace

DesktopNotifier::DesktopNotifier(GDBusConnection* bus, std::string applicationName,
                                 std::string iconName)
    : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      applicationName_(std::move(applicationName)),
      iconName_(std::move(iconName)) {}

DesktopNotifier::~DesktopNotifier() {
  g_clear_object(&bus_);
}

void DesktopNotifier::notify(const std::string& summary, const std::string& body) {
  if (bus_ == nullptr) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop entry of the same name: the shell groups the notification with the application.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(iconName_.c_str()));
  // The 0 replaces no earlier notification, so each call shows a new one; the nullptr stands for
  // an empty list of actions.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", applicationName_.c_str(), 0u, iconName_.c_str(),
                    summary.c_str(), body.c_str(), nullptr, &hints, kServersTimeout);
  g_dbus_connection_call(
      bus_, kNotificationsName, kNotificationsPath, kNotificationsInterface, "Notify", arguments,
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // No server, or one that refused: the notification is simply not shown.
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
      },
      nullptr);
}

}  // namespace pelmar::desktop
