// A list of clean-up callbacks run last-registered-first.
#pragma once

#include <functional>
#include <list>
#include <mutex>

namespace zemra {

class ShutdownCleaner {
 public:
  using Callback = std::function<void()>;

  ShutdownCleaner() = default;
  // Runs what is still on the list.
  ~ShutdownCleaner();
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

  // Files `cb` at the front: it runs before everything filed earlier.
  void add(Callback cb);
  // Calls every callback, last registered first, then empties the list. A
  // callback that throws leaves the rest of the list in place. Callbacks run
  // with the list's mutex held: they must not add to the list running them.
  void run_all();
  // Empties the list without calling anything.
  void dismiss();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<Callback> callbacks_;
};

}  // namespace zemra
