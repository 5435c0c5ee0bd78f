/*
 * Stores service events in the SQLite table events_v2 and renders their texts from a catalogue of
 * templates. open() opens or creates the database, creates events_v2 and copies a legacy events
 * table into it, then parses the catalogue from the l10n file or the built-in text into a by-code
 * and a by-key lookup. add_event renders a template for the log and inserts a row. visit_events
 * and list_events read rows back in an epoch and severity window, decoding each row's stored keys,
 * while purge_events and count_events maintain the table. Database access after open takes db_mu_,
 * because the connection is opened without SQLite's own mutex.
 */
#include "zemraserver/service/event_db.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <limits>

#include <nlohmann/json.hpp>

#include "zemraserver/common/log.h"
#include "zemraserver/service/event_catalogue.h"
#include "zemraserver/service/logging.h"
#include "zemraserver/common/process.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/service/service_paths.h"

namespace zemra {

namespace {

using json = nlohmann::json;

constexpr const char* kTable = "events_v2";

// One prepared statement, finalized on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // ok() reflects the prepare and every bind so far, since each bind stores its result in rc_. SQL
  // with no statement in it prepares with SQLITE_OK but a null handle, and that counts as a
  // failure.
  bool ok() const { return rc_ == SQLITE_OK && s_ != nullptr; }
  // Never returns SQLITE_OK, so callers can negate or log the result as an error even when only
  // the handle is null.
  int rc() const { return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_; }
  sqlite3_stmt* get() const { return s_; }
  // A bind after a failure is skipped, so rc_ keeps the first error.
  void bind(int i, int64_t v) { if (ok()) rc_ = sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so v may go away before step. The explicit
    // length keeps embedded zero bytes.
    if (ok()) rc_ = sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(s_); }
  std::string text(int col) const {
    // A NULL column yields a null pointer and becomes an empty string. The byte count keeps any
    // embedded zero bytes.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Runs a statement that returns no rows: SQLite's result (SQLITE_DONE on success).
int exec(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  if (!st.ok()) return st.rc();
  int rc = st.step();
  // Only the first step runs, and a statement that yields a row counts as done.
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

// 1 when the table exists, 0 when not, minus the SQLite code on failure.
int table_exists(sqlite3* db, const char* name) {
  Stmt st(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  // Binding before the ok() check does no harm, because bind does nothing after a failed prepare.
  st.bind(1, std::string(name));
  if (!st.ok()) return -st.rc();
  int rc = st.step();
  if (rc != SQLITE_ROW) return -rc;
  // SQLite result codes are positive, so the negated failure codes never collide with 0 or 1.
  return sqlite3_column_int64(st.get(), 0) > 0 ? 1 : 0;
}

// SQLite stores signed 64-bit integers; epochs are far below 2^63, so an
// unsigned bound above that range is the same as the largest signed one.
int64_t clamp_u64(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

std::string keys_json(const EventKeys& keys) {
  json j = json::object();
  for (auto& [k, v] : keys) j[k] = v;
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing, so a
  // malformed value cannot abort the insert.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Creates events_v2 and copies the legacy table into it. 0 or -1. Runs in one
// transaction: a failed migration leaves no half-filled events_v2 behind, so
// the next start tries again instead of skipping the legacy rows.
int create_and_migrate(sqlite3* db) {
  // BEGIN IMMEDIATE takes the write lock at the start, so no other connection writes between the
  // table checks and the copy. Waiting for that lock is bounded by the busy timeout that open
  // sets.
  if (exec(db, "BEGIN IMMEDIATE") != SQLITE_DONE) {
    write_stdout_log(std::string("Failed to create events_v2 table: ") + sqlite3_errmsg(db) + "\n");
    return -1;
  }
  // Every failure after BEGIN goes through fail, which rolls back and returns -1.
  auto fail = [&]() {
    exec(db, "ROLLBACK");
    return -1;
  };
  log()->info("Creating new {} table ...", kTable);
  if (exec(db,
           "CREATE TABLE IF NOT EXISTS events_v2 ("
           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
           "epoch INTEGER UNSIGNED NOT NULL, "
           "severity INTEGER UNSIGNED NOT NULL, "
           "message_version INTEGER UNSIGNED NOT NULL, "
           "event_type INTEGER UNSIGNED NOT NULL, "
           "event_keys TEXT)") != SQLITE_DONE) {
    write_stdout_log(std::string("Failed to create events_v2 table: ") + sqlite3_errmsg(db) + "\n");
    return fail();
  }
  log()->info("Created new {} table", kTable);

  int legacy = table_exists(db, "events");
  if (legacy < 0) {
    log()->error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return fail();
  }
  if (legacy == 0) {
    log()->debug("No legacy table 'events' found");
    // Without a legacy table, only the empty events_v2 is committed; a failing COMMIT is rolled
    // back and reported as -1.
    return exec(db, "COMMIT") == SQLITE_DONE ? 0 : fail();
  }

  log()->info("Migrating data from table events ...");
  bool ok = true;
  {
    // The enclosing block finalizes both statements before COMMIT or ROLLBACK runs. The legacy
    // columns component_type, component_id and detail become each row's keys.
    Stmt sel(db, "SELECT epoch, severity, component_type, component_id, detail FROM events");
    // Migrated rows keep their epoch and severity and get message_version 0 and event_type 0,
    // which is the catalogue's legacy type.
    Stmt ins(db,
             "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
             "VALUES (?1, ?2, 0, 0, ?3)");
    if (!sel.ok() || !ins.ok()) {
      ok = false;
    } else {
      int rc;
      while ((rc = sel.step()) == SQLITE_ROW) {
        json keys = json::object();
        keys["component_type"] = sel.text(2);
        keys["component_id"] = sel.text(3);
        keys["detail"] = sel.text(4);
        // The insert is reset and its bindings cleared before each row, since a statement that has
        // been stepped takes new bindings only after a reset.
        sqlite3_reset(ins.get());
        sqlite3_clear_bindings(ins.get());
        ins.bind(1, static_cast<int64_t>(sqlite3_column_int64(sel.get(), 0)));
        ins.bind(2, static_cast<int64_t>(sqlite3_column_int64(sel.get(), 1)));
        ins.bind(3, keys.dump(-1, ' ', false, json::error_handler_t::replace));
        // ins.ok() also catches a bind failure on this row.
        if (!ins.ok() || ins.step() != SQLITE_DONE) {
          log()->error("Failed to migrate event: {}", sqlite3_errmsg(db));
          ok = false;
          break;
        }
      }
      // A select that ends with anything other than SQLITE_DONE, such as a read error, also fails
      // the migration.
      if (ok && rc != SQLITE_DONE) ok = false;
    }
  }
  if (!ok) {
    log()->error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return fail();
  }
  if (exec(db, "COMMIT") != SQLITE_DONE) {
    log()->error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return fail();
  }
  log()->info("Migration completed");
  return 0;
}

// Parses a catalogue text into both lookups; throws with the failure's text.
void parse_catalogue(const std::string& text, std::map<uint64_t, EventCatalogueEntry>& by_code,
                     std::map<std::string, zmapi::EventJsonEntity>& by_key) {
  // json::parse and the at()/get() calls throw on malformed text, missing fields or wrong types.
  // open catches these as std::exception.
  json doc = json::parse(text);
  if (!doc.is_object()) throw std::runtime_error("catalogue is not a JSON object");
  for (auto& [key, entry] : doc.items()) {
    const json& code_j = entry.at("code");
    // Negative and floating-point codes are rejected here.
    if (!code_j.is_number_unsigned())
      throw std::runtime_error("event " + key + ": code is not an unsigned integer");
    const uint64_t code = code_j.get<uint64_t>();
    const std::string severity = entry.at("severity").get<std::string>();
    const json& messages = entry.at("messages");
    if (!messages.is_object()) throw std::runtime_error("event " + key + ": messages is not an object");

    zmapi::EventJsonEntity entity;
    entity.set_code(code);
    entity.set_severity(severity);
    EventCatalogueEntry ce;
    // An unknown severity word becomes 10 rather than an error.
    ce.severity = event_severity_from_text(severity);
    bool first = true;
    for (auto& [ver_text, tmpl_j] : messages.items()) {
      uint64_t ver = 0;
      auto [p, ec] = std::from_chars(ver_text.data(), ver_text.data() + ver_text.size(), ver);
      // A version name must be decimal digits only. "", "1a", " 1", "+1" and numbers beyond 64
      // bits all throw.
      if (ver_text.empty() || ec != std::errc() || p != ver_text.data() + ver_text.size())
        throw std::runtime_error("event " + key + ": message version '" + ver_text +
                                 "' is not a number");
      // The entity stores the template under the normalized number, so a version named "01" is
      // kept as "1".
      std::string tmpl = tmpl_j.get<std::string>();
      (*entity.mutable_messages())[std::to_string(ver)] = tmpl;
      // Only the highest version is kept for rendering: with messages {"0": A, "2": B}, the entry
      // gets version 2 and text B. An empty messages object leaves the entry's defaults.
      if (first || ver > ce.message_version) {
        ce.message_version = ver;
        ce.template_text = tmpl;
        first = false;
      }
    }
    // When two keys share a code, by_code keeps whichever entry comes later in iteration.
    by_code[code] = ce;
    by_key[key] = entity;
  }
}

// A function-local static, created on first use. instance() and its cleanup access it only under
// singleton_lock.
std::shared_ptr<ZemraEventDB>& singleton() {
  static std::shared_ptr<ZemraEventDB> s;
  return s;
}

}  // namespace

// Maps the five severity words to 10 through 50 in rising order. Any other text, including an
// empty one, gives 10.
int event_severity_from_text(const std::string& text) {
  if (text == "info") return 10;
  if (text == "warning") return 20;
  if (text == "error") return 30;
  if (text == "critical") return 40;
  if (text == "fatal") return 50;
  return 10;
}

// Maps a drive state to its state-change event code in 10000–10006; any state not listed gives -1.
int pd_state_event_code(zmapi::PhysicalDriveState state) {
  switch (state) {
    case zmapi::PDS_ONLINE: return 10004;
    case zmapi::PDS_FAILED: return 10001;
    case zmapi::PDS_OFFLINE: return 10002;
    case zmapi::PDS_REBUILD: return 10005;
    case zmapi::PDS_MISSING: return 10003;
    case zmapi::PDS_UNCONFIGURED_GOOD: return 10006;
    case zmapi::PDS_UNCONFIGURED_BAD: return 10000;
    default: return -1;
  }
}

// Maps a drive group state to its state-change event code in 20000–20008; any state not listed
// gives -1.
int dg_state_event_code(zmapi::DriveGroupState state) {
  switch (state) {
    case zmapi::DGS_OFFLINE: return 20001;
    case zmapi::DGS_OPTIMAL: return 20005;
    case zmapi::DGS_DEGRADED: return 20002;
    case zmapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case zmapi::DGS_RECOVERY: return 20006;
    case zmapi::DGS_FAILED: return 20000;
    case zmapi::DGS_INIT: return 20007;
    case zmapi::DGS_RESYNC: return 20008;
    case zmapi::DGS_RESCUE: return 20003;
    default: return -1;
  }
}

ZemraEventDB::ZemraEventDB(sqlite3* db, std::map<uint64_t, EventCatalogueEntry> by_code,
                           std::map<std::string, zmapi::EventJsonEntity> by_key)
    : db_(db), by_code_(std::move(by_code)), by_key_(std::move(by_key)) {}

// The kept list statement is finalized first, since sqlite3_close will not close a connection that
// still has unfinalized statements.
ZemraEventDB::~ZemraEventDB() {
  sqlite3_finalize(list_stmt_);
  sqlite3_close(db_);
}

std::shared_ptr<ZemraEventDB> ZemraEventDB::instance() {
  // The check and the open run under one lock, so concurrent first calls open the database only
  // once.
  std::lock_guard<std::recursive_mutex> g(singleton_lock());
  auto& s = singleton();
  if (s) return s;
  // A failed open leaves the pointer empty and registers no cleanup, so the next call tries again.
  s = open(service_event_db_path(), service_l10n_path());
  if (s) {
    // The cleanup drops only the process-wide reference; holders of a returned shared_ptr keep the
    // object alive until they release it.
    add_process_cleanup([] {
      std::lock_guard<std::recursive_mutex> g2(singleton_lock());
      singleton().reset();
    });
  }
  return s;
}

std::shared_ptr<ZemraEventDB> ZemraEventDB::open(const std::string& db_path,
                                                 const std::string& l10n_path) {
  // The built-in text is replaced below only when the l10n file can be read.
  std::string text(builtin_event_catalogue());

  // SQLite gives its journal the database file's access rights.
  restrict_to_owner_and_group(db_path);
  sqlite3* db = nullptr;
  // NOMUTEX puts the connection in multi-thread mode, where SQLite does not serialize use of one
  // connection; db_mu_ does that instead.
  int rc = sqlite3_open_v2(db_path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    log()->error("Failed to open event database: {}", rc);
    log()->error("Event database file: {}", db_path);
    // sqlite3_close also frees the handle that a failed open returns.
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 5000 ms on a locked database before returning SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);

  int exists = table_exists(db, kTable);
  if (exists < 0) {
    log()->error("Table check failed: {}", sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  // An existing events_v2 skips migration entirely, so legacy rows are copied only by the run
  // whose transaction creates the table.
  if (exists == 0 && create_and_migrate(db) == -1) {
    sqlite3_close(db);
    return nullptr;
  }

  std::string file_text;
  if (service_read_file(l10n_path, file_text) != 0) {
    log()->info("No L10N file found, using built-in EN-US");
  } else {
    text = std::move(file_text);
  }

  std::map<uint64_t, EventCatalogueEntry> by_code;
  std::map<std::string, zmapi::EventJsonEntity> by_key;
  // A catalogue that fails to parse makes open fail and closes the database; the built-in text is
  // not tried instead.
  try {
    parse_catalogue(text, by_code, by_key);
  } catch (const std::exception& e) {
    log()->error("Parsing L10N json file failed: {}", e.what());
    sqlite3_close(db);
    return nullptr;
  }
  return std::shared_ptr<ZemraEventDB>(new ZemraEventDB(db, std::move(by_code), std::move(by_key)));
}

// Placeholders are what the pattern \$\{([^}]+)\} finds from left to right: a
// "${", then one or more characters other than "}", then "}". Scanned by hand
// with the same result as the regular expression.
std::string ZemraEventDB::render_message(const std::string& tmpl, const EventKeys& keys) {
  std::string out;
  size_t copied = 0;  // tmpl[0, copied) is in out
  size_t from = 0;
  for (;;) {
    const size_t open = tmpl.find("${", from);
    if (open == std::string::npos) break;
    // The search for '}' starts after "${", and the first '}' found ends the name, so a name never
    // contains '}'.
    const size_t close = tmpl.find('}', open + 2);
    if (close == std::string::npos) break;  // no later placeholder can close either
    if (close == open + 2) {                // "${}": no name, look again one further
      from = open + 1;
      continue;
    }
    out.append(tmpl, copied, open - copied);
    auto k = keys.find(tmpl.substr(open + 2, close - open - 2));
    out += k == keys.end() ? std::string("???") : k->second;
    // Scanning resumes after the '}' in tmpl, and values go only into out, so a value that
    // contains "${" is never expanded.
    copied = from = close + 1;
  }
  // Copies the text after the last placeholder, or the whole template when it has none.
  out.append(tmpl, copied, std::string::npos);
  return out;
}

// Returns 0 on success, -2 for a type not in the catalogue, and a negated SQLite code when the
// insert fails. The log line is written before the insert, so it appears even when the insert
// fails.
int ZemraEventDB::add_event(uint64_t type, const EventKeys& keys) {
  auto it = by_code_.find(type);
  if (it == by_code_.end()) {
    log()->error("Event type {} not found. Event will NOT be logged.", type);
    return -2;
  }
  const EventCatalogueEntry& e = it->second;
  const std::string text = render_message(e.template_text, keys);
  // Severities 30, 40 and 50 all log as errors; any other value logs at debug.
  switch (e.severity) {
    case 10: log()->info("{}", text); break;
    case 20: log()->warn("{}", text); break;
    case 30:
    case 40:
    case 50: log()->error("{}", text); break;
    default: log()->debug("{}", text); break;
  }

  // The epoch is whole seconds since the system clock's epoch, the unit that visit_events filters
  // on and purge_events compares with.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Rendering and logging run before the lock, so only the insert is serialized.
  std::lock_guard<std::mutex> g(db_mu_);
  Stmt st(db_,
          "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, now);
  st.bind(2, static_cast<int64_t>(e.severity));
  // Only the keys are stored, not the rendered text; message_version records which template
  // version the row's keys belong to.
  st.bind(3, clamp_u64(e.message_version));
  st.bind(4, clamp_u64(type));
  st.bind(5, keys_json(keys));
  int rc = st.ok() ? st.step() : st.rc();
  if (rc != SQLITE_DONE) {
    log()->error("Failed to insert event: {}", sqlite3_errmsg(db_));
    // A row from an insert is reported as SQLITE_ERROR, so the caller always gets a negative code.
    return -(rc == SQLITE_ROW ? SQLITE_ERROR : rc);
  }
  return 0;
}

namespace {

// The keys of one row as views: into the row's own text when it could be
// read in place, else into `owned`.
struct RowKeys {
  // Views into SQLite's column text stay valid only until the statement is stepped again or reset.
  std::vector<std::pair<std::string_view, std::string_view>> views;
  // Holds parsed strings for rows the fast path rejects. It is kept across rows and cleared only
  // when the parser path runs.
  std::vector<std::pair<std::string, std::string>> owned;
};

// The stored keys as list_events gives them: each value as its JSON text
// with every double quote removed. Most rows are flat objects of plain
// strings (no escapes, printable ASCII), whose text is the string itself;
// those are read in place, anything else through the JSON parser. False for
// text that is not a JSON object (`why` says why).
bool parse_keys(std::string_view text, RowKeys& out, std::string& why) {
  out.views.clear();
  // Reads one quoted string of printable ASCII without escapes and returns the text between the
  // quotes. Any other form sends the row to the JSON parser.
  auto plain = [&](size_t& at, std::string_view& s) {
    if (at >= text.size() || text[at] != '"') return false;
    const size_t from = ++at;
    while (at < text.size() && text[at] != '"') {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      // Rejecting backslashes, control bytes and bytes from 0x80 up makes the view equal to the
      // string's exact value.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++at;
    }
    if (at >= text.size()) return false;
    s = text.substr(from, at - from);
    ++at;
    return true;
  };
  auto fast = [&] {
    size_t at = 0;
    auto ws = [&] {
      while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
    };
    ws();
    if (at >= text.size() || text[at] != '{') return false;
    ++at;
    ws();
    // "{}", with or without surrounding whitespace, gives no keys.
    if (at < text.size() && text[at] == '}') {
      ++at;
      ws();
      return at == text.size();
    }
    while (true) {
      std::string_view k, v;
      ws();
      if (!plain(at, k)) return false;
      ws();
      if (at >= text.size() || text[at] != ':') return false;
      ++at;
      ws();
      if (!plain(at, v)) return false;
      bool replaced = false;
      // A repeated key replaces the earlier value in place and keeps the first position.
      for (auto& [name, value] : out.views)
        if (name == k) {
          value = v;
          replaced = true;
        }
      if (!replaced) out.views.emplace_back(k, v);
      ws();
      if (at < text.size() && text[at] == ',') {
        ++at;
        continue;
      }
      // A value that is not a plain string has already failed at plain. Reaching here means
      // something other than ',' or '}' follows a value, which also falls back to the parser.
      if (at >= text.size() || text[at] != '}') return false;
      ++at;
      ws();
      // Any text after the closing brace also falls back to the parser.
      return at == text.size();
    }
  };
  if (fast()) return true;
  // The fast path may have appended some views before it failed, so both vectors start empty.
  out.views.clear();
  out.owned.clear();
  try {
    json keys = json::parse(text);
    if (!keys.is_object()) throw std::runtime_error("event keys are not a JSON object");
    for (auto& [k, v] : keys.items()) {
      // Non-string values keep their JSON text with quotes dropped: {"n":5} gives 5. The string
      // a"b dumps as the six characters "a\"b" and is kept as a\b.
      std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
      std::erase(s, '"');
      out.owned.emplace_back(k, std::move(s));
    }
  } catch (const std::exception& e) {
    // Empty text, as from a NULL event_keys column, fails to parse and ends up here.
    why = e.what();
    return false;
  }
  // Views are taken only after owned is complete, because growing the vector can move its strings
  // and would leave earlier views dangling.
  for (const auto& [k, v] : out.owned) out.views.emplace_back(k, v);
  return true;
}

}  // namespace

int ZemraEventDB::list_events(uint64_t start, uint64_t end, int min_severity,
                              std::vector<EventRecord>& out) {
  // out is cleared first, so after a failure it holds the rows read before the error.
  out.clear();
  return visit_events(start, end, min_severity, [&](const EventRowView& row) {
    EventRecord r;
    r.id = row.id;
    r.epoch = row.epoch;
    r.severity = row.severity;
    r.message_version = row.message_version;
    r.event_type = row.event_type;
    // Copying the views into strings lets the records outlive the statement and its row buffers.
    for (const auto& [k, v] : row.keys) r.keys.emplace(k, v);
    out.push_back(std::move(r));
  });
}

int ZemraEventDB::visit_events(uint64_t start, uint64_t end, int min_severity,
                               const std::function<void(const EventRowView&)>& fn) {
  // Stored epochs are signed 64-bit numbers: a start beyond them admits none.
  if (start > static_cast<uint64_t>(INT64_MAX)) return 0;
  // fn runs while db_mu_ is held. That mutex is not recursive, so fn must not call this object's
  // locking methods.
  std::lock_guard<std::mutex> g(db_mu_);
  int rc = SQLITE_OK;
  // The statement is prepared on first use and kept in list_stmt_ until the destructor finalizes
  // it.
  if (!list_stmt_) {
    rc = sqlite3_prepare_v2(db_,
                            "SELECT id, epoch, severity, message_version, event_type, event_keys "
                            "FROM events_v2 WHERE severity >= ?1 AND epoch >= ?2 AND epoch <= ?3",
                            -1, &list_stmt_, nullptr);
    // A prepare that succeeds but returns no handle is treated as SQLITE_ERROR.
    if (rc == SQLITE_OK && !list_stmt_) rc = SQLITE_ERROR;
  }
  sqlite3_stmt* st = list_stmt_;
  // The kept statement is reset on every way out (an exception from `fn`
  // too), so that it holds no read lock and takes the next call's bindings.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      if (st) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    }
  } reset{st};
  // After a failed prepare, rc is already set, so binding and stepping are skipped and the error
  // is reported below. The guard skips a null handle.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 1, static_cast<int64_t>(min_severity));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, clamp_u64(start));
  // An end above INT64_MAX clamps to it, which admits every stored epoch from start onward.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 3, clamp_u64(end));
  bool stopped = false;
  if (rc == SQLITE_OK) {
    // r, keys and why are reused across rows, so their vectors keep their capacity.
    EventRowView r;
    RowKeys keys;
    std::string why;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      r.id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
      r.epoch = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
      r.severity = static_cast<uint32_t>(sqlite3_column_int64(st, 2));
      r.message_version = static_cast<uint32_t>(sqlite3_column_int64(st, 3));
      r.event_type = static_cast<int32_t>(sqlite3_column_int64(st, 4));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
      const std::string_view stored(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, 5)));
      // A row whose keys are not a JSON object stops the listing; rows already passed to fn stay
      // delivered.
      if (!parse_keys(stored, keys, why)) {
        log()->error("Parse event keys failed: {}", why);
        stopped = true;
        break;
      }
      // r.keys points into SQLite's column text or into keys.owned, and both are replaced on the
      // next row, so fn must copy anything it keeps.
      r.keys = keys.views;
      fn(r);
    }
  }
  // The error text is read before the reset, which would clear it.
  if (stopped || rc != SQLITE_DONE) {
    log()->error("Failed to list events: {}", sqlite3_errmsg(db_));
    // A stop on bad keys is reported as -SQLITE_ERROR; otherwise the SQLite code is negated.
    if (stopped || rc == SQLITE_OK || rc == SQLITE_ROW) return -SQLITE_ERROR;
    return -rc;
  }
  return 0;
}

// Returns the row count, or a negated SQLite code; a count query that yields no row is reported as
// SQLITE_ERROR.
int64_t ZemraEventDB::count_events() {
  std::lock_guard<std::mutex> g(db_mu_);
  Stmt st(db_, "SELECT count(*) FROM events_v2");
  int rc = st.ok() ? st.step() : st.rc();
  if (rc != SQLITE_ROW) {
    log()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
  }
  return sqlite3_column_int64(st.get(), 0);
}

// A before of 0 or less skips the age cut. keep = -1 keeps the newest 1000 rows: with 1500 rows
// left after the age cut, the oldest 500 are deleted. keep = 0 empties the table.
int ZemraEventDB::purge_events(int64_t before, int32_t keep) {
  std::lock_guard<std::mutex> g(db_mu_);
  int rc = SQLITE_DONE;
  if (before > 0) {
    Stmt st(db_, "DELETE FROM events_v2 WHERE epoch < ?1");
    st.bind(1, before);
    rc = st.ok() ? st.step() : st.rc();
  }
  // The count cut runs only when the age cut succeeded, and it works on the rows that cut left.
  if (rc == SQLITE_DONE) {
    const int64_t n = keep < 0 ? 1000 : keep;
    if (n > 0) {
      // Ties in epoch are broken by id, so among events from the same second the ones with higher
      // ids are kept.
      Stmt st(db_,
              "DELETE FROM events_v2 WHERE id NOT IN "
              "(SELECT id FROM events_v2 ORDER BY epoch DESC, id DESC LIMIT ?1)");
      st.bind(1, n);
      rc = st.ok() ? st.step() : st.rc();
    } else {
      Stmt st(db_, "DELETE FROM events_v2");
      rc = st.ok() ? st.step() : st.rc();
    }
  }
  if (rc != SQLITE_DONE) {
    log()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -(rc == SQLITE_ROW ? SQLITE_ERROR : rc);
  }
  return 0;
}

}  // namespace zemra
