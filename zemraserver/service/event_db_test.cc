/*
 * Tests for ZemraEventDB. Each fixture test gets a fresh temporary folder holding its own event.db
 * and en-us.json, opens the database at those paths through ZemraEventDB::open, and checks the
 * results three ways: through the public calls, through SQL run on the file from a second SQLite
 * connection, and through log lines caught by LogCapture. Rows are often seeded with raw INSERTs,
 * so that epochs, severities and stored keys texts can be chosen freely, including texts add_event
 * would never write. Tests that expect the built-in catalogue rely on the folder holding no
 * en-us.json.
 */
#include "zemraserver/service/event_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/service/event_catalogue.h"
#include "zemraserver/common/process.h"
#include "zemraserver/common/shutdown_cleaner.h"

namespace zemra {
namespace {

namespace fs = std::filesystem;

// Gives each test a private directory, so repeated runs or two test processes never share a
// database file.
class EventDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, e.g. zemra_event_db_4321_Purge under
    // the system temp folder, so no two tests meet on one path.
    dir_ = fs::temp_directory_path() /
           ("zemra_event_db_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier crashed run left, so every test starts with neither event.db nor
    // en-us.json present.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string db_path() const { return (dir_ / "event.db").string(); }
  std::string l10n_path() const { return (dir_ / "en-us.json").string(); }
  // Explicit paths, never the process singleton; each call builds a new object with its own
  // connection.
  std::shared_ptr<ZemraEventDB> open() { return ZemraEventDB::open(db_path(), l10n_path()); }

  // Runs SQL on the database file directly (fixtures and checks).
  void sql(const std::string& text) {
    // A separate connection per call, closed before the result is asserted. ASSERT inside this
    // void helper ends only the helper, not the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    // The error text is copied before sqlite3_free releases it, so the failure message can still
    // be printed after the connection is closed.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  // Adds a row with a chosen epoch.
  void insert(int64_t epoch, int severity, int type, const std::string& keys) {
    // The id is left to AUTOINCREMENT, so rows inserted into a fresh table get ids 1, 2, 3 ... in
    // insert order, which the tests' expected id lists depend on. keys is pasted between single
    // quotes unchanged, and message_version is 0 on every row.
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
        std::to_string(epoch) + ", " + std::to_string(severity) + ", 0, " + std::to_string(type) +
        ", '" + keys + "')");
  }
  // Lists every row (epoch 0 up to the largest uint64, minimum severity 0) and keeps only the ids,
  // in the id order list_events returns. EXPECT is used because a function returning a value
  // cannot use ASSERT.
  std::vector<uint64_t> ids(ZemraEventDB& db) {
    std::vector<EventRecord> out;
    EXPECT_EQ(db.list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
    std::vector<uint64_t> v;
    for (auto& r : out) v.push_back(r.id);
    return v;
  }

  fs::path dir_;
};

// With no localisation file the built-in set is loaded; both lookups then hold kBuiltinEventTypes
// entries.
TEST_F(EventDbTest, BuiltInCatalogueWithoutLocalisationFile) {
  testing::LogCapture cap;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(cap.has(spdlog::level::info, "No L10N file found, using built-in EN-US"));
  EXPECT_EQ(db->catalogue_by_code().size(), static_cast<size_t>(kBuiltinEventTypes));
  EXPECT_EQ(db->catalogue_by_key().size(), static_cast<size_t>(kBuiltinEventTypes));
  // at() throws on an absent code, so these lines also prove that the codes are present.
  const auto& e = db->catalogue_by_code().at(20027);
  EXPECT_EQ(e.template_text, "DG${dg_id} CC has started.");
  EXPECT_EQ(e.severity, 10);
  // 20000 is the drive-group failed type (see dg_state_event_code(DGS_FAILED) below), stored at
  // 50, the fatal end of the severity scale.
  EXPECT_EQ(db->catalogue_by_code().at(20000).severity, 50);
  EXPECT_EQ(db->catalogue_by_key().at("ov.raid.vd.created").code(), 30002u);
  EXPECT_EQ(db->catalogue_by_key().at("ov.raid.pd.state_failed").severity(), "critical");
}

// Each recording is also logged, rendered from its template, at a level that follows the type's
// severity: here 30002 logs at info, 20000 at err and 10010 at warn.
TEST_F(EventDbTest, AddEventStoresRowAndLogsAtSeverityLevel) {
  auto db = open();
  ASSERT_TRUE(db);
  testing::LogCapture cap;
  // Read before recording; the stored epoch is compared against it, so it is counted in the same
  // seconds as std::time.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(db->add_event(30002, {{"vd_id", "1"}, {"dg_id", "0"}}), 0);
  ASSERT_EQ(db->add_event(20000, {{"dg_id", "2"}, {"st_old", "OPTIMAL"}}), 0);
  ASSERT_EQ(db->add_event(10010, {{"pd_id", "4"}}), 0);
  EXPECT_TRUE(cap.has(spdlog::level::info, "Virtual Drive 1 of Drive Group 0 has been created."));
  EXPECT_TRUE(cap.has(spdlog::level::err, "Drive Group 2 state has transitioned from OPTIMAL to failed."));
  EXPECT_TRUE(cap.has(spdlog::level::warn, "Physical Drive 4 has been hot removed."));

  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].event_type, 30002);
  EXPECT_EQ(out[0].severity, 10u);
  EXPECT_EQ(out[1].severity, 50u);
  EXPECT_GE(out[0].epoch, before);
  // Keys come back as a std::map, so the order in which add_event got them does not matter.
  EXPECT_EQ(out[0].keys, (EventKeys{{"dg_id", "0"}, {"vd_id", "1"}}));
  EXPECT_EQ(db->count_events(), 3);
}

TEST_F(EventDbTest, StoredKeysAreCompactJsonWithSortedNames) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->add_event(30002, {{"vd_id", "1"}, {"dg_id", "0"}}), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // A second connection sees the raw stored text rather than the parsed listing: compact JSON,
  // names sorted, and version 0 for the built-in 30002 type.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT event_keys, message_version FROM events_v2", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
            R"({"dg_id":"0","vd_id":"1"})");
  EXPECT_EQ(sqlite3_column_int(st, 1), 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// 12345 is not a built-in type: add_event returns -2, logs an error and writes no row.
TEST_F(EventDbTest, UnknownTypeIsNotStored) {
  auto db = open();
  ASSERT_TRUE(db);
  testing::LogCapture cap;
  EXPECT_EQ(db->add_event(12345, {{"pd_id", "1"}}), -2);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Event type 12345 not found. Event will NOT be logged."));
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, ListingBoundsAndSeverity) {
  auto db = open();
  ASSERT_TRUE(db);
  insert(100, 10, 10004, R"({"pd_id":"1"})");
  insert(200, 20, 10002, R"({"pd_id":"2"})");
  insert(300, 40, 10001, R"({"pd_id":"3"})");
  // The fourth row holds the largest value a signed 64-bit SQLite integer can take; it is only
  // reached by the full-range and end-unbounded cases.
  insert(std::numeric_limits<int64_t>::max(), 10, 10004, R"({"pd_id":"4"})");
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t start, end;
    int sev;
    std::vector<uint64_t> ids;
  } cases[] = {
      {0, kMax, 0, {1, 2, 3, 4}},        // every row, in id order
      {100, 300, 0, {1, 2, 3}},          // both bounds inclusive
      {101, 299, 0, {2}},
      {200, 200, 0, {2}},
      {300, 100, 0, {}},                 // start above end
      {0, kMax, 20, {2, 3}},             // severity at least
      {0, kMax, 41, {}},
      {kMax, kMax, 0, {}},               // a start above every epoch
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1, kMax, 0, {}},
  };
  // The last case starts at 2^63, one past int64 max, which would read as a negative number if
  // taken as signed; like {kMax, kMax}, whose start would read as -1, it must return no rows.
  for (const auto& c : cases) {
    std::vector<EventRecord> out;
    EXPECT_EQ(db->list_events(c.start, c.end, c.sev, out), 0);
    std::vector<uint64_t> got;
    for (auto& r : out) got.push_back(r.id);
    // The streamed text names the failing case, since all cases share one loop.
    EXPECT_EQ(got, c.ids) << "start " << c.start << " end " << c.end << " severity " << c.sev;
  }
}

