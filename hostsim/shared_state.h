// State that the processes of one host share while the machine runs.
//
// Each module keeps its state as one JSON value in state/<name>.json. A
// change is a read-modify-write under the module's lock file, so two
// processes changing one module at once lose nothing, and the new value is
// renamed into place whole. Every change bumps two counters in the mapped
// file state/generations: the host's generation and the module's own. A
// reader compares the module's counter with the one its cached copy was read
// at and re-reads the file only when they differ, so an unchanged module
// costs one atomic load, and a change is seen at the next read in every
// process, however close in time (no file timestamps). An update that leaves
// the value as it was writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hostsim {

class SharedState {
 public:
  // `dir` is the host's state/ folder (created when missing).
  explicit SharedState(std::filesystem::path dir);
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // The module's current value (an empty object when it has none yet).
  std::shared_ptr<const nlohmann::json> get(std::string_view name);
  // Changes the module's value atomically across processes and answers the
  // new value. Nothing is written when `fn` leaves the value unchanged.
  std::shared_ptr<const nlohmann::json> update(std::string_view name,
                                               const std::function<void(nlohmann::json&)>& fn);
  // Replaces the module's value (written only when it differs).
  void put(std::string_view name, const nlohmann::json& value);

  // The host's generation: bumped by every change of any module.
  uint64_t generation() const;
  // The module's generation: bumped by every change of it (modules can share
  // a counter; a shared counter only causes an extra re-read).
  uint64_t generation(std::string_view name) const;

  // Counters of this process, for tests and benchmarks.
  uint64_t file_reads() const { return reads_.load(); }
  uint64_t file_writes() const { return writes_.load(); }

  // The mapped word of a named counter, for waiters (event channel,
  // service controls).
  std::atomic<uint64_t>* counter(std::string_view name) const;

 private:
  struct Cached {
    uint64_t gen = ~uint64_t{0};
    std::shared_ptr<const nlohmann::json> value;
  };
  std::shared_ptr<const nlohmann::json> read_file(const std::string& name);
  size_t slot(std::string_view name) const;

  std::filesystem::path dir_;
  int fd_ = -1;
  uint64_t* words_ = nullptr;  // mapped counters: [0] host, [1..] modules
  std::mutex mu_;
  std::map<std::string, Cached, std::less<>> cache_;
  std::atomic<uint64_t> reads_{0}, writes_{0};
};

// Waiting on a mapped counter across processes: wait_counter sleeps while
// the counter's low 32 bits still read as `seen`, at most `timeout_ms` (-1:
// no bound); wake_counter wakes every process and thread that waits on it.
// A change made before the wake is never slept through.
void wait_counter(std::atomic<uint64_t>* counter, uint64_t seen, int timeout_ms);
void wake_counter(std::atomic<uint64_t>* counter);

}  // namespace hostsim
