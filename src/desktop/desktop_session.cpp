/*
 * Finds the session's bus and displays from the environment, and holds a private connection to a
 * bus. The environment yields only an address; connecting is a separate, blocking step that can
 * fail. The connection is watched for its end only once a handler has been set.
 */
#include "desktop/desktop_session.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace pelmar::desktop {

DesktopSession DesktopSession::fromEnvironment() {
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  DesktopSession session;
  session.busAddress = variable("DBUS_SESSION_BUS_ADDRESS");
  if (!session.busAddress) {
    // The bus of a systemd user session; GLib would otherwise try to start a bus of its own.
    if (auto runtime = variable("XDG_RUNTIME_DIR")) {
      // With an error code, a path that is missing or cannot be read counts as no socket instead
      // of throwing.
      std::error_code ec;
      const std::string socket = *runtime + "/bus";
      if (std::filesystem::is_socket(socket, ec)) session.busAddress = "unix:path=" + socket;
    }
  }
  session.display = variable("DISPLAY");
  session.waylandDisplay = variable("WAYLAND_DISPLAY");
  return session;
}

platform::Result<std::unique_ptr<SessionBus>> SessionBus::connect(const std::string& address) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    return std::unexpected(platform::Error{"gio", error->code, error->message,
                                           "g_dbus_connection_new_for_address_sync"});
  }
  return std::unique_ptr<SessionBus>(new SessionBus(connection));
}

void SessionBus::onVanished(std::function<void()> handler) {
  vanished_ = std::move(handler);
  // The signal is connected once; a later call only replaces the handler.
  if (closedHandler_ != 0) return;
  closedHandler_ = g_signal_connect(
      connection_, "closed",
      G_CALLBACK(+[](GDBusConnection*, gboolean remotePeerVanished, GError*, gpointer self) {
        auto* bus = static_cast<SessionBus*>(self);
        // Emptying vanished_ before the call makes the handler run once. A close from this side
        // comes with remotePeerVanished false and runs nothing.
        if (remotePeerVanished && bus->vanished_) std::exchange(bus->vanished_, nullptr)();
      }),
      this);
}

SessionBus::~SessionBus() {
  // Disconnected before closing, so that the close cannot call into an object being destroyed.
  if (closedHandler_ != 0) g_signal_handler_disconnect(connection_, closedHandler_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_clear_object(&connection_);
}

}  // namespace pelmar::desktop
