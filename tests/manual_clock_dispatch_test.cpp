// The test dispatch that the core tests rely on to stand in for real time.

#include "fakes/manual_clock_dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "os/glib_dispatch.h"
#include "support/main_loop.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using std::chrono::milliseconds;

// Delayed blocks wait for the clock, then run off the main thread in due order, equal due
// times in the order they were queued; the main queue is still the real one.
TEST(ManualClockDispatch, DelayedBlocksRunOnlyOnceTheClockPassesTheirDueTime) {
  platform::os::GLibDispatch real;
  ManualClockDispatch dispatch(real);
  const auto mainThread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<int> ran;
  bool offMain = true;
  auto block = [&](int name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      offMain = offMain && std::this_thread::get_id() != mainThread;
    };
  };
  auto ranSoFar = [&] {
    std::lock_guard lock(mutex);
    return ran;
  };
  dispatch.globalAsyncAfter(milliseconds(1000), block(3));
  dispatch.globalAsyncAfter(milliseconds(10), block(1));
  dispatch.globalAsyncAfter(milliseconds(10), block(2));
  dispatch.globalAsyncAfter(milliseconds(1001), block(4));

  dispatch.advance(milliseconds(9));
  EXPECT_EQ(dispatch.held(), 4u);
  dispatch.advance(milliseconds(991));
  EXPECT_EQ(dispatch.held(), 1u);
  EXPECT_TRUE(eventually([&] { return ranSoFar().size() == 3; }));
  // Queued now, due from now on: the clock does not run backwards for it.
  dispatch.globalAsyncAfter(milliseconds(0), block(5));
  dispatch.advance(milliseconds(0));
  EXPECT_TRUE(eventually([&] { return ranSoFar().size() == 4; }));
  EXPECT_EQ(ranSoFar(), (std::vector<int>{1, 2, 3, 5}));
  EXPECT_EQ(dispatch.held(), 1u);
  EXPECT_EQ(dispatch.now(), milliseconds(1000));

  bool onMain = false;
  dispatch.mainAsync([&] { onMain = std::this_thread::get_id() == mainThread; });
  EXPECT_FALSE(onMain);
  ASSERT_TRUE(runMainUntil([&] { return onMain; }, milliseconds(5000)));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(offMain);
}

}  // namespace
}  // namespace pelmar::testing
