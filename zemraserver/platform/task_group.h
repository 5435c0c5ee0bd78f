// Runs jobs in parallel, one thread each, and waits for all of them.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace zemra {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Joins every thread still running (their results are dropped).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `job` on a thread of its own. Raises std::system_error when the
  // thread cannot be started (the job is not added).
  void add(std::function<int()> job);

  // Waits for every job in insertion order and answers the result of the
  // last one whose result was not 0 (a job that throws counts as -1); 0 when
  // all returned 0 or the group is empty. The group is empty afterwards.
  int wait_all();

 private:
  struct Job {
    std::future<int> result;
    std::thread thread;
  };
  std::mutex mutex_;
  std::list<Job> jobs_;
};

}  // namespace zemra
