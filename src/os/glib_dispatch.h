#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"

namespace pelmar::platform::os {

// The main queue is the default GLib main context, served by whoever iterates it on the main
// thread; the background queue is one worker thread that runs delayed blocks in deadline order.
class GLibDispatch final : public Dispatch {
 public:
  GLibDispatch();
  // Stops the worker; blocks that have not run yet are dropped.
  ~GLibDispatch() override;

  void mainAsync(Block block) override;
  void globalAsyncAfter(std::chrono::milliseconds delay, Block block) override;
  std::unique_ptr<SerialQueue> makeSerialQueue() override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Block> delayed_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace pelmar::platform::os
