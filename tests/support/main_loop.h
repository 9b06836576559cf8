#pragma once

// Turns of the main loop for tests and benchmarks, which have no loop of their own: the host's
// code posts its completions to the default GLib main context of the main thread.

#include <glib.h>

#include <chrono>
#include <functional>

namespace pelmar::testing {

// Iterates the main context on the calling (main) thread until `done` holds or `limit` has
// passed; true when `done` held.
inline bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_default();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 10 ms so that the deadline is noticed while nothing is queued.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

// Runs what the main context has ready now, without waiting.
inline void runMainPending() {
  GMainContext* context = g_main_context_default();
  while (g_main_context_iteration(context, FALSE)) {
  }
}

}  // namespace pelmar::testing
