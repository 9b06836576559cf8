/*
 * Exports an object with a Notify method on a bus connection and records each call in `shown`. The
 * constructor connects, registers the object and then asks for the name, which is granted later
 * through a callback that sets `owned`, so a test has to turn the main loop until then. Both
 * callbacks receive `this`, so the server must outlive their use.
 */
#include "support/notification_server.h"

#include "support/session_bus.h"

namespace pelmar::testing {

NotificationServer::NotificationServer(const std::string& address)
    : connection_(connectTo(address)) {
  static const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method></interface></node>";
  info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable table{
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* arguments,
         GDBusMethodInvocation* invocation, gpointer self) {
        auto& server = *static_cast<NotificationServer*>(self);
        const char* application;
        const char* icon;
        const char* summary;
        const char* body;
        // The & formats lend pointers into `arguments`, and push_back copies the text while the
        // message still lives. A null target skips its value: the replaced id, actions, hints and
        // timeout are not kept.
        g_variant_get(arguments, "(&su&s&s&s@as@a{sv}i)", &application, nullptr, &icon, &summary,
                      &body, nullptr, nullptr, nullptr);
        server.shown.push_back({application, icon, summary, body});
        // The id is the count after this entry, so the first Notify gets 1 and the second 2, and
        // never 0, which is no valid notification id.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u)", static_cast<guint32>(server.shown.size())));
      },
      nullptr,
      nullptr,
      {}};
  // Registered before the name is requested, so a client that sees the name owned finds the object
  // there.
  g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                    info_->interfaces[0], &table, this, nullptr, nullptr);
  ownership_ = g_bus_own_name_on_connection(
      connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<NotificationServer*>(self)->owned = true;
      },
      nullptr, this, nullptr);
}

NotificationServer::~NotificationServer() {
  g_bus_unown_name(ownership_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_dbus_node_info_unref(info_);
}

}  // namespace pelmar::testing
