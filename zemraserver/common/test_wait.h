// Test helper: waits for a condition that another thread or process brings
// about, checking it every few milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zemra::testing {

// True once `cond` holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace zemra::testing
