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
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> l(mu_);
    if (idle_ > waiting_jobs()) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
    jobs_.push_back(std::move(job));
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
  size_t waiting_jobs() const { return jobs_.size(); }

  void serve() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      if (jobs_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(l, std::chrono::minutes(1), [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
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
  pool().run([done, job = std::move(job)]() mutable {  // throws std::system_error; nothing added
    int r = -1;
    try {
      r = job();
    } catch (...) {
      r = -1;
    }
    // What the job holds goes before its result is seen, as when its
    // thread ended with it.
    job = nullptr;
    done->set_value(r);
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
