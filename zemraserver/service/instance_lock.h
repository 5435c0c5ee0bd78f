// One zemra_server per host: an exclusive lock on a file of the install
// folder's conf/, held for as long as the process lives. The lock goes with
// the process, however it ends, so a crash never leaves a stale lock behind.
#pragma once

#include <string>

namespace zemra {

// conf/zemra_server.lock of the install folder.
std::string instance_lock_path();

struct InstanceLock {
  bool held = false;
  // When not held: the message to show ("Another zemra_server is running on
  // this host (pid N)", or why the lock file could not be used).
  std::string refusal;
};

// Takes the lock on `path` and writes this process id into the file. The
// descriptor is kept open (and not inherited by child programs) until exit.
InstanceLock take_instance_lock(const std::string& path);

}  // namespace zemra
