/*
 * Keeps the windows and the activation policy, and ends the application in two stages on the GLib
 * main loop. A request, from a caller or a signal source, only queues an idle callback; that
 * callback tells the delegate, then the observers, and quits the loop that run() started.
 */
#include "os/headless_application.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

namespace pelmar::platform::os {

void HeadlessApplication::addWindow(std::shared_ptr<Window> window) {
  windows_.push_back(std::move(window));
}

void HeadlessApplication::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  if (policyObserver_) policyObserver_(policy);
}

void HeadlessApplication::terminate() {
  // Repeated requests queue a single callback, so the delegate and observers hear of the end once.
  if (terminationRequested_) return;
  terminationRequested_ = true;
  // Later, from the loop itself: the caller (a channel handler, say) finishes first.
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<HeadlessApplication*>(data)->finishTermination();
        return G_SOURCE_REMOVE;
      },
      this);
}

void HeadlessApplication::finishTermination() {
  if (terminated_) return;
  terminated_ = true;
  if (delegate_ != nullptr) delegate_->applicationWillTerminate();
  for (const auto& observer : terminationObservers_) observer();
  // The loop pointer is null outside run(). If termination finishes before that, there is nothing
  // to quit, and run() returns at once because terminated_ is set.
  if (loop_ != nullptr) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

void HeadlessApplication::reopen(const std::string& activationToken) {
  bool hasVisibleWindows = false;
  for (const auto& window : windows_) hasVisibleWindows = hasVisibleWindows || window->isVisible();
  if (delegate_ != nullptr) {
    delegate_->applicationShouldHandleReopen(*this, hasVisibleWindows, activationToken);
  }
}

HeadlessApplication::~HeadlessApplication() {
  // These sources carry a raw `this`, so they must not outlive the object.
  for (guint source : signalSources_) g_source_remove(source);
}

void HeadlessApplication::watchTerminationSignals() {
  if (!signalSources_.empty()) return;
  // GLib installs its handler here and now; the source is dispatched once the loop runs.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signalSources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<HeadlessApplication*>(data)->terminate();
          // The source stays installed, because removing it would restore the signal's default
          // action and a second SIGTERM could then kill the process halfway through termination.
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

void HeadlessApplication::run() {
  if (terminated_) return;
  watchTerminationSignals();
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  loop_ = loop;
  g_main_loop_run(loop);
  loop_ = nullptr;
}

}  // namespace pelmar::platform::os
