#include "fakes/manual_clock_dispatch.h"

#include <vector>

namespace pelmar::testing {

ManualClockDispatch::ManualClockDispatch(platform::Dispatch& real)
    : real_(real), background_(real.makeSerialQueue()) {}

ManualClockDispatch::~ManualClockDispatch() {
  // The background thread goes first: a block it runs may still queue delayed work here.
  background_.reset();
}

void ManualClockDispatch::mainAsync(Block block) {
  real_.mainAsync(std::move(block));
}

void ManualClockDispatch::globalAsyncAfter(std::chrono::milliseconds delay, Block block) {
  std::lock_guard lock(mutex_);
  held_.emplace(now_ + std::max(delay, std::chrono::milliseconds(0)), std::move(block));
}

std::unique_ptr<platform::SerialQueue> ManualClockDispatch::makeSerialQueue() {
  return real_.makeSerialQueue();
}

void ManualClockDispatch::advance(std::chrono::milliseconds step) {
  std::vector<Block> due;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
    const auto end = held_.upper_bound(now_);
    for (auto it = held_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    held_.erase(held_.begin(), end);
  }
  // Handed over outside the lock: a block may queue delayed work of its own. One serial queue
  // keeps them in due order.
  for (Block& block : due) background_->async(std::move(block));
}

std::size_t ManualClockDispatch::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::chrono::milliseconds ManualClockDispatch::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

}  // namespace pelmar::testing
