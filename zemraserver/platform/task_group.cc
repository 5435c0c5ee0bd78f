#include "zemraserver/platform/task_group.h"

namespace zemra {

TaskGroup::~TaskGroup() {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& j : jobs_)
    if (j.thread.joinable()) j.thread.join();
}

void TaskGroup::add(std::function<int()> job) {
  std::lock_guard<std::mutex> g(mutex_);
  std::packaged_task<int()> task([job = std::move(job)]() -> int {
    try {
      return job();
    } catch (...) {
      return -1;
    }
  });
  Job j;
  j.result = task.get_future();
  j.thread = std::thread(std::move(task));  // throws std::system_error; nothing added
  jobs_.push_back(std::move(j));
}

int TaskGroup::wait_all() {
  std::lock_guard<std::mutex> g(mutex_);
  int kept = 0;
  for (auto& j : jobs_) {
    int r = -1;
    try {
      r = j.result.get();
    } catch (...) {
      r = -1;
    }
    if (j.thread.joinable()) j.thread.join();
    if (r != 0) kept = r;
  }
  jobs_.clear();
  return kept;
}

}  // namespace zemra
