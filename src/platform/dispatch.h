#pragma once

#include <chrono>
#include <functional>

namespace pelmar::platform {

// Work queues: the main queue, served by the main thread's run loop, and a global background
// queue for delayed work.
class Dispatch {
 public:
  using Block = std::function<void()>;

  virtual ~Dispatch() = default;

  // Queues `block` to run later on the main thread, never at once. Callable from any thread.
  virtual void mainAsync(Block block) = 0;

  // Runs `block` once on a background thread, no earlier than `delay` from now.
  virtual void globalAsyncAfter(std::chrono::milliseconds delay, Block block) = 0;
};

}  // namespace pelmar::platform
