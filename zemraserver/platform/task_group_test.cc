#include "zemraserver/platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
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
