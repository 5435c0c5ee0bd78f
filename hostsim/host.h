// The simulated host: one Windows machine described by a folder.
//
//   <dir>/machine.json     what the machine has (drives, controllers, GPU, ...)
//   <dir>/disks/           sparse backing files of the disks
//   <dir>/state/           runtime state kept across processes (registry,
//                          service registry, ...), one JSON file per module
//   <dir>/journal.jsonl    one JSON object per line: every request the host
//                          answered, in order, from every process
//   <dir>/faults.json      failures to inject, editable while processes run
//
// A process picks its host from the environment variable ZEMRA_HOST; tests
// create one in a temporary folder and make it current in-process.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostsim {

using json = nlohmann::json;

inline constexpr const char* kHostEnv = "ZEMRA_HOST";

// ---------------------------------------------------------------------------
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
};

struct FaultRule {
  std::string op;
  std::string target;
  FaultMode mode = FaultMode::kImmediate;
  uint32_t error = 31;  // ERROR_GEN_FAILURE
  int count = 1;        // how many requests it fails; -1 for every one
  int skip = 0;         // let this many matching requests pass first
};

json to_json(const FaultRule& r);
FaultRule fault_from_json(const json& j);

class Faults {
 public:
  explicit Faults(std::filesystem::path file);
  // Adds an in-process rule (tests). Rules from faults.json are read too and
  // re-read whenever the file changes.
  void add(FaultRule rule);
  void clear();
  // The rule that fails this request, if any; consumes one use of it.
  std::optional<FaultRule> check(std::string_view op, std::string_view target);

 private:
  void reload_locked();
  std::filesystem::path file_;
  std::mutex mu_;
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

// ---------------------------------------------------------------------------
// Journal of what the host was asked.
class Journal {
 public:
  explicit Journal(std::filesystem::path file);
  // Appends {"seq","pid","op", ...detail}. `detail` must be an object.
  void record(std::string_view op, json detail = json::object());
  // Entries recorded by this process, optionally only those of one op.
  std::vector<json> entries(std::string_view op = {}) const;
  void clear();  // in-process copy only
  // Every entry in the journal file (all processes).
  static std::vector<json> read_file(const std::filesystem::path& file);

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  // The in-process copy keeps the newest kMaxEntries, so a long-running
  // process does not grow without bound; the file keeps everything.
  static constexpr size_t kMaxEntries = 100000;
  std::deque<json> entries_;
  uint64_t seq_ = 0;
};

// ---------------------------------------------------------------------------
class Host {
 public:
  // Creates a new host folder with `machine` as its description (overwrites
  // machine.json, keeps nothing else) and opens it.
  static std::shared_ptr<Host> create(const std::filesystem::path& dir, const json& machine);
  // Opens an existing host folder. Throws std::runtime_error when machine.json
  // is missing or unreadable.
  static std::shared_ptr<Host> open(const std::filesystem::path& dir);

  // The host this process runs on: the one set with set_current, else the one
  // named by ZEMRA_HOST (opened on first use), else null.
  static std::shared_ptr<Host> current();
  static void set_current(std::shared_ptr<Host> host);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(std::string_view rel) const { return dir_ / std::string(rel); }

  // The description. Modules read their own section; a few change it (a drive
  // pulled) and then call save_machine().
  json machine() const;
  void update_machine(const std::function<void(json&)>& fn, bool save = true);

  Journal& journal() { return journal_; }
  Faults& faults() { return faults_; }

  // Per-host state of a module, created on first use and kept for the host's
  // life (kernel driver instances, open services, ...).
  template <class T>
  T& state() {
    std::lock_guard<std::mutex> g(state_mu_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(*this), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  // Persistent module state in state/<name>.json, read and written whole
  // under a lock file so that several processes can share it.
  json load_state(std::string_view name) const;
  void save_state(std::string_view name, const json& value) const;
  void update_state(std::string_view name, const std::function<void(json&)>& fn) const;

  explicit Host(std::filesystem::path dir);

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  mutable json machine_;  // re-read when machine.json changes on disk
  mutable std::filesystem::file_time_type machine_mtime_{};
  Journal journal_;
  Faults faults_;
  std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Test helper: a host in a fresh temporary folder, current while alive.
class ScopedHost {
 public:
  explicit ScopedHost(const json& machine = json::object());
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;
  Host& operator*() const { return *host_; }
  Host* operator->() const { return host_.get(); }
  const std::shared_ptr<Host>& get() const { return host_; }
  const std::filesystem::path& dir() const { return host_->dir(); }

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<Host> previous_;
};

// Hex text of bytes (for journal payloads), at most `max` bytes shown.
std::string hex(const void* data, size_t len, size_t max = 4096);

}  // namespace hostsim