// A listed value loses every double quote character: the stored JSON escapes the quotes of say
// "hi", and the listing returns say \hi\, keeping the backslashes and dropping the quotes. A value
// stored as a JSON number comes back as its digits.
TEST_F(EventDbTest, ListedKeysLoseDoubleQuotesAndNumbersKeepDigits) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "say \"hi\""}}), 0);
  // Written outside add_event, with the value as an unquoted JSON number.
  insert(5, 10, 10007, R"({"pd_id":7})");
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].keys.at("pd_id"), "say \\hi\\");
  EXPECT_EQ(out[1].keys.at("pd_id"), "7");
}

// Every shape of stored keys text reads as the JSON reader gives it, the
// plain strings the service writes and anything else alike.
TEST_F(EventDbTest, StoredKeysTextsReadAsTheJsonReaderGivesThem) {
  struct Case {
    const char* text;
    EventKeys want;
  } cases[] = {
      {R"({"pd_id":"3","serial":"SIM1"})", {{"pd_id", "3"}, {"serial", "SIM1"}}},
      {R"( { "a" : "x" , "b":"" } )", {{"a", "x"}, {"b", ""}}},
      {R"({})", {}},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {R"({"a":"tab\there"})", {{"a", "tab\\there"}}},
      {R"({"a":"q\"q"})", {{"a", "q\\q"}}},
      {R"({"a":"\u00e9t\u00e9"})", {{"a", "\xC3\xA9t\xC3\xA9"}}},
      {"{\"a\":\"\xC3\xA9\"}", {{"a", "\xC3\xA9"}}},
      {R"({"a":7,"b":true,"c":null,"d":[1,"x"]})", {{"a", "7"}, {"b", "true"}, {"c", "null"}, {"d", "[1,x]"}}},
      {R"({"a\"k":"v"})", {{"a\"k", "v"}}},
  };
  // Rows get epochs 1, 2, 3 ... and, in the fresh table, ids in the same order, so out[i] pairs
  // with cases[i].
  auto db = open();
  ASSERT_TRUE(db);
  int64_t epoch = 1;
  for (const auto& c : cases) insert(epoch++, 10, 10004, c.text);
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].keys, cases[i].want) << cases[i].text;
}

