// Captures of the service's log made and ended while other threads log.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

TEST(LogCapture, ComesAndGoesWhileOtherThreadsLog) {
  // The service's logger, quiet: only the captures see its lines.
  spdlog::drop(kLoggerName);
  auto quiet = std::make_shared<spdlog::logger>(kLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::debug);
  spdlog::register_logger(quiet);
  // A new logger gets the capture hub with its first capture, before any
  // other thread logs through it.
  { testing::LogCapture first; }
  std::atomic<bool> run{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&run] {
      while (run) zemra::log()->trace("busy {}", 1);
    });
  for (int i = 0; i < 2000; ++i) {
    testing::LogCapture cap;
    zemra::log()->trace("mark {}", i);
    ASSERT_TRUE(cap.has(spdlog::level::trace, "mark " + std::to_string(i)));
  }
  run = false;
  for (auto& w : writers) w.join();
  // Outside any capture nothing is kept; a new capture sees only its own lines.
  testing::LogCapture last;
  EXPECT_FALSE(last.has("mark"));
  spdlog::drop(kLoggerName);
}

}  // namespace
}  // namespace zemra
