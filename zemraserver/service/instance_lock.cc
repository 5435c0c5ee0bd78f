#include "zemraserver/service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "zemraserver/platform/paths.h"

namespace zemra {

std::string instance_lock_path() {
  return (std::filesystem::path(config_file_path()).parent_path() / "zemra_server.lock").string();
}

namespace {

// The process id the holder wrote, or "" when the file holds none.
std::string holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char c : s)
    if (c < '0' || c > '9') return "";
  return s;
}

}  // namespace

InstanceLock take_instance_lock(const std::string& path) {
  InstanceLock lock;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    lock.refusal = "Cannot open the lock file " + path + ": " + std::strerror(errno);
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const std::string pid = holder_pid(fd);
      lock.refusal = "Another zemra_server is running on this host (pid " +
                     (pid.empty() ? std::string("unknown") : pid) + ")";
    } else {
      lock.refusal = "Cannot lock " + path + ": " + std::strerror(err);
    }
    ::close(fd);
    return lock;
  }
  // Held: the descriptor stays open until the process ends.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; a second instance then says "unknown".
  }
  lock.held = true;
  return lock;
}

}  // namespace zemra
