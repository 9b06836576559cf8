/*
 * Runs message buses for tests and turns the GLib main loop. Both bus classes drain the loop
 * before they end their daemon, so callbacks already queued run while the bus is still up.
 * spinUntil drains before each check of its condition, so callbacks of the default context run on
 * the calling thread.
 */
#include "support/session_bus.h"

#include <csignal>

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

SessionBusForEveryone::SessionBusForEveryone() {
  const std::string config = folder_ / "bus.conf";
  writeFile(config, R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  platform::LaunchRequest request;
  request.executablePath = "/usr/bin/dbus-daemon";
  // --nofork keeps the daemon in the launched process, which the destructor signals and waits for;
  // --print-address=1 sends the address to the pipe read below.
  request.arguments = {"--config-file=" + config, "--nofork", "--print-address=1"};
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Pipe;
  request.standardError = platform::OutputMode::Discard;
  auto launched = launcher_.launch(request);
  if (!launched) return;
  daemon_ = *launched;
  std::string said;
  // The address line may arrive in pieces, so they are gathered up to the newline. A daemon that
  // exits early ends the wait, and without a full line the address stays empty.
  eventually([&] {
    if (auto more = daemon_->standardOutput()->readAvailable(1024)) said += *more;
    return said.find('\n') != std::string::npos || !daemon_->isRunning();
  });
  if (said.find('\n') != std::string::npos) address_ = said.substr(0, said.find('\n'));
}

SessionBusForEveryone::~SessionBusForEveryone() {
  drain();
  if (!daemon_) return;
  daemon_->sendSignal(SIGTERM);
  if (!daemon_->waitUntilExit(std::chrono::seconds(5))) {
    daemon_->sendSignal(SIGKILL);
    // Waits without a limit, since SIGKILL cannot be ignored.
    daemon_->waitUntilExit();
  }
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

// Gives a connection of its own rather than GLib's shared one, so the caller can close it without
// affecting others, and must release it. The bus flag makes GDBus say Hello and get a unique name.
// A failure shows only as nullptr.
GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace pelmar::testing
