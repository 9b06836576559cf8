// The application shell in process: the delegate's answers, the main window's wiring and its
// closing, with real cores.

#include <gtest/gtest.h>

#include <csignal>

#include "app/app_delegate.h"
#include "os/directory_bundle.h"
#include "platform/value_json.h"
#include "support/core_harness.h"
#include "support/main_loop.h"
#include "support/reply_matchers.h"

namespace pelmar::testing {
namespace {

using platform::Value;

// Returns without running the main loop. A test that reads value() straight away therefore relies
// on the handler answering before deliver() returns; where the answer might be late, check
// answered() first.
PendingReply callWindow(CoreHarness& h, const std::string& method) {
  PendingReply pending;
  h.messenger.deliver("pelmar/window", {method, Value()}, pending.reply());
  return pending;
}

TEST(AppShell, WiringKeepsTheFrameAndInstallsEveryChannel) {
  CoreHarness h;
  // The view controller asks for 800 × 600; the window keeps the frame it was created with.
  EXPECT_EQ(h.window->frame(), (platform::Rect{0, 0, 640, 480}));
  ASSERT_NE(h.window->contentViewController(), nullptr);
  EXPECT_EQ(h.window->delegate(), h.window.get());
  // Both channels serve their calls.
  EXPECT_FALSE(notImplemented(h.callAndWait("isRunning")));
  // Only the presence of a handler is checked here, not what it answers.
  EXPECT_FALSE(notImplemented(callWindow(h, "isVisible").value()));
}

// What the bundle's metadata says of the main window; anything unusable gives the default.
TEST(AppShell, MainWindowFrameAndTitleComeFromTheBundle) {
  constexpr platform::Rect kDefault{0, 0, 1100, 760};
  struct Case {
    const char* info;
    platform::Rect frame;
    const char* title;
  };
  // Title and frame are judged apart. An empty title is kept, but 7 is no text and falls back. A
  // frame is taken whole or not at all: three numbers, a string among the four, a zero width or a
  // negative height each give kDefault, while the fraction in 20.5 survives.
  const Case cases[] = {
      {R"({})", kDefault, "Pelmar"},
      {R"({"name": "Named"})", kDefault, "Named"},
      {R"({"name": "Named", "window": {"title": "", "frame": [10, 20.5, 900, 700]}})",
       {10, 20.5, 900, 700},
       ""},
      {R"({"window": {"title": 7, "frame": [10, 20, 900]}})", kDefault, "Pelmar"},
      {R"({"window": {"frame": [10, 20, "900", 700]}})", kDefault, "Pelmar"},
      {R"({"window": {"frame": [10, 20, 0, 700]}})", kDefault, "Pelmar"},
      {R"({"window": {"frame": [10, 20, 900, -1]}})", kDefault, "Pelmar"},
      {R"({"window": [10, 20, 900, 700]})", kDefault, "Pelmar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // A new case must be well-formed JSON, because the parse result is dereferenced here.
    const platform::os::DirectoryBundle bundle(
        "/nowhere", std::nullopt, std::nullopt,
        platform::valueFromJson(*platform::parseJson(c.info)));
    EXPECT_EQ(bundle.mainWindowFrame(), c.frame);
    EXPECT_EQ(bundle.mainWindowTitle(), c.title);
  }
}

TEST(AppShell, DelegateAnswersAndReopen) {
  CoreHarness h;
  app::AppDelegate delegate(h.services());
  auto second = std::make_shared<platform::Window>(platform::Rect{}, 0, 2, false);
  h.application.addWindow(second);
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed(h.application));
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState(h.application));

  // With a visible window nothing changes.
  h.window->makeKeyAndOrderFront();
  // Set to Accessory first, so that a delegate which restored the Dock icon regardless would be
  // noticed.
  h.application.setActivationPolicy(platform::ActivationPolicy::Accessory);
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(h.application, true, ""));
  EXPECT_EQ(h.application.activationPolicy(), platform::ActivationPolicy::Accessory);
  EXPECT_FALSE(second->isVisible());

  // Without one, after "hideDock": the Dock icon and every window come back.
  ASSERT_TRUE(repliedValue(h.callAndWait("hideDock"), Value()));
  // `second` has not been shown, so hiding this window leaves none visible, which is the case
  // reopen() has to meet.
  h.window->orderOut();
  // Until now the delegate was called directly. reopen() goes through the application, which needs
  // to know it.
  h.application.setDelegate(&delegate);
  h.application.reopen();
  EXPECT_EQ(h.application.activationPolicy(), platform::ActivationPolicy::Regular);
  EXPECT_TRUE(h.window->isVisible());
  EXPECT_TRUE(second->isVisible());
}

