// The simulated host: one Windows machine described by a folder.
//
//   <dir>/machine.json     what the machine has (drives, controllers, GPU, ...),
//                          written by create and never changed afterwards
//   <dir>/disks/           sparse backing files of the disks
//   <dir>/state/           what changes while the machine runs, shared by all
//                          processes (hostsim/shared_state.h): one JSON file per
//                          module, the generation counters, the event channel
//   <dir>/journal.jsonl    one JSON object per line: every request the host
//                          answered, in order, from every process (rotated to
//                          journal.jsonl.1 when it grows past its bound)
//   <dir>/faults.json      failures to inject, editable while processes run
//
// A process picks its host from the environment variable ZEMRA_HOST; tests
// create one in a temporary folder and make it current in-process.
#pragma once

#include <atomic>
#include <condition_variable>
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

#include "hostsim/shared_state.h"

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
  std::filesystem::path file_;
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

// ---------------------------------------------------------------------------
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

// Journal of what the host was asked.
//
// The file (all processes) is bounded by rotation. Payloads are recorded as a
// short head (payload(), 64 bytes by default; set_payload_limit asks for
// more). A process keeps its own entries in memory only when asked
// (keep_entries; ScopedHost does), bounded by bytes, oldest dropped first.
class Journal {
 public:
  static constexpr uint64_t kDefaultFileBytes = 64ull << 20;
  static constexpr size_t kDefaultPayloadBytes = 64;
  static constexpr uint64_t kDefaultKeepBytes = 64ull << 20;

  explicit Journal(std::filesystem::path file);
  // Appends {"seq","pid","op", ...detail}. `detail` must be an object.
  void record(std::string_view op, json detail = json::object());
  // Entries recorded by this process (kept ones), optionally of one op.
  std::vector<json> entries(std::string_view op = {}) const;
  void clear();  // in-process copy only
  // Keep entries in memory up to `max_bytes` of their text (0: keep none).
  void keep_entries(uint64_t max_bytes = kDefaultKeepBytes);
  // Bytes of a payload recorded (SIZE_MAX: whole payloads).
  void set_payload_limit(size_t bytes);
  size_t payload_limit() const { return payload_limit_.load(); }
  // Hex text of a payload as the journal records it.
  std::string payload(const void* data, size_t len) const;
  void set_file_limit(uint64_t bytes) { log_.set_max_bytes(bytes); }
  // Every entry in the journal file (all processes), rotated part first.
  static std::vector<json> read_file(const std::filesystem::path& file);

 private:
  AppendLog log_;
  mutable std::mutex mu_;
  std::deque<std::pair<json, size_t>> entries_;
  uint64_t keep_bytes_ = 0, kept_bytes_ = 0;
  std::atomic<size_t> payload_limit_{kDefaultPayloadBytes};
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
  // Makes `host` current; answers the host that was current before (null
  // when none was opened or set).
  static std::shared_ptr<Host> set_current(std::shared_ptr<Host> host);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(std::string_view rel) const { return dir_ / std::string(rel); }

  // The description as create wrote it (machine.json, never changed).
  const json& description() const { return description_; }
  // The machine as it is now: the description with the changes made while
  // it runs (update_machine, pulled disks, bindings) applied. Cached for the
  // generation of those changes; cheap when nothing changed.
  std::shared_ptr<const json> view() const;
  // A copy of view() (for callers that change their copy).
  json machine() const { return *view(); }
  // Changes the running machine, atomically across processes: `fn` gets the
  // current view and what it changes is kept in shared state (machine.json
  // stays as it is). `save` is kept for source compatibility and ignored.
  void update_machine(const std::function<void(json&)>& fn, bool save = true);

  Journal& journal() { return journal_; }
  Faults& faults() { return faults_; }
  SharedState& shared() const { return *shared_; }

  // Per-host state of a module, created on first use and kept for the host's
  // life (kernel driver instances, open services, ...).
  template <class T>
  T& state() {
    std::lock_guard<std::mutex> g(state_mu_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) {
      slot = std::shared_ptr<void>(new T(*this), [](void* p) { delete static_cast<T*>(p); });
      state_order_.push_back(std::type_index(typeid(T)));
    }
    return *static_cast<T*>(slot.get());
  }

  // Shared module state in state/<name>.json (SharedState): a read costs
  // nothing while it is unchanged; an update is atomic across processes and
  // writes nothing when it changes nothing.
  std::shared_ptr<const json> state_view(std::string_view name) const { return shared_->get(name); }
  json load_state(std::string_view name) const { return *shared_->get(name); }
  void save_state(std::string_view name, const json& value) const { shared_->put(name, value); }
  void update_state(std::string_view name, const std::function<void(json&)>& fn) const {
    shared_->update(name, fn);
  }
  // The host's generation: changes with every change of shared state.
  uint64_t generation() const { return shared_->generation(); }

  // Appends one record to an appended log of the host (state/<name>.jsonl,
  // bounded like the journal), e.g. the event log.
  void append_log(std::string_view name, const json& record);
  std::vector<json> read_log(std::string_view name) const;

  explicit Host(std::filesystem::path dir);
  ~Host();

 private:
  std::filesystem::path dir_;
  json description_;
  std::unique_ptr<SharedState> shared_;
  mutable std::mutex mu_;
  mutable uint64_t view_gen_ = ~uint64_t{0};
  mutable std::shared_ptr<const json> view_;
  Journal journal_;
  Faults faults_;
  std::mutex logs_mu_;
  std::map<std::string, std::unique_ptr<AppendLog>, std::less<>> logs_;
  std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> state_order_;  // creation order; destroyed in reverse
};

// The array `key` of a description object, by reference (an empty array
// when it has none): loops over the machine's lists copy nothing.
const json& section(const json& object, std::string_view key);

// Hex text of bytes (for journal payloads), at most `max` bytes shown.
std::string hex(const void* data, size_t len, size_t max = 4096);

}  // namespace hostsim
