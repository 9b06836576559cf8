/*
 * Keeps the times of the reloads it granted during the last minute and takes the next delay from
 * their number.
 */
#include "ui/crash_reloads.h"

#include <array>

namespace pelmar::ui {

std::optional<std::chrono::milliseconds> CrashReloads::afterCrash(Clock::time_point now) {
  using std::chrono::milliseconds;
  constexpr std::array<milliseconds, kReloadsPerMinute> kDelays{milliseconds(0), milliseconds(1000),
                                                                milliseconds(4000)};
  while (!reloads_.empty() && now - reloads_.front() >= std::chrono::minutes(1)) {
    reloads_.pop_front();
  }
  if (reloads_.size() >= kDelays.size()) return std::nullopt;
  // Crashes at 0, 10 and 20 s give 0, 1000 and 4000 ms. One at 30 s gets nothing and is not
  // recorded; at 60 s the first has expired, so the delay is 4000 ms again.
  const milliseconds delay = kDelays[reloads_.size()];
  reloads_.push_back(now);
  return delay;
}

}  // namespace pelmar::ui
