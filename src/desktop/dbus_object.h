#pragma once

#include <gio/gio.h>

#include <functional>
#include <span>
#include <string_view>

namespace pelmar::desktop {

// The served interfaces, by name, as the XML files in dbus/ declare them (parsed once, kept
// for the life of the process); nullptr for any other name.
GDBusInterfaceInfo* servedInterface(const char* name);

// A method of an object the host serves. It gets the call's arguments, whose signature GDBus
// has checked against the interface, and answers the invocation exactly once.
template <class Object>
struct DBusMethod {
  const char* name;
  void (*call)(Object& object, GVariant* arguments, GDBusMethodInvocation* invocation);
};

// A readable property of an object the host serves: its value now, as a new (floating) value.
template <class Object>
struct DBusProperty {
  const char* name;
  GVariant* (*read)(const Object& object);
};

// Sends one of an object's signals. `arguments` is a tuple of the signal's signature, or
// nullptr for none; the sink takes it over, floating or not.
using SignalSink = std::function<void(const char* signal, GVariant* arguments)>;

// A sink that sends from `path` and `interface` on `connection`, or drops every signal when
// there is no connection (yet).
SignalSink signalsOf(GDBusConnection* connection, const char* path, const char* interface);

namespace detail {

template <class Entry>
const Entry* entryNamed(std::span<const Entry> table, std::string_view name) {
  for (const Entry& entry : table) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

template <class Object>
void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* arguments, GDBusMethodInvocation* invocation, gpointer object) {
  if (const auto* entry = entryNamed<DBusMethod<Object>>(Object::methods(), method)) {
    return entry->call(*static_cast<Object*>(object), arguments, invocation);
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "No method %s", method);
}

template <class Object>
GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char* property,
                GError** error, gpointer object) {
  if (const auto* entry = entryNamed<DBusProperty<Object>>(Object::properties(), property)) {
    return entry->read(*static_cast<const Object*>(object));
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

}  // namespace detail

// Serves `object` at `path` on `connection` as `interface` (a name servedInterface knows): calls
// go to the entry of Object::methods(), and property reads to the entry of Object::properties(),
// that bears their name. The registration's id (0 when it failed); `object` outlives it.
template <class Object>
guint serveObject(GDBusConnection* connection, const char* path, const char* interface,
                  Object& object) {
  static const GDBusInterfaceVTable table{
      &detail::onCall<Object>, &detail::onGet<Object>, nullptr, {}};
  return g_dbus_connection_register_object(connection, path, servedInterface(interface), &table,
                                           &object, nullptr, nullptr);
}

}  // namespace pelmar::desktop
