// Process-wide objects owned by the program entry: the clean-up list that the
// process singletons file their release in, and the recursive lock under which
// every singleton is created and fetched.
#pragma once

#include <mutex>

#include "zemraserver/common/shutdown_cleaner.h"

namespace zemra {

// The process singleton lock. Outside the program entry (tests, tools) a
// static fallback lock serves, so singletons are still created safely.
std::recursive_mutex& singleton_lock();

// Files `cb` in the process clean-up list; without one (tests) the callback
// is dropped and the singleton lives until the process ends.
void add_process_cleanup(ShutdownCleaner::Callback cb);

// Installs the entry's objects (null to clear them).
void set_process_objects(ShutdownCleaner* cleaner, std::recursive_mutex* lock);

}  // namespace zemra
