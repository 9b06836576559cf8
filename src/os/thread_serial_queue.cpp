#include "os/thread_serial_queue.h"

namespace pelmar::platform::os {

ThreadSerialQueue::ThreadSerialQueue() : worker_([this] { work(); }) {}

ThreadSerialQueue::~ThreadSerialQueue() {
  std::deque<Block> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(blocks_);
  }
  wake_.notify_all();
  worker_.join();
  // `dropped` goes here, on the destroying thread, with whatever its blocks hold.
}

void ThreadSerialQueue::async(Block block) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    blocks_.push_back(std::move(block));
  }
  wake_.notify_one();
}

void ThreadSerialQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
    if (stopping_) return;
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    block();
    block = nullptr;  // what the block holds is let go before the next one starts
    lock.lock();
  }
}

}  // namespace pelmar::platform::os
