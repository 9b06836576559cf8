#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace pelmar::desktop {

// What the session offers a desktop application, read from its environment.
struct DesktopSession {
  std::optional<std::string> busAddress;      // the session bus
  std::optional<std::string> display;         // X11
  std::optional<std::string> waylandDisplay;  // Wayland

  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket is there; DISPLAY;
  // WAYLAND_DISPLAY. Unset or empty variables offer nothing.
  static DesktopSession fromEnvironment();
};

// The host's own connection to the session bus, shared by the services that need no name of
// their own on it (the appearance); closed when it goes, so its users must go first. Main
// thread.
class SessionBus {
 public:
  // Connects to the bus at `address` and says hello to it; blocks until the bus answers. A
  // "gio" error with GIO's message when it cannot.
  static platform::Result<std::unique_ptr<SessionBus>> connect(const std::string& address);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  GDBusConnection* connection() const { return connection_; }

  // Runs `handler` on the main thread once, when the bus goes away under the host (its daemon
  // ends with the session); not when the host itself lets the connection go.
  void onVanished(std::function<void()> handler);

 private:
  explicit SessionBus(GDBusConnection* connection) : connection_(connection) {}

  GDBusConnection* connection_;
  std::function<void()> vanished_;
  unsigned long closedHandler_ = 0;
};

}  // namespace pelmar::desktop
