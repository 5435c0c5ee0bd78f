#include "zemraserver/platform/task_group.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

namespace zemra {

namespace {

// The kept threads. A job goes to an idle thread, or to a new one when none
// is idle; a thread idle for a minute ends. The pool lives as long as the
// process (its threads may still run while static objects go away).
class Pool {
 public:
  // A job does its work and answers what ends it (setting its result): that
  // runs once the thread counts as idle again, so that whoever waits for
  // the result finds the thread ready for the next job.
  using Job = std::function<std::function<void()>()>;

  void run(Job job) {
    std::unique_lock<std::mutex> l(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread(&Pool::serve, this).detach();
      ++threads_;
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
  }

  size_t threads() {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> l(mu_);
    ++idle_;
    while (true) {
      if (!cv_.wait_for(l, std::chrono::minutes(1), [&] { return !jobs_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      --idle_;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      std::function<void()> finish = job();
      job = nullptr;
      l.lock();
      ++idle_;
      l.unlock();
      if (finish) finish();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t idle_ = 0;  // threads not running a job's work
  size_t threads_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

TaskGroup::~TaskGroup() {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& j : jobs_)
    if (j.valid()) j.wait();
}

void TaskGroup::add(std::function<int()> job) {
  std::lock_guard<std::mutex> g(mutex_);
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  // Throws std::system_error; nothing is added then.
  pool().run([done, job = std::move(job)]() mutable -> std::function<void()> {
    int r = -1;
    try {
      r = job();
    } catch (...) {
      r = -1;
    }
    // What the job holds goes before its result is seen, as when its
    // thread ended with it.
    job = nullptr;
    return [done, r] { done->set_value(r); };
  });
  jobs_.push_back(std::move(result));
}

int TaskGroup::wait_all() {
  std::lock_guard<std::mutex> g(mutex_);
  int kept = 0;
  for (auto& j : jobs_) {
    int r = -1;
    try {
      r = j.get();
    } catch (...) {
      r = -1;
    }
    if (r != 0) kept = r;
  }
  jobs_.clear();
  return kept;
}

size_t TaskGroup::pool_threads() { return pool().threads(); }

}  // namespace zemra
