#include "app/core_traffic_feed.h"

#include <glib.h>

#include "core/core_config.h"
#include "platform/value.h"

namespace pelmar::app {

CoreTrafficFeed::CoreTrafficFeed(std::weak_ptr<core::CoreSupervisor> core,
                                 std::weak_ptr<tray::NativeTrayManager> tray,
                                 platform::FileManager& files, platform::Dispatch& dispatch)
    : core_(std::move(core)),
      tray_(std::move(tray)),
      files_(files),
      dispatch_(dispatch),
      follower_([this](const controller::Traffic& traffic) {
        latest_ = traffic;
        latestAt_ = std::chrono::steady_clock::now();
      }),
      self_(std::make_shared<CoreTrafficFeed*>(this)) {}

CoreTrafficFeed::~CoreTrafficFeed() {
  *self_ = nullptr;
  coreStopped();
}

void CoreTrafficFeed::coreStarted() {
  coreStopped();
  auto core = core_.lock();
  if (!core) return;
  const std::uint64_t generation = generation_;
  // The configuration may be megabytes of rules: read off the main loop.
  dispatch_.globalAsyncAfter(
      std::chrono::milliseconds(0),
      [self = std::weak_ptr<CoreTrafficFeed*>(self_), generation, &files = files_,
       &dispatch = dispatch_, configPath = core->lastConfigPath()] {
        auto controller = core::readCoreController(files, configPath);
        dispatch.mainAsync([self, generation, controller = std::move(controller)] {
          auto feed = self.lock();
          if (!feed || *feed == nullptr || !controller) return;
          CoreTrafficFeed& owner = **feed;
          // A stop or another start came meanwhile, or the core has gone already.
          auto running = owner.core_.lock();
          if (owner.generation_ != generation || !running || !running->isCoreRunning()) return;
          owner.follower_.start(*controller);
          owner.tickSource_ = g_timeout_add_seconds(
              1,
              [](void* data) {
                static_cast<CoreTrafficFeed*>(data)->tick();
                return int(G_SOURCE_CONTINUE);
              },
              &owner);
        });
      });
}

void CoreTrafficFeed::coreStopped() {
  ++generation_;
  follower_.stop();
  if (tickSource_ != 0) {
    g_source_remove(tickSource_);
    tickSource_ = 0;
  }
  latest_.reset();
  // The tray shows nothing passing rather than the last speeds of a core that is gone.
  if (drewSpeeds_) draw({});
  drewSpeeds_ = false;
}

void CoreTrafficFeed::tick() {
  auto core = core_.lock();
  if (!core || !core->isCoreRunning()) {
    // The core exited by itself (or was stopped behind the channel's back, as closing the
    // window stops it). This removes the timer that runs now, which GLib allows.
    coreStopped();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (latest_ && now - latestAt_ > kReadingLastsFor) latest_.reset();
  if (!latest_ && !drewSpeeds_) return;
  draw(latest_.value_or(controller::Traffic{}));
  drewSpeeds_ = latest_.has_value();
}

void CoreTrafficFeed::draw(const controller::Traffic& traffic) {
  auto tray = tray_.lock();
  if (!tray) return;
  // An interface that gives its own speeds keeps the tray.
  if (tray->interfaceTrafficAt &&
      std::chrono::steady_clock::now() - *tray->interfaceTrafficAt < kInterfaceHoldsFor) {
    return;
  }
  tray->updateTraffic(
      platform::Value(platform::ValueMap{{"up", traffic.up}, {"down", traffic.down}}));
}

}  // namespace pelmar::app