TEST(AppShell, ClosingTheWindowStopsTheCoreAndKeepsTheApplication) {
  CoreHarness h;
  h.window->makeKeyAndOrderFront();
  // Kept because the supervisor lets go of its process once stopped; the id still allows a check
  // that the process itself has ended.
  const auto pid = h.startRunningCore();
  ASSERT_TRUE(pid);
  auto stray = h.startStray(h.corePath, h.config("stray", {{"term", "ignore"}}));
  // The stray must be up before the close, or the sweep could run before there is anything to
  // find.
  ASSERT_TRUE(waitForRecordLine(h.root / "stray.record", "started"));

  PendingReply closed = callWindow(h, "close");
  // Answered already, with the main loop not yet run: the reply does not wait for the core to
  // stop.
  ASSERT_TRUE(closed.answered());
  EXPECT_TRUE(repliedValue(closed.value(), Value()));
  // The stop runs on the core queue: the stubborn stray costs the grace period, not the window.
  EXPECT_TRUE(runMainUntil([&] { return h.supervisor->singboxProcess() == nullptr; },
                           std::chrono::seconds(15)));
  EXPECT_FALSE(processAlive(*pid));
  EXPECT_TRUE(waitForExit(stray->processIdentifier()));
  EXPECT_FALSE(h.window->isVisible());
  // Closing hides the window but leaves it in the application's list, which is what lets "show"
  // bring it back. The size is asserted because front() needs a window there.
  ASSERT_EQ(h.application.windows().size(), 1u);
  EXPECT_EQ(h.application.windows().front(), h.window);
  EXPECT_FALSE(h.application.terminated());

  // Closing again with no core still sweeps, and the window comes back on "show".
  EXPECT_TRUE(repliedValue(callWindow(h, "close").value(), Value()));
  EXPECT_TRUE(repliedValue(callWindow(h, "show").value(), Value()));
  EXPECT_TRUE(repliedValue(callWindow(h, "isVisible").value(), true));
  // A method the window channel does not know is reported as not implemented, even after the
  // window was closed and shown again.
  EXPECT_TRUE(notImplemented(callWindow(h, "setFullScreen").value()));
}

TEST(AppShell, DestroyTerminatesThroughTheDelegate) {
  CoreHarness h;
  h.installCore();
  // Counts the calls rather than noting that one came, so that a repeated notice fails the test
  // too.
  struct Recorder : platform::HostAppDelegate {
    int willTerminate = 0;
    void applicationWillTerminate() override { ++willTerminate; }
  } recorder;
  h.application.setDelegate(&recorder);
  EXPECT_TRUE(repliedValue(callWindow(h, "destroy").value(), Value()));
  EXPECT_EQ(recorder.willTerminate, 0);  // after the reply, from the run loop
  // The reply comes first and the termination later, so the main loop has to run before the count
  // can change.
  ASSERT_TRUE(runMainUntil([&] { return h.application.terminated(); }, std::chrono::seconds(5)));
  EXPECT_EQ(recorder.willTerminate, 1);
  h.application.terminate();
  // Gives a second notice, if one were queued, the chance to arrive. Without this the count below
  // would hold merely because nothing had run.
  runMainPending();
  EXPECT_EQ(recorder.willTerminate, 1);
}

TEST(AppShell, TerminationAskedForBeforeTheLoopRunsStillReachesTheDelegate) {
  struct Recorder : platform::HostAppDelegate {
    int willTerminate = 0;
    void applicationWillTerminate() override { ++willTerminate; }
  };
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "terminate()");
    // A new application for each pass, since the one before has already terminated.
    platform::os::HeadlessApplication application;
    // Has to come before raise(): with nothing handling SIGTERM, its default action would end the
    // test process.
    application.watchTerminationSignals();
    if (bySignal) {
      ASSERT_EQ(raise(SIGTERM), 0);
    } else {
      application.terminate();
    }
    Recorder recorder;
    // Set only after termination was asked for, so the request has to be held until run() can pass
    // it on. run() must also return by itself, as nothing asks again.
    application.setDelegate(&recorder);
    application.run();
    EXPECT_TRUE(application.terminated());
    EXPECT_EQ(recorder.willTerminate, 1);
  }
}

}  // namespace
}  // namespace pelmar::testing
