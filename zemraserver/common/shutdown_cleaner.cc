#include "zemraserver/common/shutdown_cleaner.h"

#include "zemraserver/common/log.h"

namespace zemra {

ShutdownCleaner::~ShutdownCleaner() {
  try {
    run_all();
  } catch (const std::exception& e) {
    log()->error("Clean-up failed: {}", e.what());
  } catch (...) {
    log()->error("Clean-up failed");
  }
}

void ShutdownCleaner::add(Callback cb) {
  std::lock_guard<std::mutex> g(mu_);
  callbacks_.push_front(std::move(cb));
}

void ShutdownCleaner::run_all() {
  std::lock_guard<std::mutex> g(mu_);
  while (!callbacks_.empty()) {
    // Take the callback off first so that one that throws is not run again;
    // what follows it stays on the list.
    Callback cb = std::move(callbacks_.front());
    callbacks_.pop_front();
    if (cb) cb();
  }
}

void ShutdownCleaner::dismiss() {
  std::lock_guard<std::mutex> g(mu_);
  callbacks_.clear();
}

size_t ShutdownCleaner::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return callbacks_.size();
}

}  // namespace zemra
