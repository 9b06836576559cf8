#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace pelmar::ui {

// When the interface comes back after its web process ended: at once the first time, then after
// growing delays, and at most kReloadsPerMinute times in any minute. Beyond that the window
// stops reloading and leaves it to the person, so that a web process that keeps dying does not
// take the machine's CPU with it; a crash a while later reloads again.
class CrashReloads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kReloadsPerMinute = 3;

  // The delay before the reload after a crash at `now`, or nothing when the window gives up.
  std::optional<std::chrono::milliseconds> afterCrash(Clock::time_point now);
  // The person asked for a reload: the crashes before it no longer count.
  void forget() { reloads_.clear(); }

 private:
  std::deque<Clock::time_point> reloads_;  // within the last minute
};

}  // namespace pelmar::ui
