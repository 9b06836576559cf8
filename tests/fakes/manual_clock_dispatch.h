#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace pelmar::testing {

// A dispatch whose delayed work waits for the test's clock instead of real time. The main queue
// and the serial queues are those of the real dispatch it wraps (a stop still waits on a real
// process, on a thread of its own); a block given to globalAsyncAfter is held until advance()
// moves the clock to its due time, and then runs on this dispatch's background thread, in the
// order of the due times, as with the real one. The clock starts at zero. Every call may come
// from any thread.
class ManualClockDispatch final : public platform::Dispatch {
 public:
  explicit ManualClockDispatch(platform::Dispatch& real);
  // Drops the held blocks and the due ones that have not started; waits for the running one.
  ~ManualClockDispatch() override;
  ManualClockDispatch(const ManualClockDispatch&) = delete;
  ManualClockDispatch& operator=(const ManualClockDispatch&) = delete;

  void mainAsync(Block block) override;
  void globalAsyncAfter(std::chrono::milliseconds delay, Block block) override;
  std::unique_ptr<platform::SerialQueue> makeSerialQueue() override;

  // Moves the clock forward by `step` and hands every block due by then to the background
  // thread. Returns at once; the blocks run afterwards.
  void advance(std::chrono::milliseconds step);

  // Blocks that wait for the clock.
  std::size_t held() const;
  std::chrono::milliseconds now() const;

 private:
  platform::Dispatch& real_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::chrono::milliseconds now_{0};
  // Equal due times keep the order in which they were queued.
  std::multimap<std::chrono::milliseconds, Block> held_;
  // Last: destroyed first, so that no block runs while the fields above go away.
  std::unique_ptr<platform::SerialQueue> background_;
};

}  // namespace pelmar::testing
