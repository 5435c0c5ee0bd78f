// Runs jobs in parallel, each on a thread of its own, and waits for all of
// them. The threads are kept by the process once their job is done and
// serve later jobs of any group, so a group that runs often creates no
// thread in the steady state; a job never waits for a busy thread.
#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>

namespace zemra {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every job still running (their results are dropped).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `job` on a thread of its own. Raises std::system_error when no
  // thread is idle and a new one cannot be started (the job is not added).
  void add(std::function<int()> job);

  // Waits for every job in insertion order and answers the result of the
  // last one whose result was not 0 (a job that throws counts as -1); 0 when
  // all returned 0 or the group is empty. The group is empty afterwards.
  int wait_all();

  // Threads the process keeps for jobs (busy and idle), for tests.
  static size_t pool_threads();

 private:
  std::mutex mutex_;
  std::list<std::future<int>> jobs_;
};

}  // namespace zemra
