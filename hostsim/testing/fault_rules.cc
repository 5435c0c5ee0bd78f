// The in-process fault rules that tests add (faults.json is the file's).
#include "hostsim/host.h"

namespace hostsim {

void Faults::add(FaultRule rule) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back(std::move(rule));
}

void Faults::clear() {
  {
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
    ++cleared_;
  }
  cv_.notify_all();
}

}  // namespace hostsim
