/*
 * Holds the entry's cleaner and lock as atomic pointers that set_process_objects installs or
 * clears; singleton_lock falls back to a static mutex, and add_process_cleanup drops the callback,
 * when none is installed.
 */
#include "zemraserver/common/process.h"

#include <atomic>

namespace zemra {

namespace {
std::atomic<ShutdownCleaner*> g_cleaner{nullptr};
std::atomic<std::recursive_mutex*> g_lock{nullptr};
std::recursive_mutex g_fallback_lock;
}  // namespace

std::recursive_mutex& singleton_lock() {
  auto* l = g_lock.load();
  return l ? *l : g_fallback_lock;
}

void add_process_cleanup(ShutdownCleaner::Callback cb) {
  if (auto* c = g_cleaner.load()) c->add(std::move(cb));
}

void set_process_objects(ShutdownCleaner* cleaner, std::recursive_mutex* lock) {
  g_cleaner.store(cleaner);
  g_lock.store(lock);
}

}  // namespace zemra
