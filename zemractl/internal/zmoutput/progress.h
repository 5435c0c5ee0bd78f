// The progress task of long requests: a dot on standard output once a tick
// while the request runs. Stop hands the task its stop signal and waits until
// it has ended, so no dot follows a result text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zemractl::zmoutput {

class ProgressDots {
 public:
  // A silent task (quiet) still runs, so every request is timed the same way,
  // but writes nothing.
  explicit ProgressDots(bool quiet, std::chrono::milliseconds tick = std::chrono::seconds(1));
  ~ProgressDots();
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  void Stop();

 private:
  void Loop();

  const bool quiet_;
  const std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zemractl::zmoutput