// Row 2 is not JSON: the listing returns a negative result, keeps row 1 in out and never reaches
// row 3. Both the parse error and the listing error are logged.
TEST_F(EventDbTest, UnreadableKeysStopTheListing) {
  auto db = open();
  ASSERT_TRUE(db);
  insert(1, 10, 10004, R"({"pd_id":"1"})");
  insert(2, 10, 10004, "not json");
  insert(3, 10, 10004, R"({"pd_id":"3"})");
  testing::LogCapture cap;
  std::vector<EventRecord> out;
  EXPECT_LT(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  EXPECT_EQ(out.size(), 1u);  // the rows read so far
  EXPECT_TRUE(cap.has(spdlog::level::err, "Parse event keys failed: "));
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to list events: "));
}

// The listing's statement is kept between calls: a listing left early, by
// a failure or by the caller, must leave no read lock on the file behind and
// no state in the statement.
TEST_F(EventDbTest, ListingLeftEarlyLeavesTheDatabaseUsable) {
  auto db = open();
  ASSERT_TRUE(db);
  for (int i = 1; i <= 3; ++i) insert(i, 10, 10004, R"({"pd_id":"1"})");
  // The callback throws on the first row, so visit_events is left through an exception in the
  // middle of stepping the kept statement.
  int seen = 0;
  EXPECT_THROW(db->visit_events(0, std::numeric_limits<uint64_t>::max(), 0,
                                [&](const EventRowView&) {
                                  ++seen;
                                  throw std::runtime_error("caller gives up");
                                }),
               std::runtime_error);
  EXPECT_EQ(seen, 1);
  insert(4, 10, 10004, "not json");  // another connection writes: no lock is held
  std::vector<EventRecord> out;
  // The unreadable row makes this listing fail as well, a second early exit, this time from inside
  // list_events.
  EXPECT_LT(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  // The DELETE runs through a separate connection that needs a write lock; sql() asserts that it
  // succeeds.
  sql("DELETE FROM events_v2 WHERE epoch = 4");
  // A full listing now returns exactly rows 1..3, and the narrow listing after it returns only row
  // 2, so no earlier bounds or position carry over between calls.
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{1, 2, 3}));
  ASSERT_EQ(db->list_events(2, 2, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 2u);
}

// One connection serves every thread: events recorded from several threads
// while others list are all stored, and every listing sees whole rows.
TEST_F(EventDbTest, RecordingAndListingFromManyThreads) {
  auto db = open();
  ASSERT_TRUE(db);
  // 4 threads times 50 recordings gives 200 rows; each thread lists after every recording, so
  // listings run against concurrent inserts.
  constexpr int kThreads = 4, kEach = 50;
  // Atomic because every thread counts into it; the gtest checks run only after all threads are
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (db->add_event(10004, {{"pd_id", std::to_string(t)}}) != 0) ++failures;
        std::vector<EventRecord> out;
        if (db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out) != 0) ++failures;
        // Every row stored here has one key and type 10004; a row read half-written would fail
        // this check.
        for (const auto& r : out)
          if (r.keys.size() != 1 || r.event_type != 10004) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->count_events(), kThreads * kEach);
}

