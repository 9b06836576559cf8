/*
 * Queues main-thread blocks as sources on GLib's default context and runs delayed blocks on one
 * worker thread. The worker sleeps until the earliest due time; the mutex guards the delayed
 * blocks and the stop flag.
 */
#include "platform/linux/glib_dispatch.h"

#include <glib.h>

#include "platform/linux/thread_serial_queue.h"

namespace pelmar::platform::os {

GLibDispatch::GLibDispatch() : worker_([this] { work(); }) {}

// Delayed blocks that have not started are dropped; one that is running finishes before join
// returns.
GLibDispatch::~GLibDispatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void GLibDispatch::mainAsync(Block block) {
  // An idle source always queues, also before the main loop runs; g_main_context_invoke would
  // run the block at once on the calling thread in that case.
  auto* heapBlock = new Block(std::move(block));
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, at which busier sources could hold the block back
  // indefinitely.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Block*>(data))();
        return G_SOURCE_REMOVE;
      },
      heapBlock, [](gpointer data) { delete static_cast<Block*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void GLibDispatch::globalAsyncAfter(std::chrono::milliseconds delay, Block block) {
  {
    std::lock_guard lock(mutex_);
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(block));
  }
  // The new block may be due before the one the worker waits for: with 500 ms left to wait, a
  // block due in 50 ms must come first, so the loop picks again after each wake.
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
    // Unlocked while the block runs, so that it can call globalAsyncAfter itself without deadlock.
    lock.unlock();
    block();
    lock.lock();
  }
}

bool GLibDispatch::runMainUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so even a zero limit succeeds when it already
  // holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 10 ms so that the deadline is noticed while nothing is queued.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    // Another source may have ended the iteration, leaving this timer attached; destroying it
    // keeps timers from piling up.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace pelmar::platform::os

namespace pelmar::platform::os {

void GLibDispatch::runMainPending() {
  GMainContext* context = g_main_context_default();
  // Blocks queued by the blocks run here are run too, so one that always queues itself again would
  // keep this from returning.
  while (g_main_context_iteration(context, FALSE)) {
  }
}

}  // namespace pelmar::platform::os
