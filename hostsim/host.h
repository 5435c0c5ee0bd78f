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

#include "hostsim/faults.h"
#include "hostsim/journal.h"
#include "hostsim/shared_state.h"

namespace hostsim {

using json = nlohmann::json;

inline constexpr const char* kHostEnv = "ZEMRA_HOST";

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
  // stays as it is).
  void update_machine(const std::function<void(json&)>& fn);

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
