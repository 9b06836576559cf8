/*
 * Turns unrequested core exits, reported through a supervisor observer, into rate-limited desktop
 * notifications whose body comes from the core's last output or its exit status.
 */
#include "app/core_exit_notice.h"

#include "platform/text.h"

namespace pelmar::app {

std::string coreExitNoticeBody(const core::CoreExitInfo& exit) {
  std::string_view line;
  // Goes from the newest line backwards, passing over lines that trim to nothing.
  for (auto it = exit.lastLines.rbegin(); it != exit.lastLines.rend() && line.empty(); ++it) {
    line = platform::trim(*it, platform::kWhitespace);
  }
  if (line.empty()) {
    if (exit.signal) return "被信号 " + std::to_string(*exit.signal) + " 终止";
    if (exit.code) return "退出码 " + std::to_string(*exit.code);
    return "";
  }
  if (line.size() <= kCoreExitNoticeBodyBytes) return std::string(line);
  // Lines are valid UTF-8: back over continuation bytes to a character's start.
  std::size_t cut = kCoreExitNoticeBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis adds three bytes past the limit: a character starting at byte 239 is dropped
  // whole, giving 242.
  return std::string(line.substr(0, cut)) + "…";
}

CoreExitNotice::CoreExitNotice(core::CoreSupervisor& supervisor,
                               platform::Notifications& notifications)
    : supervisor_(supervisor),
      notifications_(notifications),
      observer_(supervisor.addCoreObserver(
          {nullptr, [this](const core::CoreExitInfo& exit) { coreExited(exit); }})) {}

CoreExitNotice::~CoreExitNotice() {
  // The callback holds a bare `this`, so the supervisor must outlive this object.
  supervisor_.removeCoreObserver(observer_);
}

void CoreExitNotice::coreExited(const core::CoreExitInfo& exit) {
  if (exit.requested) return;
  const auto now = std::chrono::steady_clock::now();
  // A suppressed exit leaves lastShown_ alone: deaths at 0, 30 and 61 seconds show the first and
  // third.
  if (lastShown_ && now - *lastShown_ < kCoreExitNoticeInterval) return;
  lastShown_ = now;
  notifications_.notify(kCoreExitedSummary, coreExitNoticeBody(exit));
}

}  // namespace pelmar::app
