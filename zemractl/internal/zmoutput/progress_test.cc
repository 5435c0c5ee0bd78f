/*
 * Checks ProgressDots against Out redirected to a string stream. Dots appear only while the task
 * runs and none after Stop returns. A quiet task writes nothing, and Stop ends a task at once,
 * mid-tick, and may be called twice.
 */
#include "zemractl/internal/zmoutput/progress.h"

#include <gtest/gtest.h>

#include <sstream>

#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::zmoutput {
namespace {

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { SetStreams(&out_, &err_); }
  void TearDown() override { SetStreams(nullptr, nullptr); }
  std::ostringstream out_, err_;
};

TEST_F(ProgressTest, DotsUntilStoppedAndNoneAfter) {
  ProgressDots dots(false, std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many ticks
  dots.Stop();
  std::string seen = out_.str();
  EXPECT_FALSE(seen.empty());
  // Only dots are written, with no other text between them.
  EXPECT_EQ(seen, std::string(seen.size(), '.'));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(out_.str(), seen);  // the task has ended: nothing more
}

TEST_F(ProgressTest, QuietWritesNothingAndStopEndsAtOnce) {
  {
    ProgressDots dots(true, std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(out_.str(), "");
  // An hour-long tick shows that Stop wakes the waiting thread instead of waiting for the
  // deadline.
  ProgressDots slow(false, std::chrono::hours(1));
  slow.Stop();  // does not wait for a tick
  slow.Stop();  // a second stop is harmless
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace zemractl::zmoutput
