/*
 * Checks TaskGroup with real threads: that Close waits for running tasks and then refuses new
 * ones, that an unlimited wait lasts until the task ends, and that a throwing task leaves the
 * group usable. A latch or a short sleep keeps tasks running while the group is observed.
 */
#include "internal/platform/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

namespace kelvra::platform {
namespace {

TEST(TaskGroup, CloseJoinsEveryTaskAndRefusesNewOnes) {
  std::atomic<int> ended{0};
  // Holds the three tasks back until count_down, so the checks for three running tasks and a
  // timed-out WaitIdle do not depend on thread timing.
  std::latch release(1);
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.Spawn([&] {
        release.wait();
        ++ended;
      }));
    }
    EXPECT_EQ(g.Running(), 3u);
    EXPECT_FALSE(g.WaitIdle(std::chrono::milliseconds(50)));
    // Close blocks until the latch opens, and this thread opens it, so Close has to run on another
    // one.
    auto closing = std::async(std::launch::async, [&] { g.Close(); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Close waits for the running tasks";
    release.count_down();
    closing.get();
    EXPECT_EQ(ended.load(), 3) << "every task ended before Close returned";
    EXPECT_FALSE(g.Spawn([&] { ++ended; }));
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, WaitIdleWithNoLimitWaitsForTheLastTask) {
  TaskGroup g;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(g.Spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ended = true;
  }));
  EXPECT_TRUE(g.WaitIdle(TaskGroup::NoLimit));
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, FinishedTasksAreJoinedAsNewOnesStartAndAThrowEndsOnlyItsTask) {
  TaskGroup g;
  ASSERT_TRUE(g.Spawn([] { throw std::runtime_error("boom"); }));
  // Once idle, the throwing task's id is on the finished list, so the first Spawn of the loop has
  // a thread to reap.
  ASSERT_TRUE(g.WaitIdle(std::chrono::seconds(5)));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.Spawn([] {}));
  ASSERT_TRUE(g.WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace kelvra::platform
