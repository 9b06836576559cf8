#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"

namespace pelmar::platform::os {

// A serial queue served by one thread of its own, started with the queue.
class ThreadSerialQueue final : public SerialQueue {
 public:
  ThreadSerialQueue();
  // Drops the blocks that have not started and waits for the running one.
  ~ThreadSerialQueue() override;
  ThreadSerialQueue(const ThreadSerialQueue&) = delete;
  ThreadSerialQueue& operator=(const ThreadSerialQueue&) = delete;

  void async(Block block) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Block> blocks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace pelmar::platform::os
