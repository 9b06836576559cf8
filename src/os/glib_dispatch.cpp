#include "os/glib_dispatch.h"

#include <glib.h>

#include <deque>
#include <mutex>

#include "os/thread_serial_queue.h"

namespace pelmar::platform::os {

GLibDispatch::GLibDispatch() {
  // GLib makes the default context, and the wake-up descriptor that posting writes to, on first
  // use. Made here, before the worker starts, its creation is ordered before every post from
  // the worker in a way that ThreadSanitizer can see.
  g_main_context_default();
  worker_ = std::thread([this] { work(); });
}

GLibDispatch::~GLibDispatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

namespace {

// Blocks for the main thread, in the order they were posted. The hand-off goes
// through this mutex rather than through the source's data pointer: GLib orders
// its own queue with a lock that ThreadSanitizer cannot see, and would
// otherwise report every block as a race. Never destroyed, like the idle
// sources that still wait at exit.
struct MainQueue {
  std::mutex mutex;
  std::deque<Dispatch::Block> blocks;
};

MainQueue& mainQueue() {
  static auto* queue = new MainQueue;
  return *queue;
}

}  // namespace

void GLibDispatch::mainAsync(Block block) {
  MainQueue& queue = mainQueue();
  // One idle source per block, each running the oldest block: the blocks keep their order, and
  // each still runs in a dispatch of its own at the priority it always had. An idle source
  // always queues, also before the main loop runs; g_main_context_invoke would run the block at
  // once on the calling thread in that case. The source is made and attached under the mutex
  // that its callback takes, so that what GLib allocates for it here is ordered, for
  // ThreadSanitizer too, before the main thread frees it.
  std::lock_guard queued(queue.mutex);
  queue.blocks.push_back(std::move(block));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer) -> gboolean {
        MainQueue& posted = mainQueue();
        Block next;
        {
          std::lock_guard lock(posted.mutex);
          next = std::move(posted.blocks.front());
          posted.blocks.pop_front();
        }
        next();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GLibDispatch::globalAsyncAfter(std::chrono::milliseconds delay, Block block) {
  {
    std::lock_guard lock(mutex_);
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(block));
  }
  wake_.notify_all();
}

std::unique_ptr<SerialQueue> GLibDispatch::makeSerialQueue() {
  return std::make_unique<ThreadSerialQueue>();
}

void GLibDispatch::work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = delayed_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    Block block = std::move(first->second);
    delayed_.erase(first);
    lock.unlock();
    block();
    lock.lock();
  }
}

}  // namespace pelmar::platform::os