TEST_F(EventDbTest, Purge) {
  struct Case {
    const char* name;
    int64_t before;
    int32_t keep;
    std::vector<uint64_t> left;
  } cases[] = {
      {"keep 0 empties", 0, 0, {}},
      {"keep < 0 keeps 1000", 0, -1, {}},  // filled below: rows 6..1005
      {"keep 3", 0, 3, {1003, 1004, 1005}},
      {"before, then keep", 1000, 2, {1004, 1005}},
      {"before only removes older", 1003, 1000, {1003, 1004, 1005}},
  };
  // Rows 1..1005 carry epochs 1..1004, with row 1005 also at 1004. keep 3 leaves rows 1003..1005.
  // before 1000 deletes epochs below 1000 (rows 1..999), then keep 2 leaves 1004 and 1005. before
  // 1003 deletes rows 1..1002, and keep 1000 removes nothing more. keep -1 means 1000, leaving
  // rows 6..1005.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's object was destroyed at the end of its iteration, so the file can be
    // removed here and open starts a fresh table whose ids begin at 1 again.
    fs::remove(db_path());
    auto db = open();
    ASSERT_TRUE(db);
    // 1005 rows; rows 1..1005 have epochs 1..1005 except that the last two
    // share epoch 1004, so the larger id must win the tie.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
        "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "SELECT CASE WHEN i = 1005 THEN 1004 ELSE i END, 10, 0, 10004, '{}' FROM n");
    ASSERT_EQ(db->purge_events(c.before, c.keep), 0);
    auto left = ids(*db);
    // The keep < 0 case is checked by its size and end ids instead of a listed vector.
    if (c.keep < 0) {
      ASSERT_EQ(left.size(), 1000u);
      EXPECT_EQ(left.front(), 6u);
      EXPECT_EQ(left.back(), 1005u);
    } else {
      EXPECT_EQ(left, c.left);
    }
  }
}

// Rows 2 and 3 share epoch 20. Keeping 2 drops row 1; keeping 1 then drops row 2, so among equal
// epochs the larger id counts as the newer.
TEST_F(EventDbTest, SameEpochTieKeepsLargerId) {
  auto db = open();
  ASSERT_TRUE(db);
  insert(10, 10, 10004, "{}");
  insert(20, 10, 10004, "{}");
  insert(20, 10, 10004, "{}");
  ASSERT_EQ(db->purge_events(0, 2), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{2, 3}));
  ASSERT_EQ(db->purge_events(0, 1), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{3}));
}

