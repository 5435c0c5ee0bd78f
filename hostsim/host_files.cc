/*
 * Reads and writes whole files of the host folder and takes exclusive locks that work across
 * processes. write_whole writes a uniquely named temporary and then renames it over the target, so
 * a reader sees either the old contents or the new ones. FileLock keeps a flock on its own
 * descriptor until it is destroyed.
 */
#include "hostsim/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hostsim {

namespace fs = std::filesystem;

bool read_whole(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

void write_whole(const fs::path& p, const std::string& bytes) {
  // One temporary per writer thread: two threads of one process writing
  // different files of one folder never share it.
  static std::atomic<uint64_t> serial{0};
  fs::path tmp = p;
  // The name carries the process id and a process-wide counter, so concurrent writers in different
  // processes or threads never share one temporary.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++serial);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, p);
}

FileLock::FileLock(const fs::path& p) {
  // Each FileLock opens its own descriptor, and flock locks belong to the open file description,
  // so two FileLocks on one file exclude each other even within one process.
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open lock file " + p.string());
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace hostsim
