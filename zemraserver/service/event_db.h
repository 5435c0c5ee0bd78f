// The event database (event.db, table events_v2) and the event catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zemraapi.pb.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zemra {

// Event keys: key name -> value text.
using EventKeys = std::map<std::string, std::string>;

struct EventCatalogueEntry {
  int severity = 10;             // EventSeverity number
  uint64_t message_version = 0;  // highest message version of the type
  std::string template_text;     // template of that version
};

struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;
  EventKeys keys;
};

// One row as visit_events hands it over: the keys in stored order, each name
// once (the last value of a name stored twice). The texts stay valid only
// for the call they are handed to.
struct EventRowView {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;
  std::span<const std::pair<std::string_view, std::string_view>> keys;
};

class ZemraEventDB {
 public:
  // The process singleton, created on first call under the singleton lock;
  // empty when it cannot be created (a later call tries again).
  static std::shared_ptr<ZemraEventDB> instance();

  // A database at explicit paths, not the singleton (the singleton uses the
  // install folder's conf/event.db and l10n/en-us.json). Empty on failure.
  static std::shared_ptr<ZemraEventDB> open(const std::string& db_path,
                                            const std::string& l10n_path);

  ~ZemraEventDB();
  ZemraEventDB(const ZemraEventDB&) = delete;
  ZemraEventDB& operator=(const ZemraEventDB&) = delete;

  // 0 recorded; -2 the type is not in the catalogue; else minus the SQLite code.
  int add_event(uint64_t type, const EventKeys& keys);
  // Events with min_severity <= severity and start <= epoch <= end, in id
  // order. 0 or minus the SQLite code (the list then holds what was read).
  int list_events(uint64_t start, uint64_t end, int min_severity, std::vector<EventRecord>& out);
  // The same rows, each handed to `fn` as it is read; nothing is gathered.
  // `fn` runs with the database locked and must not call back into it.
  // 0 or minus the SQLite code (the rows before the failure were handed
  // over).
  int visit_events(uint64_t start, uint64_t end, int min_severity,
                   const std::function<void(const EventRowView&)>& fn);
  // Rows of events_v2, or minus the SQLite code.
  int64_t count_events();
  // Deletes rows older than `before` (when > 0), then keeps the `keep` newest
  // (1000 when keep < 0; none when 0). 0 or minus the SQLite code.
  int purge_events(int64_t before, int32_t keep);

  // Replaces every ${name} in `tmpl` by keys[name], or "???" when absent.
  static std::string render_message(const std::string& tmpl, const EventKeys& keys);

  const std::map<uint64_t, EventCatalogueEntry>& catalogue_by_code() const { return by_code_; }
  const std::map<std::string, zmapi::EventJsonEntity>& catalogue_by_key() const { return by_key_; }

 private:
  ZemraEventDB(sqlite3* db, std::map<uint64_t, EventCatalogueEntry> by_code,
               std::map<std::string, zmapi::EventJsonEntity> by_key);

  // The connection is opened without SQLite's own per-call locking: every
  // operation below takes db_mu_ once for the whole of it instead.
  sqlite3* db_;
  std::map<uint64_t, EventCatalogueEntry> by_code_;
  std::map<std::string, zmapi::EventJsonEntity> by_key_;
  std::mutex db_mu_;
  // The listing's SELECT, prepared on first use and kept.
  sqlite3_stmt* list_stmt_ = nullptr;
};

// Severity number of a catalogue severity text ("info" 10 ... "fatal" 50;
// anything else 10).
int event_severity_from_text(const std::string& text);

// Event type of a state change, -1 for states that record none.
int pd_state_event_code(zmapi::PhysicalDriveState state);
int dg_state_event_code(zmapi::DriveGroupState state);

}  // namespace zemra
