#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/core_supervisor.h"
#include "platform/notifications.h"

namespace pelmar::app {

inline constexpr const char* kCoreExitedSummary = "代理核心已退出";
// A core that keeps dying is told once a minute, not once a death.
inline constexpr std::chrono::seconds kCoreExitNoticeInterval{60};
// The longest body, in bytes: a notification is no log.
inline constexpr std::size_t kCoreExitNoticeBodyBytes = 240;

// What the notification says of an exit: the core's last line of output, cut short at a
// character's end when long; without one, how it ended.
std::string coreExitNoticeBody(const core::CoreExitInfo& exit);

// Tells the person by a desktop notification when the proxy core exits without being asked
// (the interface learns of it from the host's coreExited call; the person may not be looking
// at it). Observes `supervisor` while it lives. Main thread.
class CoreExitNotice {
 public:
  CoreExitNotice(core::CoreSupervisor& supervisor, platform::Notifications& notifications);
  ~CoreExitNotice();
  CoreExitNotice(const CoreExitNotice&) = delete;
  CoreExitNotice& operator=(const CoreExitNotice&) = delete;

 private:
  void coreExited(const core::CoreExitInfo& exit);

  core::CoreSupervisor& supervisor_;
  platform::Notifications& notifications_;
  int observer_;
  std::optional<std::chrono::steady_clock::time_point> lastShown_;
};

}  // namespace pelmar::app
