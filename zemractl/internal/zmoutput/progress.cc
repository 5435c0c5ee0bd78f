/*
 * Runs a background thread from construction that waits on a condition variable until each tick
 * deadline and writes a dot unless quiet. Stop sets the flag under the mutex, wakes the thread and
 * joins it.
 */
#include "zemractl/internal/zmoutput/progress.h"

#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::zmoutput {

ProgressDots::ProgressDots(bool quiet, std::chrono::milliseconds tick)
    : quiet_(quiet), tick_(tick), thread_([this] { Loop(); }) {}

ProgressDots::~ProgressDots() { Stop(); }

void ProgressDots::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // After a join the thread is not joinable, so a second Stop only sets the flag again.
  if (thread_.joinable()) thread_.join();
}

void ProgressDots::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = std::chrono::steady_clock::now() + tick_;
  while (!stop_) {
    if (cv_.wait_until(lock, next, [this] { return stop_; })) break;
    next += tick_;
    if (!quiet_) Out() << "." << std::flush;
  }
}

}  // namespace zemractl::zmoutput
