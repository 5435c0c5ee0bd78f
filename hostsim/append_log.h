// An appended JSON-lines file shared by the processes of a host: the
// journal's file and the host's appended logs (append_log.cc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostsim {

using json = nlohmann::json;

// A JSON-lines file that several processes append to, one whole line per
// write. Past `max_bytes` it is renamed to "<file>.1" (replacing the older
// one) and a new file is begun, so it never holds more than about twice that.
class AppendLog {
 public:
  AppendLog(std::filesystem::path file, uint64_t max_bytes);
  ~AppendLog();
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;
  void append(const std::string& line);  // `line` ends with a newline
  void set_max_bytes(uint64_t n);
  // Every entry of "<file>.1" and then of the file.
  static std::vector<json> read(const std::filesystem::path& file);

 private:
  void reopen_locked();
  static constexpr uint64_t kCheckBytes = 64 * 1024;  // rotation check interval
  std::filesystem::path file_;
  uint64_t max_bytes_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t ino_ = 0;
  uint64_t since_check_ = kCheckBytes;  // check at the first append
};

}  // namespace hostsim
