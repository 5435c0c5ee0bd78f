// Failure injection: the rules that make the host's requests fail, from
// tests and from the host folder's faults.json (faults.cc).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostsim {

using json = nlohmann::json;

// Failure injection.
//
// A rule matches a request by operation name and a target text: the rule's
// target must be a substring of the request's target (an empty rule target
// matches every target). Operation names are the Win32-shaped entry points
// ("DeviceIoControl", "CreateFile", "ReadFile", "WriteFile", "FlushFileBuffers",
// "MoveFileEx", "CreateProcess", "RegSetValueEx", ...) or module names
// documented by each module. For DeviceIoControl the target is the control
// code as "0x%08X" followed by " " and the device path.
enum class FaultMode {
  kImmediate,   // fail at once with `error`
  kPending,     // go pending (ERROR_IO_PENDING), then complete with `error`
  kPendingOk,   // go pending, then complete successfully
  kPartial,     // transfer only part of the bytes (half), then fail with `error`
                // (error 0: report success with the short count)
  kDelay,       // answer as usual after `delay_ms`; with -1 not before the rule
                // is cleared (faults().clear(), faults.json replaced or removed)
};

const char* to_string(FaultMode m);

struct FaultRule {
  std::string op;
  std::string target;
  FaultMode mode = FaultMode::kImmediate;
  uint32_t error = 31;  // ERROR_GEN_FAILURE
  int count = 1;        // how many requests it fails; -1 for every one
  int skip = 0;         // let this many matching requests pass first
  int delay_ms = -1;    // kDelay: how long; -1 until cleared
  int64_t block = -1;   // data-path rules: the 4096-byte block it fails (-1: any)
};

json to_json(const FaultRule& r);
FaultRule fault_from_json(const json& j);

class Faults {
 public:
  explicit Faults(std::filesystem::path file);
  ~Faults();
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
  // Adds an in-process rule (tests). Rules from faults.json are read too and
  // re-read whenever the file changes.
  void add(FaultRule rule);
  void clear();
  // The rule that fails this request, if any; consumes one use of it. A
  // delay rule waits here and then answers none: the request is served.
  std::optional<FaultRule> check(std::string_view op, std::string_view target);
  // The same for a request on the 4096-byte blocks [first, first + count) of
  // a drive: a rule with a `block` fails it only when the range holds that
  // block; rules without one fail it as check() would.
  std::optional<FaultRule> check(std::string_view op, std::string_view target, uint64_t first,
                                 uint64_t count);

 private:
  std::optional<FaultRule> check(std::string_view op, std::string_view target, bool ranged,
                                 uint64_t first, uint64_t count);
  void reload_locked();
  bool file_may_have_changed_locked();
  void watch_locked();
  std::filesystem::path file_;
  // Change notices of the rules file's folder: the file is looked at again
  // only after a notice names it (-1: looked at on every request).
  // A forked child shares the parent's notices, and reading them would take
  // them from the parent: it watches on its own.
  int watch_fd_ = -1;
  uint64_t watch_forks_ = 0;
  bool file_dirty_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t cleared_ = 0;     // in-process clears
  uint64_t file_epoch_ = 0;  // faults.json re-reads
  std::vector<FaultRule> rules_;       // in-process
  std::vector<FaultRule> file_rules_;  // from faults.json, counts kept here
  struct FileStamp {
    uint64_t inode = 0, size = 0;
    int64_t sec = 0, nsec = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp file_stamp_{};
  bool file_seen_ = false;
};

}  // namespace hostsim
