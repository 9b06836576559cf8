#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "controller/controller_follower.h"
#include "core/core_supervisor.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "tray/native_tray_manager.h"

namespace pelmar::app {

// The tray's speeds when no interface gives them: while the core runs, the host follows its
// controller's /traffic and draws the latest reading on the tray once a second, unless an
// interface has sent its own "updateTraffic" within the last kInterfaceHoldsFor. It works with
// or without a window or an interface (--background, --headless). Main thread only.
class CoreTrafficFeed {
 public:
  static constexpr std::chrono::seconds kInterfaceHoldsFor{3};
  // A reading older than this is no longer what passes: the tray then shows nothing passing.
  static constexpr std::chrono::seconds kReadingLastsFor{3};

  CoreTrafficFeed(std::weak_ptr<core::CoreSupervisor> core,
                  std::weak_ptr<tray::NativeTrayManager> tray, platform::FileManager& files,
                  platform::Dispatch& dispatch);
  ~CoreTrafficFeed();
  CoreTrafficFeed(const CoreTrafficFeed&) = delete;
  CoreTrafficFeed& operator=(const CoreTrafficFeed&) = delete;

  // The feed learns of the core from the supervisor's reports of a core starting and exiting
  // (application_main.cpp).
  //
  // The core's start check passed: its controller is read from its configuration, off the
  // main loop, and followed.
  void coreStarted();
  // The core has exited (stopped, replaced, or on its own): following ends.
  void coreStopped();

  bool following() const { return follower_.following(); }

 private:
  void tick();
  void draw(const controller::Traffic& traffic);

  std::weak_ptr<core::CoreSupervisor> core_;
  std::weak_ptr<tray::NativeTrayManager> tray_;
  platform::FileManager& files_;
  platform::Dispatch& dispatch_;
  controller::ControllerFollower follower_;
  std::optional<controller::Traffic> latest_;
  std::chrono::steady_clock::time_point latestAt_;
  bool drewSpeeds_ = false;  // whether the tray shows a reading of the host's
  unsigned tickSource_ = 0;
  std::uint64_t generation_ = 0;            // one more for every start and stop
  std::shared_ptr<CoreTrafficFeed*> self_;  // what work off the main loop comes back to
};

}  // namespace pelmar::app
