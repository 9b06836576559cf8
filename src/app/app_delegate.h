#pragma once

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pelmar::app {

// The application delegate. It keeps no state of its own; the services are the process-wide
// ones it reaches.
class AppDelegate {
 public:
  AppDelegate(platform::FileManager& defaultManager, const platform::Bundle& bundle,
              platform::ProcessLauncher& processes)
      : defaultManager_(defaultManager), bundle_(bundle), processes_(processes) {}

  // The application is about to quit: ask every core of this application to terminate.
  void applicationWillTerminate() { killSingboxProcesses(); }

  // The termination sweep: SIGTERM to every core started from the core path, nothing more.
  void killSingboxProcesses();

 private:
  platform::FileManager& defaultManager_;
  const platform::Bundle& bundle_;
  platform::ProcessLauncher& processes_;
};

}  // namespace pelmar::app
