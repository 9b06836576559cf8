#pragma once

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/ui_host.h"

namespace pelmar::app {

// The application delegate. It keeps no state of its own; the services are the process-wide
// ones it reaches. Main thread only.
class AppDelegate final : public platform::HostAppDelegate {
 public:
  AppDelegate(platform::FileManager& defaultManager, const platform::Bundle& bundle,
              platform::ProcessLauncher& processes)
      : defaultManager_(defaultManager), bundle_(bundle), processes_(processes) {}

  // The application lives on in the status bar when its window closes.
  bool applicationShouldTerminateAfterLastWindowClosed(platform::Application&) override {
    return false;
  }

  // Without a visible window: the Dock icon comes back and every window comes to the front.
  bool applicationShouldHandleReopen(platform::Application& application,
                                     bool hasVisibleWindows) override;

  bool applicationSupportsSecureRestorableState(platform::Application&) override { return true; }

  // The application is about to quit: ask every core of this application to terminate.
  void applicationWillTerminate() override { killSingboxProcesses(); }

  // The termination sweep: SIGTERM to every core started from the core path, nothing more.
  void killSingboxProcesses();

 private:
  platform::FileManager& defaultManager_;
  const platform::Bundle& bundle_;
  platform::ProcessLauncher& processes_;
};

}  // namespace pelmar::app
