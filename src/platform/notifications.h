#pragma once

#include <string>

namespace pelmar::platform {

// The desktop's notifications: a short message to the person, outside the window. Showing one
// may fail quietly (no notification server); nothing waits for it. Main thread only.
class Notifications {
 public:
  virtual ~Notifications() = default;

  // A new notification with the server's own time-out, in the application's name and icon.
  virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace pelmar::platform
