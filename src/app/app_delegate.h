#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/core_supervisor.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/host_services.h"
#include "platform/process.h"

namespace pelmar::app {

// The application delegate. Besides the process-wide services it reaches, it knows the core's
// supervisor, weakly, so that quitting never leaves the supervised core running. Main thread
// only.
class AppDelegate final : public platform::HostAppDelegate {
 public:
  explicit AppDelegate(const platform::HostServices& services)
      : defaultManager_(services.fileManager),
        bundle_(services.bundle),
        processes_(services.processes) {}

  // The application lives on in the status bar when its window closes.
  bool applicationShouldTerminateAfterLastWindowClosed(platform::Application&) override {
    return false;
  }

  // Without a visible window: the Dock icon comes back and every window comes to the front,
  // presented with `activationToken`. With one, a token brings the visible windows to the front
  // with it (the desktop gives them the focus); without a token nothing changes. A host whose
  // window cannot open says so instead (setWindowUnavailable), every time.
  bool applicationShouldHandleReopen(platform::Application& application, bool hasVisibleWindows,
                                     const std::string& activationToken) override;

  // What a reopen also does when the window cannot be shown at all (the in-memory window stands
  // in for it): tells the person why. None by default.
  void setWindowUnavailable(std::function<void()> tell) { windowUnavailable_ = std::move(tell); }

  bool applicationSupportsSecureRestorableState(platform::Application&) override { return true; }

  // The application is about to quit: the supervised core gets the bounded stop (a core that
  // ignores SIGTERM is killed after the grace period), then every core of this application is
  // asked to terminate.
  void applicationWillTerminate() override;

  // The core to stop at termination; none until set.
  void setOwnCore(std::weak_ptr<core::CoreSupervisor> core) { ownCore_ = std::move(core); }

  // The termination sweep: SIGTERM to every core started from the core path, nothing more.
  void killSingboxProcesses();

 private:
  platform::FileManager& defaultManager_;
  const platform::Bundle& bundle_;
  platform::ProcessLauncher& processes_;
  std::weak_ptr<core::CoreSupervisor> ownCore_;
  std::function<void()> windowUnavailable_;
};

}  // namespace pelmar::app