TEST(EventRender, Placeholders) {
  struct Case {
    std::string tmpl;
    EventKeys keys;
    std::string want;
  } cases[] = {
      {"DG${dg_id} CC has started.", {{"dg_id", "3"}}, "DG3 CC has started."},
      {"DG${dg_id} CC has started.", {}, "DG??? CC has started."},
      {"${a}${b}-${a}", {{"a", "1"}, {"b", "2"}}, "12-1"},
      // Inserted values are not searched again.
      {"x${a}y", {{"a", "${b}"}, {"b", "no"}}, "x${b}y"},
      {"no placeholders", {{"a", "1"}}, "no placeholders"},
      {"${} and ${unclosed", {}, "${} and ${unclosed"},
      {"${}${a}", {{"a", "1"}}, "${}1"},
      {"$${a}}", {{"a", "1"}}, "$1}"},
      {"${a${b}", {{"a${b", "x"}, {"b", "no"}}, "x"},   // the name runs to the first "}"
      {"${a\nb}", {{"a\nb", "nl"}}, "nl"},
      {"${a}", {{"a", ""}}, ""},
      {"${ a }", {{" a ", "sp"}}, "sp"},
      {"", {}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(ZemraEventDB::render_message(c.tmpl, c.keys), c.want) << c.tmpl;
}

TEST_F(EventDbTest, LegacyTableMigratedOnce) {
  // The legacy layout: component_type, component_id and detail become the keys of the migrated
  // rows.
  sql("CREATE TABLE events (id INTEGER PRIMARY KEY, epoch INTEGER, severity INTEGER, "
      "component_type TEXT, component_id INTEGER, detail TEXT)");
  // The doubled single quote is SQL's escape and is stored as one quote; the double quotes
  // exercise the listing's quote handling.
  sql("INSERT INTO events (epoch, severity, component_type, component_id, detail) VALUES "
      "(111, 20, 'pd', 3, 'drive ''3'' \"removed\"'), (222, 40, 'dg', 1, 'failed')");
  {
    testing::LogCapture cap;
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(cap.has(spdlog::level::info, "Migrating data from table events ..."));
    EXPECT_TRUE(cap.has(spdlog::level::info, "Migration completed"));
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].epoch, 111u);
    EXPECT_EQ(out[0].severity, 20u);
    // Migrated rows have no catalogue type: event_type and message_version are both 0, while epoch
    // and severity carry over.
    EXPECT_EQ(out[0].event_type, 0);
    EXPECT_EQ(out[0].message_version, 0u);
    EXPECT_EQ(out[0].keys.at("component_type"), "pd");
    // The integer 3 in component_id comes back as the text "3".
    EXPECT_EQ(out[0].keys.at("component_id"), "3");
    // Double quotes are lost as in any listed value, with a backslash left in each place.
    EXPECT_EQ(out[0].keys.at("detail"), "drive '3' \\removed\\");
    EXPECT_EQ(out[1].keys.at("detail"), "failed");
  }
  {
    // A second open must not migrate again: the count stays 2, not 4.
    testing::LogCapture cap;
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_FALSE(cap.has("Migrating"));
    EXPECT_EQ(db->count_events(), 2);
  }
  // The legacy table is left as it was.
  sqlite3* raw = nullptr;
  // The legacy table still holds both rows after migrating.
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM events", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(EventDbTest, FailedMigrationLeavesNoHalfTableAndRetries) {
  // A legacy table without the detail column cannot be read.
  sql("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT)");
  sql("INSERT INTO events VALUES (1, 10, 'pd', '1')");
  {
    testing::LogCapture cap;
    // The migration failure makes open return no database at all.
    EXPECT_FALSE(open());
    EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to migrate data: "));
  }
  // events_v2 was rolled back: once the legacy table is readable the next
  // start migrates it.
  sql("ALTER TABLE events ADD COLUMN detail TEXT");
  auto db = open();
  ASSERT_TRUE(db);
  // The single legacy row is migrated on the retry.
  EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventDbTest, LocalisationFileReplacesCatalogue) {
  // The highest message version, 2, supplies the template. "warning" maps to 20 and the unknown
  // "bogus" to 10, and the extra once_event and description fields are accepted.
  std::ofstream(l10n_path()) << R"({
    "ov.raid.x.one": {"code": 7, "severity": "warning", "messages": {"0": "old ${a}", "2": "new ${a}"}},
    "ov.raid.x.two": {"code": 8, "severity": "bogus", "messages": {"0": "two"}, "once_event": true, "description": "d"}
  })";
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->catalogue_by_code().size(), 2u);
  const auto& one = db->catalogue_by_code().at(7);
  EXPECT_EQ(one.message_version, 2u);
  EXPECT_EQ(one.template_text, "new ${a}");
  EXPECT_EQ(one.severity, 20);
  EXPECT_EQ(db->catalogue_by_code().at(8).severity, 10);  // unknown severity text
  const auto& entity = db->catalogue_by_key().at("ov.raid.x.one");
  // The key lookup keeps every version's message, not only the newest.
  EXPECT_EQ(entity.messages().size(), 2u);
  EXPECT_EQ(entity.messages().at("2"), "new ${a}");
  EXPECT_EQ(entity.severity(), "warning");

  testing::LogCapture cap;
  ASSERT_EQ(db->add_event(7, {{"a", "x"}}), 0);
  // The recording renders version 2's template and logs it at warn, and the row stores
  // message_version 2.
  EXPECT_TRUE(cap.has(spdlog::level::warn, "new x"));
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message_version, 2u);
  EXPECT_EQ(db->add_event(30002, {}), -2);  // the built-in types are gone
}

