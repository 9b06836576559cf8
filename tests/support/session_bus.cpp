#include "support/session_bus.h"

#include "support/test_support.h"

namespace pelmar::testing {

PrivateSessionBus::PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
  g_test_dbus_up(bus_);
  address_ = g_test_dbus_get_bus_address(bus_);
}

PrivateSessionBus::~PrivateSessionBus() {
  drain();
  g_test_dbus_down(bus_);
  g_object_unref(bus_);
}

void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool spinUntil(const std::function<bool()>& condition) {
  return eventually([&] {
    drain();
    return condition();
  });
}

GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace pelmar::testing
