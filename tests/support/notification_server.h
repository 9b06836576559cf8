#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace pelmar::testing {

// A notification server as a desktop runs one: it owns org.freedesktop.Notifications on a
// connection of its own to the bus at `address` and keeps what every Notify carried. It answers
// on the test's main loop (spinUntil).
class NotificationServer {
 public:
  struct Shown {
    std::string application;
    std::string icon;
    std::string summary;
    std::string body;
  };

  explicit NotificationServer(const std::string& address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool owned = false;
  std::vector<Shown> shown;

 private:
  GDBusConnection* connection_;
  GDBusNodeInfo* info_;
  guint ownership_;
};

}  // namespace pelmar::testing