// Each text below makes open return no database and log the L10N parse error: bad JSON, a missing
// or mistyped field, a negative code, a version name that is not a number, a non-string template,
// a top-level array, or bytes that are not UTF-8.
TEST_F(EventDbTest, BrokenLocalisationFileLeavesNoDatabase) {
  const char* bad[] = {
      "not json at all",
      R"({"ov.raid.x": {"severity": "info", "messages": {"0": "t"}}})",             // no code
      R"({"ov.raid.x": {"code": 1, "messages": {"0": "t"}}})",                      // no severity
      R"({"ov.raid.x": {"code": 1, "severity": "info"}})",                          // no messages
      R"({"ov.raid.x": {"code": "1", "severity": "info", "messages": {"0": "t"}}})", // code text
      R"({"ov.raid.x": {"code": -1, "severity": "info", "messages": {"0": "t"}}})", // negative
      R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"v1": "t"}}})", // version
      R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"0": 5}}})",    // template
      R"([1, 2])",
      // A message template that is not UTF-8 would reach the catalogue reply.
      "{\"ov.raid.x\": {\"code\": 1, \"severity\": \"info\", \"messages\": {\"0\": \"caf\xE9\"}}}",
      "{\"ov.raid.\xE9\": {\"code\": 1, \"severity\": \"info\", \"messages\": {\"0\": \"t\"}}}",
  };
  for (const char* text : bad) {
    // trunc rewrites the file for each case, and each open is a fresh attempt at the same path.
    std::ofstream(l10n_path(), std::ios::trunc) << text;
    testing::LogCapture cap;
    EXPECT_FALSE(open()) << text;
    EXPECT_TRUE(cap.has(spdlog::level::err, "Parsing L10N json file failed: ")) << text;
  }
}

TEST_F(EventDbTest, DatabaseIsReadableByOwnerAndGroupOnly) {
  // Only the permission bits are compared, not file type bits.
  const auto mode = [this] { return fs::status(db_path()).permissions() & fs::perms::all; };
  const fs::perms owner_and_group =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  // A new database, also under a lax creation mask.
  const mode_t old_mask = ::umask(0);
  auto db = open();
  ::umask(old_mask);
  ASSERT_TRUE(db);
  EXPECT_EQ(mode(), owner_and_group);
  ASSERT_EQ(db->add_event(30002, {{"vd", "0"}}), 0);
  // Closes the connection before the mode is widened and the file reopened.
  db.reset();
  // One that an earlier version left open to everyone.
  fs::permissions(db_path(), fs::perms::all);
  db = open();
  ASSERT_TRUE(db);
  // Reopening narrows the mode back to 0640 and keeps the recorded row.
  EXPECT_EQ(mode(), owner_and_group);
  EXPECT_EQ(ids(*db).size(), 1u);
}

TEST_F(EventDbTest, UnopenableDatabase) {
  testing::LogCapture cap;
  // The folder "missing" does not exist, so the file cannot be created; open returns no database
  // and logs both the error and the path.
  EXPECT_FALSE(ZemraEventDB::open((dir_ / "missing" / "event.db").string(), l10n_path()));
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to open event database: "));
  EXPECT_TRUE(cap.has(spdlog::level::err,
                      "Event database file: " + (dir_ / "missing" / "event.db").string()));
}

