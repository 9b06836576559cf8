#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace pelmar::platform {

// Runs blocks one at a time, in the order they were queued, on a thread of its own: a block
// may wait (for a process to exit, for an administrator prompt) without holding the main thread.
// Destroying the queue drops the blocks that have not started and waits for the running one.
class SerialQueue {
 public:
  using Block = std::function<void()>;

  virtual ~SerialQueue() = default;

  // Queues `block` behind every block queued before it. Callable from any thread.
  virtual void async(Block block) = 0;
};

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

  // A new serial queue, owned by the caller.
  virtual std::unique_ptr<SerialQueue> makeSerialQueue() = 0;
};

}  // namespace pelmar::platform
