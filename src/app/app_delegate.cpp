/*
 * Answers a reopen by raising windows, and a termination by first stopping the supervised core and
 * then asking the application's cores to terminate through the cleanup sweep.
 */
#include "app/app_delegate.h"

#include "cleanup/stale_core_sweep.h"

namespace pelmar::app {

bool AppDelegate::applicationShouldHandleReopen(platform::Application& application,
                                                bool hasVisibleWindows,
                                                const std::string& activationToken) {
  if (windowUnavailable_) windowUnavailable_();
  if (hasVisibleWindows) {
    if (activationToken.empty()) return true;
    for (const auto& window : application.windows()) {
      if (window->isVisible()) window->makeKeyAndOrderFront(activationToken);
    }
    return true;
  }
  application.setActivationPolicy(platform::ActivationPolicy::Regular);
  for (const auto& window : application.windows()) window->makeKeyAndOrderFront(activationToken);
  return true;
}

void AppDelegate::applicationWillTerminate() {
  // A supervisor that was not set or is already destroyed makes lock() return null; its stop is
  // skipped and the sweep still runs.
  if (auto core = ownCore_.lock()) core->stopCoreForTermination();
  killSingboxProcesses();
}

void AppDelegate::killSingboxProcesses() {
  cleanup::requestCoreTermination(defaultManager_, bundle_, processes_);
}

}  // namespace pelmar::app
