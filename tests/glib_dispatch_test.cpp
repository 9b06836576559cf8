#include "os/glib_dispatch.h"
#include "support/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelmar::platform::os {
namespace {

// Blocks posted to the main queue run later, on the main thread, in the order they were
// posted from each thread, whether or not a loop was running when they were posted.
TEST(GLibDispatch, MainQueueAlwaysQueuesAndKeepsOrder) {
  GLibDispatch dispatch;
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> fromMain;
  std::vector<int> fromWorker;
  std::atomic<bool> offMain = false;

  dispatch.mainAsync([&] { fromMain.push_back(0); });
  EXPECT_TRUE(fromMain.empty());

  constexpr int kBlocks = 200;
  std::atomic<bool> posted = false;
  dispatch.globalAsyncAfter(std::chrono::milliseconds(0), [&] {
    for (int i = 0; i < kBlocks; ++i) {
      dispatch.mainAsync([&, i] {
        if (std::this_thread::get_id() != mainThread) offMain = true;
        fromWorker.push_back(i);
      });
    }
    posted = true;
  });
  for (int i = 1; i < kBlocks; ++i) {
    dispatch.mainAsync([&, i] {
      fromMain.push_back(i);
      // Posted from inside a block: queued behind everything, never run in place.
      if (i == 1) dispatch.mainAsync([&] { fromMain.push_back(kBlocks); });
    });
  }
  ASSERT_TRUE(pelmar::testing::runMainUntil(
      [&] { return posted && fromWorker.size() == kBlocks && fromMain.size() == kBlocks + 1; },
      std::chrono::seconds(30)));
  std::vector<int> expected(kBlocks + 1);
  for (int i = 0; i <= kBlocks; ++i) expected[i] = i;
  EXPECT_EQ(fromMain, expected);
  expected.pop_back();
  EXPECT_EQ(fromWorker, expected);
  EXPECT_FALSE(offMain);
}

}  // namespace
}  // namespace pelmar::platform::os
