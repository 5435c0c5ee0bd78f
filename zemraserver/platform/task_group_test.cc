#include "zemraserver/platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zemra {
namespace {

TEST(TaskGroup, ResultIsLastNonZero) {
  struct Case {
    std::vector<int> results;
    int want;
  } cases[] = {
      {{0, -5, 0, -22}, -22}, {{-5, 0}, -5}, {{}, 0}, {{0, 0, 0}, 0}, {{-22, -5}, -5},
  };
  for (auto& c : cases) {
    TaskGroup g;
    for (int r : c.results) g.add([r] { return r; });
    EXPECT_EQ(g.wait_all(), c.want);
    EXPECT_EQ(g.wait_all(), 0);  // emptied
  }
}

TEST(TaskGroup, ThrowingTaskCountsAsMinusOne) {
  TaskGroup g;
  g.add([]() -> int { throw std::runtime_error("boom"); });
  g.add([] { return 0; });
  EXPECT_EQ(g.wait_all(), -1);
}

TEST(TaskGroup, SlowFirstAndFastFailingSecond) {
  std::atomic<bool> slow_done{false};
  TaskGroup g;
  g.add([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow_done = true;
    return 0;
  });
  g.add([] { return -5; });
  EXPECT_EQ(g.wait_all(), -5);
  EXPECT_TRUE(slow_done);
}

TEST(TaskGroup, DestructorJoinsUnwaitedTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i)
      g.add([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
        return 0;
      });
  }
  EXPECT_EQ(ran, 4);
}

}  // namespace
}  // namespace zemra

namespace zemra {
namespace {

// Groups that run one after the other reuse the threads of the first; jobs
// that wait for each other each still get a thread.
TEST(TaskGroup, KeepsThreadsAndNeverQueuesBehindABusyOne) {
  auto run_group = [] {
    TaskGroup g;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    for (int i = 0; i < 8; ++i)
      g.add([&] {
        std::unique_lock<std::mutex> l(mu);
        ++arrived;
        cv.notify_all();
        // Every job waits until all eight run at once.
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived == 8; }) ? 0 : -110;
      });
    return g.wait_all();
  };
  ASSERT_EQ(run_group(), 0);
  const size_t kept = TaskGroup::pool_threads();
  EXPECT_GE(kept, 8u);
  for (int round = 0; round < 5; ++round) ASSERT_EQ(run_group(), 0);
  EXPECT_EQ(TaskGroup::pool_threads(), kept);
}

// A job's captures are gone once wait_all answers.
TEST(TaskGroup, JobStateIsReleasedBeforeTheResult) {
  auto held = std::make_shared<int>(1);
  TaskGroup g;
  g.add([held] { return 0; });
  EXPECT_EQ(g.wait_all(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace zemra
