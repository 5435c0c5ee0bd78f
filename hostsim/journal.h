// The journal of what the host was asked (journal.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/append_log.h"

namespace hostsim {

using json = nlohmann::json;

// The fields of one journal entry of a request made often, written as
// record() writes the same entry (in key order) without building it as JSON
// first.
class JournalFields {
 public:
  JournalFields& text(std::string_view key, const std::string& value);
  JournalFields& number(std::string_view key, uint64_t value);
  JournalFields& flag(std::string_view key, bool value);
  JournalFields& value(std::string_view key, const json& value);

 private:
  friend class Journal;
  std::vector<std::pair<std::string_view, std::string>> fields_;  // key, JSON text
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
  // The same entry from its fields (keys stay valid until it returns; "seq",
  // "pid" and "op" are the journal's own).
  void record_fields(std::string_view op, JournalFields&& fields);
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

}  // namespace hostsim