TEST_F(EventDbTest, NewDatabaseLogsAndSchema) {
  testing::LogCapture cap;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(cap.has(spdlog::level::info, "Creating new events_v2 table ..."));
  EXPECT_TRUE(cap.has(spdlog::level::info, "Created new events_v2 table"));
  EXPECT_TRUE(cap.has(spdlog::level::debug, "No legacy table 'events' found"));
  EXPECT_FALSE(cap.has("Migrating"));

  // Columns and declared types of events_v2.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA table_info(events_v2)", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::tuple<std::string, std::string, int, int>> cols;
  while (sqlite3_step(st) == SQLITE_ROW)
    cols.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                      sqlite3_column_int(st, 3), sqlite3_column_int(st, 5));
  sqlite3_finalize(st);
  // AUTOINCREMENT keeps row numbers from being reused.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE name = 'events_v2'", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::string ddl = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  using C = std::tuple<std::string, std::string, int, int>;  // name, type, not null, pk
  // id is the only primary key column; all other columns are NOT NULL except event_keys.
  EXPECT_EQ(cols, (std::vector<C>{C{"id", "INTEGER", 0, 1},
                                  C{"epoch", "INTEGER UNSIGNED", 1, 0},
                                  C{"severity", "INTEGER UNSIGNED", 1, 0},
                                  C{"message_version", "INTEGER UNSIGNED", 1, 0},
                                  C{"event_type", "INTEGER UNSIGNED", 1, 0},
                                  C{"event_keys", "TEXT", 0, 0}}));
  EXPECT_NE(ddl.find("AUTOINCREMENT"), std::string::npos);

  // A second start finds the table and creates nothing.
  db.reset();
  // Cleared so that only the second open's log lines are checked.
  cap.clear();
  ASSERT_TRUE(open());
  EXPECT_FALSE(cap.has("Creating new"));
}

// After purge_events(0, 0) empties the table, the next row gets id 3, not 1: AUTOINCREMENT
// remembers the highest id ever handed out.
TEST_F(EventDbTest, RowNumbersAreNotReused) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "2"}}), 0);
  ASSERT_EQ(db->purge_events(0, 0), 0);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "3"}}), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{3}));
}

TEST_F(EventDbTest, NotADatabaseFailsTheTableCheck) {
  // 4096 'x' bytes do not form a SQLite database; the failure is reported by the table check, and
  // open returns no database.
  std::ofstream(db_path(), std::ios::binary) << std::string(4096, 'x');
  testing::LogCapture cap;
  EXPECT_FALSE(open());
  EXPECT_TRUE(cap.has(spdlog::level::err, "Table check failed: "));
}

TEST_F(EventDbTest, CatalogueVersionsAndDuplicateCodes) {
  // Version names are read as numbers and written back plain ("01" -> "1");
  // a later member with the same code takes its place in the code lookup,
  // while both keys stay in the key lookup.
  std::ofstream(l10n_path()) << R"({
    "ov.raid.a": {"code": 5, "severity": "info", "messages": {"01": "one", "0": "zero"}},
    "ov.raid.b": {"code": 5, "severity": "fatal", "messages": {"3": "three ${x}"}}
  })";
  auto db = open();
  ASSERT_TRUE(db);
  const auto& a = db->catalogue_by_key().at("ov.raid.a");
  EXPECT_EQ(a.messages().size(), 2u);
  EXPECT_EQ(a.messages().at("1"), "one");
  EXPECT_EQ(a.messages().at("0"), "zero");
  EXPECT_EQ(a.messages().count("01"), 0u);
  EXPECT_EQ(a.code(), 5u);
  EXPECT_EQ(db->catalogue_by_key().size(), 2u);
  // Both keys share code 5, leaving one code entry, and it comes from ov.raid.b: severity 50 and
  // version 3 with its template.
  ASSERT_EQ(db->catalogue_by_code().size(), 1u);
  const auto& e = db->catalogue_by_code().at(5);
  EXPECT_EQ(e.severity, 50);
  EXPECT_EQ(e.message_version, 3u);
  EXPECT_EQ(e.template_text, "three ${x}");
}

// One type per severity text plus an unknown one: info and unknown log at info, warning at warn,
// and error, critical and fatal all at err. The stored severities run 10 to 50 in tens, with the
// unknown text at 10.
TEST_F(EventDbTest, LogLevelFollowsSeverity) {
  std::ofstream(l10n_path()) << R"({
    "ov.raid.i": {"code": 1, "severity": "info", "messages": {"0": "sev info"}},
    "ov.raid.w": {"code": 2, "severity": "warning", "messages": {"0": "sev warning"}},
    "ov.raid.e": {"code": 3, "severity": "error", "messages": {"0": "sev error"}},
    "ov.raid.c": {"code": 4, "severity": "critical", "messages": {"0": "sev critical"}},
    "ov.raid.f": {"code": 5, "severity": "fatal", "messages": {"0": "sev fatal"}},
    "ov.raid.u": {"code": 6, "severity": "other", "messages": {"0": "sev other"}}
  })";
  auto db = open();
  ASSERT_TRUE(db);
  const std::pair<uint64_t, spdlog::level::level_enum> cases[] = {
      {1, spdlog::level::info}, {2, spdlog::level::warn}, {3, spdlog::level::err},
      {4, spdlog::level::err},  {5, spdlog::level::err},  {6, spdlog::level::info}};
  for (auto& [code, level] : cases) {
    testing::LogCapture cap;
    ASSERT_EQ(db->add_event(code, {}), 0);
    // Each recording writes exactly one log line.
    ASSERT_EQ(cap.lines().size(), 1u) << code;
    EXPECT_EQ(cap.lines()[0].level, level) << code;
  }
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
  std::vector<uint32_t> sev;
  for (auto& r : out) sev.push_back(r.severity);
  EXPECT_EQ(sev, (std::vector<uint32_t>{10, 20, 30, 40, 50, 10}));
}

