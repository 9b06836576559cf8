#include "desktop/dbus_object.h"

#include "pelmar/dbus_interfaces.h"

namespace pelmar::desktop {

GDBusInterfaceInfo* servedInterface(const char* name) {
  // Each file declares its interface alone; a file that did not parse is a build fault, and
  // serving then fails with no interface rather than with a crash.
  static GDBusNodeInfo* const files[] = {
      g_dbus_node_info_new_for_xml(kStatusNotifierItemXml, nullptr),
      g_dbus_node_info_new_for_xml(kDBusMenuXml, nullptr),
  };
  for (GDBusNodeInfo* file : files) {
    if (file == nullptr) continue;
    if (GDBusInterfaceInfo* found = g_dbus_node_info_lookup_interface(file, name)) return found;
  }
  return nullptr;
}

SignalSink signalsOf(GDBusConnection* connection, const char* path, const char* interface) {
  return [connection, path, interface](const char* signal, GVariant* arguments) {
    g_autoptr(GVariant) owned = arguments != nullptr ? g_variant_ref_sink(arguments) : nullptr;
    if (connection == nullptr) return;
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, owned, nullptr);
  };
}

}  // namespace pelmar::desktop
