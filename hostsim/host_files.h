// File helpers of the simulated host's own folder.
#pragma once

#include <filesystem>
#include <string>

namespace hostsim {

// The whole file; false when it cannot be read.
bool read_whole(const std::filesystem::path& p, std::string& out);
// Writes a file through a temporary beside it and a rename, so that readers
// in other processes never see a half-written file. Throws on failure.
void write_whole(const std::filesystem::path& p, const std::string& bytes);

// An exclusive advisory lock on a lock file, held while alive. Two locks of
// one file exclude each other also within one process.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace hostsim