// The process singleton: the install folder's database and the
// localisation file at its fixed path, dropped by the process clean-up list.
TEST_F(EventDbTest, SingletonUsesInstallFolderAndProcessCleanup) {
  // Saved here and restored at the end, so later tests see the environment unchanged.
  const char* old_pf = std::getenv("ProgramFiles");
  const std::string saved = old_pf ? old_pf : "";
  ::setenv("ProgramFiles", dir_.c_str(), 1);
  const fs::path install = dir_ / "Vazerazuro";
  fs::create_directories(install / "conf");
  fs::create_directories(install / "l10n");
  std::ofstream(install / "l10n" / "en-us.json")
      << R"({"ov.raid.only": {"code": 9, "severity": "info", "messages": {"0": "only"}}})";

  ShutdownCleaner cleaner;
  std::recursive_mutex lock;
  // instance() needs both objects: it takes the given lock and registers with the cleaner, which
  // cleaner.size() confirms below.
  set_process_objects(&cleaner, &lock);
  auto first = ZemraEventDB::instance();
  ASSERT_TRUE(first);
  // A second call returns the same object rather than opening again.
  EXPECT_EQ(ZemraEventDB::instance(), first);
  EXPECT_EQ(first->catalogue_by_code().size(), 1u);
  EXPECT_EQ(first->add_event(9, {}), 0);
  EXPECT_TRUE(fs::exists(install / "conf" / "event.db"));
  EXPECT_EQ(cleaner.size(), 1u);
  std::weak_ptr<ZemraEventDB> weak = first;
  first.reset();
  // Once the test's own reference is dropped, running the cleaners releases the last reference, so
  // the singleton is destroyed.
  cleaner.run_all();
  EXPECT_TRUE(weak.expired());

  // A broken localisation file: no singleton, and the next call tries again.
  std::ofstream(install / "l10n" / "en-us.json", std::ios::trunc) << "{";
  EXPECT_FALSE(ZemraEventDB::instance());
  fs::remove(install / "l10n" / "en-us.json");
  auto again = ZemraEventDB::instance();
  ASSERT_TRUE(again);
  // With the file removed the built-in catalogue is used, and the row recorded earlier is still in
  // conf/event.db.
  EXPECT_EQ(again->catalogue_by_code().size(), static_cast<size_t>(kBuiltinEventTypes));
  EXPECT_EQ(again->count_events(), 1);
  again.reset();
  // Drops the second singleton and clears the process objects so that later tests find neither.
  cleaner.run_all();
  set_process_objects(nullptr, nullptr);
  if (old_pf) ::setenv("ProgramFiles", saved.c_str(), 1); else ::unsetenv("ProgramFiles");
}

// Hot spare and unknown drive states record no event (-1), as does the unknown group state; every
// other state listed maps to its own type.
TEST(EventStateCodes, Tables) {
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_ONLINE), 10004);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_FAILED), 10001);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_OFFLINE), 10002);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_REBUILD), 10005);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_MISSING), 10003);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_UNCONFIGURED_GOOD), 10006);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_UNCONFIGURED_BAD), 10000);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_HOTSPARE), -1);
  EXPECT_EQ(pd_state_event_code(zmapi::PDS_UNKNOWN), -1);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_OFFLINE), 20001);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_OPTIMAL), 20005);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_DEGRADED), 20002);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_PARTIALLY_DEGRADED), 20004);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_RECOVERY), 20006);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_FAILED), 20000);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_INIT), 20007);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_RESYNC), 20008);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_RESCUE), 20003);
  EXPECT_EQ(dg_state_event_code(zmapi::DGS_UNKNOWN), -1);
}

}  // namespace
}  // namespace zemra
