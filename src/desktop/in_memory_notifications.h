#pragma once

#include <string>
#include <vector>

#include "platform/notifications.h"

namespace pelmar::desktop {

// The headless host's notifications, and a desktop's without a session bus: kept in memory,
// where nobody sees them.
class InMemoryNotifications final : public platform::Notifications {
 public:
  struct Shown {
    std::string summary;
    std::string body;
  };

  void notify(const std::string& summary, const std::string& body) override {
    shown.push_back({summary, body});
  }

  std::vector<Shown> shown;
};

}  // namespace pelmar::desktop
