/*
 * Unit tests for CCManager, driven through in-memory fakes: FakeGroups stands in for the
 * drive-group inventory, FakeReport for the device's event report, and an IPCPage plus a clock
 * lambda supply GPU progress and time. The fixture builds the manager lazily, so a test can first
 * seed the stored CCConfig. Tests then call tick repeatedly, changing the fakes between calls, to
 * walk a task through start, report handling, progress, completion, abort and stop. Outcomes are
 * checked in the manager's task, the stored config, the event database, captured log lines and the
 * listener's notice count. Table tests reset the manager, config and groups for each case, so
 * cases share no state.
 */
#include "zemraserver/service/cc_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "zemraserver/api_v2/notifier/resource_notifier.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/service/event_db.h"

namespace zemra {
namespace {

namespace fs = std::filesystem;
using zemra::testing::LogCapture;

// A virtual disk covering blocks [offset, offset + blocks) of its group; find_vd_by_block matches
// against this half-open range.
struct FakeVd {
  int32_t id;
  uint64_t offset;
  uint64_t blocks;
};

struct FakeGroup {
  CCGroupInfo info;
  std::vector<FakeVd> vds;
};

// Inventory backed by a std::map, so ids() yields groups in ascending id order.
class FakeGroups : public CCDriveGroups {
 public:
  std::map<int32_t, FakeGroup> map;

  // Adding an existing id replaces the group and drops its VDs, so tests set vds after add. Each
  // group's last info field is 1000 + id, which is the end_pos the scheduled-start test expects
  // for group 1 (1001).
  void add(int32_t id, int32_t mode, uint32_t data = 1, int32_t state = zmapi::DGS_OPTIMAL) {
    map[id] = FakeGroup{CCGroupInfo{mode, state, data, 1000u + static_cast<uint64_t>(id)}, {}};
  }
  std::vector<int32_t> ids() const override {
    std::vector<int32_t> v;
    for (auto& [id, g] : map) v.push_back(id);
    return v;
  }
  // An unknown id returns false; erasing a map entry is how a test makes a group vanish.
  bool find(int32_t dg_id, CCGroupInfo& out) const override {
    auto it = map.find(dg_id);
    if (it == map.end()) return false;
    out = it->second.info;
    return true;
  }
  // Returns the first VD whose range holds the block, and reports the VD's start rather than the
  // block's offset within it. For example, VD {4, 2, 100} with block 5 gives vd_id 4 and off 2,
  // and the report table expects vd_offset 3.
  bool find_vd_by_block(int32_t dg_id, uint64_t block, int32_t& vd_id,
                        uint64_t& off) const override {
    auto it = map.find(dg_id);
    if (it == map.end()) return false;
    for (auto& vd : it->second.vds)
      if (block >= vd.offset && block < vd.offset + vd.blocks) {
        vd_id = vd.id;
        off = vd.offset;
        return true;
      }
    return false;
  }
};

// fetch hands out a pointer into entries; clear records each count and empties the list, so a
// later fetch with no new entries fails.
class FakeReport : public CCEventReport {
 public:
  std::vector<uint64_t> entries;
  bool fail = false;
  std::vector<uint32_t> cleared;

  // An empty list is reported exactly like a forced failure: count 0 and return -5.
  int fetch(uint32_t& count, const uint64_t*& events) override {
    if (fail || entries.empty()) {
      count = 0;
      return -5;
    }
    count = static_cast<uint32_t>(entries.size());
    events = entries.data();
    return 0;
  }
  int clear(uint32_t count) override {
    cleared.push_back(count);
    entries.clear();
    return 0;
  }
};

// Packs the kind into the top 8 bits and the position into the low 56 bits.
uint64_t entry(zmapi::CCEvent kind, uint64_t pos) {
  return (static_cast<uint64_t>(kind) << 56) | pos;
}

// Counts ZEMRA_CC entries across every notification, so one update listing several types can add
// more than one.
struct Listener : ResourceUpdateListener {
  int cc_notices = 0;
  void OnResourceUpdate(const std::vector<zmapiv2::ResourceType>& types) override {
    for (auto t : types)
      if (t == zmapiv2::ZEMRA_CC) ++cc_notices;
  }
};

// Local time is pinned to a fixed zone two hours east of UTC without daylight
// saving, so that a mix-up of local and UTC time shows.
class TzPin {
 public:
  // Saves any existing TZ so the destructor can restore it, or unset TZ if there was none; tzset
  // makes mktime see the change at once.
  TzPin() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", "ZMT-2", 1);
    tzset();
  }
  ~TzPin() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Converts a wall-clock time in the current zone to an epoch; tm_isdst = -1 leaves the
// daylight-saving decision to mktime.
int64_t local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

class CCManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named by pid and test name and emptied first, so files from
  // an earlier run cannot leak in.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zemra_cc_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = ZemraEventDB::open((dir_ / "event.db").string(), (dir_ / "en-us.json").string());
    ASSERT_TRUE(db_);
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    notifier_->AddListener(&listener_);
    clear_ipc_page(ipc_);
    conf_.set_policy(zmapi::CCP_STOP_ON_ERROR);
  }
  // The listener is detached before the fixture's members go away, and the manager is released
  // before the database and its directory.
  void TearDown() override {
    notifier_->RemoveListener(&listener_);
    mgr_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // The manager is created on first use, so a test can seed conf_ before the constructor reads it.
  // The clock lambda returns now_, so assigning now_ moves time; mgr_.reset() forces a fresh
  // construction.
  CCManager& mgr() {
    if (!mgr_) mgr_ = std::make_unique<CCManager>(&conf_, db_, notifier_, [this] { return now_; });
    return *mgr_;
  }

  // Events recorded so far as (type, keys).
  std::vector<EventRecord> events() {
    std::vector<EventRecord> out;
    EXPECT_EQ(db_->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
    return out;
  }
  std::vector<int32_t> event_types() {
    std::vector<int32_t> v;
    for (auto& e : events()) v.push_back(e.event_type);
    return v;
  }
  std::vector<uint32_t> sub_ids() {
    std::vector<uint32_t> v;
    for (auto& s : mgr().task().sub_tasks()) v.push_back(s.dg_id());
    return v;
  }
  // The GPU works on `dg` with entries waiting in the report.
  void gpu_on(int dg, uint64_t done = 0, uint64_t total = 100) {
    // bg_dg_id is 16-bit; the progress test writes -1 to mean the GPU runs no group's operation.
    ipc_.bg_dg_id = static_cast<int16_t>(dg);
    ipc_.bg_done = done;
    ipc_.bg_total = total;
  }
  // Sets the pending flag, which the manager is expected to clear once it has read and cleared the
  // report.
  void report(std::vector<uint64_t> e) {
    rep_.entries = std::move(e);
    ipc_.cc_event_pending = 1;
  }
  // Starts a manual task over `ids` (all checkable).
  void start(std::set<uint32_t> ids) {
    ASSERT_EQ(mgr().start_task(ids, zmapi::CCP_NONE, groups_), 0);
  }

  fs::path dir_;
  std::shared_ptr<ZemraEventDB> db_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  Listener listener_;
  zmapi::CCConfig conf_;
  IPCPage ipc_{};
  FakeGroups groups_;
  FakeReport rep_;
  // Fixed start time; table tests overwrite it per case.
  int64_t now_ = 1'700'000'000;
  std::unique_ptr<CCManager> mgr_;
};

// ---------------------------------------------------------------------------
// Construction and settings.

TEST_F(CCManagerTest, ConstructionTakesStoredSettingsAndResumesRunningTask) {
  // The stored record asks for a running task on group 2 at position 77, lists its exclusions out
  // of order, and stores a policy of CCP_NONE.
  conf_.set_policy(zmapi::CCP_NONE);
  conf_.set_schedule_mode(zmapi::CCS_WEEKLY);
  conf_.set_base_epoch(12345);
  conf_.add_excluded_dgs(3);
  conf_.add_excluded_dgs(1);
  auto* t = conf_.mutable_cur_task();
  t->set_running(true);
  t->set_cur_idx(0);
  t->add_sub_tasks()->set_dg_id(2);
  t->mutable_sub_tasks(0)->set_cur_pos(77);
  LogCapture cap;
  auto& m = mgr();
  EXPECT_TRUE(cap.has(spdlog::level::debug, "CCManager initialized"));
  // A stored CCP_NONE comes back as stop-on-error after construction and is written back to the
  // record; set_policy after construction keeps CCP_NONE, as the busy test shows.
  EXPECT_EQ(m.policy(), zmapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf_.policy(), zmapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(m.schedule_mode(), zmapi::CCS_WEEKLY);
  EXPECT_EQ(m.base_epoch(), 12345);
  EXPECT_EQ(m.excluded_dgs(), (std::set<uint32_t>{1, 3}));
  zmapi::CCPolicy p;
  uint64_t pos = 0;
  // current_for reports the resumed sub-task's position, and only for the group that sub-task
  // covers.
  ASSERT_TRUE(m.current_for(2, p, pos));
  EXPECT_EQ(pos, 77u);
  EXPECT_FALSE(m.current_for(3, p, pos));
}

TEST_F(CCManagerTest, SettersWriteTheRecordAsGiven) {
  // The exclusion set is stored sorted, and set_schedule stores the out-of-range mode 9 without
  // checking it.
  mgr().set_excluded_dgs({3, 1});
  ASSERT_EQ(conf_.excluded_dgs_size(), 2);
  EXPECT_EQ(conf_.excluded_dgs(0), 1u);
  EXPECT_EQ(conf_.excluded_dgs(1), 3u);
  mgr().set_policy(zmapi::CCP_NONE);
  EXPECT_EQ(conf_.policy(), zmapi::CCP_NONE);
  mgr().set_schedule(static_cast<zmapi::CCScheduleMode>(9), 42);
  EXPECT_EQ(static_cast<int>(conf_.schedule_mode()), 9);
  EXPECT_EQ(conf_.base_epoch(), 42u);

  EXPECT_FALSE(mgr().get_dg_cc_error(5));
  mgr().set_dg_cc_error(5);
  EXPECT_TRUE(mgr().get_dg_cc_error(5));
  mgr().clear_dg_cc_error(5);
  EXPECT_FALSE(mgr().get_dg_cc_error(5));
  // Clearing leaves a key for group 5 in the stored map instead of erasing it.
  EXPECT_EQ(conf_.dg_cc_error().count(5), 1u);
}

// ---------------------------------------------------------------------------
// Building and starting tasks.

TEST_F(CCManagerTest, ScheduledStartSkipsRaid0AndExcludedGroups) {
  // Group 0 is RAID0 and group 2 is excluded, so a continuous schedule yields a task covering only
  // group 1.
  groups_.add(0, zmapi::DGM_RAID0);
  groups_.add(1, zmapi::DGM_RAID5, 3);
  groups_.add(2, zmapi::DGM_RAID1);
  mgr().set_excluded_dgs({2});
  mgr().set_schedule(zmapi::CCS_CONTINUOUSLY, 0);
  LogCapture cap;
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_EQ(sub_ids(), std::vector<uint32_t>{1});
  EXPECT_TRUE(cap.has(spdlog::level::debug, "DG0: CC cannot run on RAID0"));
  EXPECT_TRUE(cap.has(spdlog::level::debug, "DG2: excluded from CC"));
  EXPECT_TRUE(cap.has(spdlog::level::info, "Scheduling new CC task"));
  const auto& t = mgr().task();
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.started_epoch(), now_);
  EXPECT_EQ(t.policy(), zmapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(t.sub_tasks(0).started_epoch(), now_);
  EXPECT_EQ(t.sub_tasks(0).end_pos(), 1001u);
  EXPECT_TRUE(conf_.cur_task().running());  // persisted at the transition
  auto ev = events();
  // The transition records one event, keyed by the group whose sub-task starts.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_type, 20027);
  EXPECT_EQ(ev[0].keys.at("dg_id"), "1");
}

// An explicit list overrides exclusions, while an empty list means every group other than excluded
// and RAID0 groups. A list with nothing checkable, or naming an unknown group, returns -2 and
// leaves no running task.
TEST_F(CCManagerTest, ManualStartTable) {
  struct Case {
    const char* name;
    std::set<uint32_t> list;
    int rc;
    std::vector<uint32_t> subs;
  };
  const Case cases[] = {
      {"listed excluded group is checked", {1, 2}, 0, {1, 2}},
      {"empty list honours exclusions", {}, 0, {1}},
      {"only RAID0", {0}, -2, {}},
      {"group that does not exist", {7}, -2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_.reset();
    conf_.Clear();
    groups_.map.clear();
    groups_.add(0, zmapi::DGM_RAID0);
    groups_.add(1, zmapi::DGM_RAID5, 3);
    groups_.add(2, zmapi::DGM_RAID1);
    mgr().set_excluded_dgs({2});
    EXPECT_EQ(mgr().start_task(c.list, zmapi::CCP_AUTO_FIX, groups_), c.rc);
    EXPECT_EQ(sub_ids(), c.subs);
    EXPECT_EQ(mgr().task().running(), c.rc == 0);
  }
}

// A second start while running returns -16 and leaves both the task's groups and its policy
// untouched. A start given CCP_NONE takes the manager's own policy, here auto-fix.
TEST_F(CCManagerTest, ManualStartWhileRunningIsBusyAndPolicyNoneMeansManagers) {
  groups_.add(1, zmapi::DGM_RAID1);
  groups_.add(2, zmapi::DGM_RAID1);
  mgr().set_policy(zmapi::CCP_AUTO_FIX);
  start({1});
  EXPECT_EQ(mgr().task().policy(), zmapi::CCP_AUTO_FIX);
  EXPECT_EQ(mgr().start_task({2}, zmapi::CCP_STOP_ON_ERROR, groups_), -16);
  EXPECT_EQ(sub_ids(), std::vector<uint32_t>{1});
  EXPECT_EQ(mgr().task().policy(), zmapi::CCP_AUTO_FIX);

  // A stored CCP_NONE stays CCP_NONE once the manager exists.
  ASSERT_EQ(mgr().stop_task(), 0);
  mgr().set_policy(zmapi::CCP_NONE);
  start({2});
  EXPECT_EQ(mgr().task().policy(), zmapi::CCP_NONE);
}

// ---------------------------------------------------------------------------
// The device's report.

struct ReportCase {
  // Per case: group mode, number of data drives, VDs, the fetched entries, the expected event
  // types and keys, and whether the tick ends group 1's sub-task.
  const char* name;
  int32_t mode;
  uint32_t data;
  std::vector<FakeVd> vds;
  std::vector<uint64_t> entries;
  std::vector<int32_t> types;            // events recorded, in order
  std::vector<EventKeys> keys;           // keys of the first events
  bool ended;
};

// Worked offsets: RAID5 with 3 data drives maps stripe 10 to dg_offset 10*3 to 10*3+2, that is
// 30~32. With a VD starting at block 20, the VD offset is 10~12. RAID1 maps positions one to one,
// so block 5 in a VD at 2 gives 3. RAID6 stripe 2 with 2 data drives gives 4~5. Under
// stop-on-error, a found-inconsistent entry aborts group 1 and moves on to group 2, while repaired
// or resynced entries alone do not.
TEST_F(CCManagerTest, ReportEntriesTable) {
  using zmapi::CCE_FOUND_INCONSISTENT;
  using zmapi::CCE_FORCE_RESYNCED;
  using zmapi::CCE_REPAIRED;
  const ReportCase cases[] = {
      {"RAID1 fixed then found, no VD",
       zmapi::DGM_RAID1, 1, {},
       {entry(CCE_FORCE_RESYNCED, 5), entry(CCE_FOUND_INCONSISTENT, 6)},
       {20028, 20029, 20021, 20027},
       {{{"dg_id", "1"}, {"dg_offset", "5"}}, {{"dg_id", "1"}, {"dg_offset", "6"}}},
       true},
      {"RAID1 fixed then found inside a VD",
       zmapi::DGM_RAID1, 1, {{4, 2, 100}},
       {entry(CCE_FORCE_RESYNCED, 5), entry(CCE_FOUND_INCONSISTENT, 6)},
       {30006, 30007, 20021, 20027},
       {{{"dg_id", "1"}, {"dg_offset", "5"}, {"vd_id", "4"}, {"vd_offset", "3"}},
        {{"dg_id", "1"}, {"dg_offset", "6"}, {"vd_id", "4"}, {"vd_offset", "4"}}},
       true},
      {"RAID5 stripe 10 of 3 data drives, no VD",
       zmapi::DGM_RAID5, 3, {},
       {entry(CCE_REPAIRED, 10)},
       {20028},
       {{{"dg_id", "1"}, {"dg_offset", "30~32"}}},
       false},
      {"RAID5 stripe 10 in a VD at block 20",
       zmapi::DGM_RAID5, 3, {{7, 20, 1000}},
       {entry(CCE_FOUND_INCONSISTENT, 10)},
       {30007, 20021, 20027},
       {{{"dg_id", "1"}, {"dg_offset", "30~32"}, {"vd_id", "7"}, {"vd_offset", "10~12"}}},
       true},
      {"RAID6 stripe 2 of 2 data drives found",
       zmapi::DGM_RAID6, 2, {},
       {entry(CCE_FOUND_INCONSISTENT, 2)},
       {20029, 20021, 20027},
       {{{"dg_id", "1"}, {"dg_offset", "4~5"}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_.reset();
    conf_.Clear();
    groups_.map.clear();
    groups_.add(1, c.mode, c.data);
    groups_.map[1].vds = c.vds;
    groups_.add(2, zmapi::DGM_RAID1);
    start({1, 2});
    // Drops the start events, so only this tick's events are compared.
    db_->purge_events(0, 0);
    gpu_on(1);
    report(c.entries);
    // Forgets clears from the start so the check below sees exactly one clear, covering every
    // fetched entry.
    rep_.cleared.clear();
    EXPECT_EQ(mgr().tick(groups_, ipc_, rep_), c.ended);
    EXPECT_EQ(event_types(), c.types);
    auto ev = events();
    for (size_t i = 0; i < c.keys.size() && i < ev.size(); ++i) EXPECT_EQ(ev[i].keys, c.keys[i]);
    EXPECT_EQ(rep_.cleared, std::vector<uint32_t>{static_cast<uint32_t>(c.entries.size())});
    EXPECT_EQ(ipc_.cc_event_pending, 0);
    const auto& first = mgr().task().sub_tasks(0);
    // Every fetched entry counts as a CC error, whether it was repaired or only found.
    EXPECT_EQ(first.nr_cc_errors(), c.entries.size());
    EXPECT_EQ(mgr().get_dg_cc_error(1), c.ended);
    if (c.ended) {
      EXPECT_TRUE(first.aborted());
      EXPECT_EQ(first.end_epoch(), now_);
      EXPECT_EQ(mgr().task().cur_idx(), 1u);
      EXPECT_EQ(mgr().task().sub_tasks(1).started_epoch(), now_);
      EXPECT_EQ(ev.back().keys.at("dg_id"), "2");
    } else {
      EXPECT_EQ(first.end_epoch(), 0);
      EXPECT_EQ(mgr().task().cur_idx(), 0u);
    }
  }
}

// 64 repaired entries leave the sub-task running. The 65th, in a later fetch, pushes the count
// past 64 and aborts with the error flag set, though nothing was found inconsistent. Group 1 is
// the only group, so the whole task ends.
TEST_F(CCManagerTest, SixtyFiveFixedEntriesAbortAtTheFetchThatCrosses64) {
  groups_.add(1, zmapi::DGM_RAID1);
  start({1});
  gpu_on(1);
  report(std::vector<uint64_t>(64, entry(zmapi::CCE_REPAIRED, 9)));
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_EQ(mgr().task().sub_tasks(0).nr_cc_errors(), 64u);
  EXPECT_FALSE(mgr().get_dg_cc_error(1));
  report({entry(zmapi::CCE_REPAIRED, 10)});
  LogCapture cap;
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), 20028), 65);
  EXPECT_EQ(types.back(), 20022);
  EXPECT_TRUE(mgr().get_dg_cc_error(1));
  EXPECT_TRUE(mgr().task().sub_tasks(0).aborted());
  EXPECT_FALSE(mgr().task().running());
  EXPECT_TRUE(cap.has(spdlog::level::info, "CC task finished"));
}

// The report is fetched only when the GPU's background group matches the open sub-task's group;
// otherwise the entries and the pending flag stay for later.
TEST_F(CCManagerTest, ReportIsReadOnlyForTheCheckedGroupAndRetriedAfterAFailedRead) {
  groups_.add(1, zmapi::DGM_RAID1);
  groups_.add(2, zmapi::DGM_RAID1);
  start({1});
  // The GPU runs another group's operation: the report is left alone.
  gpu_on(2);
  report({entry(zmapi::CCE_FOUND_INCONSISTENT, 1)});
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_TRUE(rep_.cleared.empty());
  EXPECT_EQ(ipc_.cc_event_pending, 1);

  gpu_on(1);
  rep_.fail = true;
  LogCapture cap;
  // A failed fetch logs, keeps the pending flag and leaves the task running, so the next tick
  // retries with the same entries.
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_TRUE(cap.has(spdlog::level::err, "DG1: Failed to fetch event list"));
  EXPECT_EQ(ipc_.cc_event_pending, 1);
  EXPECT_TRUE(mgr().task().running());

  rep_.fail = false;
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_EQ(event_types(), (std::vector<int32_t>{20027, 20029, 20021}));
}

// ---------------------------------------------------------------------------
// Progress, vanished and inactive groups, stop.

TEST_F(CCManagerTest, ProgressNotifiesThenCompletionStartsTheNextGroup) {
  // Marking group 1 in error first shows that a completed check clears the flag.
  groups_.add(1, zmapi::DGM_RAID1);
  groups_.add(2, zmapi::DGM_RAID10);
  start({1, 2});
  mgr().set_dg_cc_error(1);

  // With no background group, no progress is taken and listeners hear nothing.
  ipc_.bg_dg_id = -1;
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_EQ(listener_.cc_notices, 0);

  gpu_on(1, 40, 100);
  LogCapture cap;
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_TRUE(cap.has(spdlog::level::debug, "DG1: CC progress 40/100"));
  // Progress updates only the live task, while the stored record keeps the old position.
  EXPECT_EQ(mgr().task().sub_tasks(0).cur_pos(), 40u);
  EXPECT_EQ(listener_.cc_notices, 1);
  EXPECT_EQ(conf_.cur_task().sub_tasks(0).cur_pos(), 0u);  // not a transition

  // done equal to total completes the sub-task without abort and starts group 2, and this
  // transition is persisted.
  gpu_on(1, 100, 100);
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_FALSE(mgr().get_dg_cc_error(1));
  EXPECT_FALSE(mgr().task().sub_tasks(0).aborted());
  EXPECT_EQ(mgr().task().cur_idx(), 1u);
  EXPECT_EQ(conf_.cur_task().cur_idx(), 1u);
  EXPECT_EQ(event_types(), (std::vector<int32_t>{20027, 20030, 20027}));

  // Completing the last sub-task ends the task but keeps every sub-task's outcome.
  gpu_on(2, 7, 7);
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_TRUE(cap.has(spdlog::level::info, "CC task finished"));
  EXPECT_FALSE(mgr().task().running());
  EXPECT_EQ(mgr().task().end_epoch(), now_);
  EXPECT_EQ(mgr().task().sub_tasks_size(), 2);  // outcomes stay
  EXPECT_FALSE(conf_.cur_task().running());
}

// Each vanished group records one event, and the degraded group records another with its state.
// Each is followed by a start event for the next group, and the tick returns true because the
// current sub-task changed.
TEST_F(CCManagerTest, VanishedAndInactiveGroupsAbortTheirSubTasks) {
  groups_.add(1, zmapi::DGM_RAID1);
  groups_.add(2, zmapi::DGM_RAID1);
  groups_.add(3, zmapi::DGM_RAID5, 2);
  groups_.add(4, zmapi::DGM_RAID1);
  start({1, 2, 3, 4});
  // Group 1 goes, group 2 is removed too, 3 degrades: the advance passes 2 and
  // 3 and settles on 4.
  groups_.map.erase(1);
  groups_.map.erase(2);
  groups_.map[3].info.state = zmapi::DGS_DEGRADED;
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_EQ(event_types(),
            (std::vector<int32_t>{20027, 20012, 20027, 20012, 20027, 20014, 20027}));
  auto ev = events();
  EXPECT_EQ(ev[5].keys, (EventKeys{{"dg_id", "3"}, {"dg_st", "degraded"}}));
  EXPECT_EQ(mgr().task().cur_idx(), 3u);
  EXPECT_TRUE(mgr().task().running());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mgr().task().sub_tasks(i).aborted());

  // A partially degraded group is still checked; a failed one is not.
  groups_.map[4].info.state = zmapi::DGS_PARTIALLY_DEGRADED;
  // Partially degraded keeps the check running, so tick returns false; resync aborts the last
  // sub-task and ends the task.
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  groups_.map[4].info.state = zmapi::DGS_RESYNC;
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_EQ(events().back().keys, (EventKeys{{"dg_id", "4"}, {"dg_st", "resync"}}));
  EXPECT_FALSE(mgr().task().running());
}

// With no task, stop returns -2. After group 1 completes, stop records one event, for group 2's
// open sub-task and none for group 3, which never started. It then drops all sub-tasks from both
// the task and the stored record.
TEST_F(CCManagerTest, StopAbortsOnlyTheOpenSubTask) {
  EXPECT_EQ(mgr().stop_task(), -2);
  groups_.add(1, zmapi::DGM_RAID1);
  groups_.add(2, zmapi::DGM_RAID1);
  groups_.add(3, zmapi::DGM_RAID1);
  start({1, 2, 3});
  gpu_on(1, 5, 5);
  ASSERT_TRUE(mgr().tick(groups_, ipc_, rep_));
  ASSERT_EQ(mgr().task().cur_idx(), 1u);
  db_->purge_events(0, 0);
  EXPECT_EQ(mgr().stop_task(), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event_type, 20011);
  EXPECT_EQ(ev[0].keys.at("dg_id"), "2");
  EXPECT_FALSE(mgr().task().running());
  EXPECT_EQ(mgr().task().sub_tasks_size(), 0);
  EXPECT_EQ(conf_.cur_task().sub_tasks_size(), 0);
  EXPECT_EQ(mgr().stop_task(), -2);
}

// cur_idx 3 points past the single sub-task, so current_for finds nothing and the first tick ends
// the task and persists that.
TEST_F(CCManagerTest, StoredTaskWithoutItsCurrentSubTaskEnds) {
  auto* t = conf_.mutable_cur_task();
  t->set_running(true);
  t->set_cur_idx(3);
  t->add_sub_tasks()->set_dg_id(1);
  groups_.add(1, zmapi::DGM_RAID1);
  zmapi::CCPolicy p;
  uint64_t pos;
  EXPECT_FALSE(mgr().current_for(1, p, pos));
  EXPECT_TRUE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_FALSE(mgr().task().running());
  EXPECT_FALSE(conf_.cur_task().running());
}

// ---------------------------------------------------------------------------
// Schedule.

TEST_F(CCManagerTest, ScheduledStartTable) {
  // A start is due only within the base's minute (seconds 0 to 59) of a matching slot: the minute
  // for hourly, hour and minute for daily, plus the weekday for weekly and the day of month for
  // monthly. Continuous needs only now at or after the base. Nothing starts before the base, or
  // under off or an unknown mode. The UTC-hour case would match if local and UTC time were mixed
  // up.
  TzPin tz;
  const int64_t base = local(2026, 3, 10, 3, 15, 20);  // Tuesday 10 March, 03:15:20
  struct Case {
    const char* name;
    int mode;
    int64_t now;
    bool starts;
  };
  const Case cases[] = {
      {"daily, before the base date", zmapi::CCS_DAILY, local(2026, 3, 9, 3, 15, 30), false},
      {"daily, base minute, before base second", zmapi::CCS_DAILY, local(2026, 3, 10, 3, 15, 0),
       false},
      {"daily, base minute start, next day", zmapi::CCS_DAILY, local(2026, 3, 11, 3, 15, 0), true},
      {"daily, base minute end", zmapi::CCS_DAILY, local(2026, 3, 11, 3, 15, 59), true},
      {"daily, minute before", zmapi::CCS_DAILY, local(2026, 3, 11, 3, 14, 59), false},
      {"daily, minute after", zmapi::CCS_DAILY, local(2026, 3, 11, 3, 16, 0), false},
      {"daily, the UTC hour of the base", zmapi::CCS_DAILY, local(2026, 3, 11, 1, 15, 0), false},
      {"hourly, other hour same minute", zmapi::CCS_HOURLY, local(2026, 3, 11, 17, 15, 5), true},
      {"hourly, other minute", zmapi::CCS_HOURLY, local(2026, 3, 11, 17, 16, 5), false},
      {"weekly, next Tuesday", zmapi::CCS_WEEKLY, local(2026, 3, 17, 3, 15, 0), true},
      {"weekly, Wednesday", zmapi::CCS_WEEKLY, local(2026, 3, 18, 3, 15, 0), false},
      {"monthly, 10 April", zmapi::CCS_MONTHLY, local(2026, 4, 10, 3, 15, 0), true},
      {"monthly, 11 April", zmapi::CCS_MONTHLY, local(2026, 4, 11, 3, 15, 0), false},
      {"continuously", zmapi::CCS_CONTINUOUSLY, local(2026, 3, 10, 9, 0, 0), true},
      {"continuously, before the base", zmapi::CCS_CONTINUOUSLY, local(2026, 3, 10, 3, 0, 0),
       false},
      {"off", zmapi::CCS_OFF, local(2026, 3, 11, 3, 15, 0), false},
      {"unknown mode", 9, local(2026, 3, 11, 3, 15, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_.reset();
    conf_.Clear();
    groups_.map.clear();
    groups_.add(1, zmapi::DGM_RAID1);
    mgr().set_schedule(static_cast<zmapi::CCScheduleMode>(c.mode), static_cast<uint64_t>(base));
    now_ = c.now;
    EXPECT_EQ(mgr().tick(groups_, ipc_, rep_), c.starts);
    EXPECT_EQ(mgr().task().running(), c.starts);
  }
}

// Continuous scheduling is due, yet no groups, or only a RAID0 group, yields no task and no
// events.
TEST_F(CCManagerTest, ScheduledStartNeedsACheckableGroup) {
  mgr().set_schedule(zmapi::CCS_CONTINUOUSLY, 0);
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  groups_.add(0, zmapi::DGM_RAID0);
  EXPECT_FALSE(mgr().tick(groups_, ipc_, rep_));
  EXPECT_FALSE(mgr().task().running());
  EXPECT_TRUE(events().empty());
}

// Results fall on whole hours: the base's minute is dropped, so a 03:15 daily base yields 03:00.
// Off and continuous give 0, an unknown mode -1, and a time before the base gives the base itself.
// Monthly on day 31 skips months without a 31st: from 15 April the next is 31 May, and from 31
// January past the hour it is 31 March. Hourly at 23:40 rolls over to the next day's midnight.
TEST_F(CCManagerTest, NextScheduleEpochTable) {
  TzPin tz;
  struct Case {
    const char* name;
    int mode;
    int64_t base;
    int64_t now;
    int64_t want;
  };
  const int64_t daily_base = local(2026, 3, 10, 3, 15);
  const int64_t month_base = local(2026, 1, 31, 2, 30);  // day 31, 02:30
  const int64_t tue = local(2026, 3, 10, 3, 15);         // a Tuesday
  const Case cases[] = {
      {"off", zmapi::CCS_OFF, 0, local(2026, 3, 12, 4, 0), 0},
      {"continuously", zmapi::CCS_CONTINUOUSLY, 0, local(2026, 3, 12, 4, 0), 0},
      {"before the base", zmapi::CCS_DAILY, daily_base, daily_base - 5, daily_base},
      {"unknown mode", 9, daily_base, daily_base + 5, -1},
      {"hourly", zmapi::CCS_HOURLY, daily_base, local(2026, 3, 12, 23, 40),
       local(2026, 3, 13, 0, 0)},
      {"daily at 04:00 gives 03:00 next day", zmapi::CCS_DAILY, daily_base,
       local(2026, 3, 12, 4, 0), local(2026, 3, 13, 3, 0)},
      {"daily at 02:10 gives 03:00 same day", zmapi::CCS_DAILY, daily_base,
       local(2026, 3, 12, 2, 10), local(2026, 3, 12, 3, 0)},
      {"daily on the base hour", zmapi::CCS_DAILY, daily_base, local(2026, 3, 12, 3, 50),
       local(2026, 3, 13, 3, 0)},
      {"weekly from Thursday", zmapi::CCS_WEEKLY, tue, local(2026, 3, 12, 1, 0),
       local(2026, 3, 17, 3, 0)},
      {"weekly from Sunday", zmapi::CCS_WEEKLY, tue, local(2026, 3, 15, 1, 0),
       local(2026, 3, 17, 3, 0)},
      {"weekly on Tuesday before the hour", zmapi::CCS_WEEKLY, tue, local(2026, 3, 17, 2, 0),
       local(2026, 3, 17, 3, 0)},
      {"weekly on Tuesday after the hour", zmapi::CCS_WEEKLY, tue, local(2026, 3, 17, 5, 0),
       local(2026, 3, 24, 3, 0)},
      {"monthly day 31 asked 15 April", zmapi::CCS_MONTHLY, month_base, local(2026, 4, 15, 12, 0),
       local(2026, 5, 31, 2, 0)},
      {"monthly day 31 asked 31 January after the hour", zmapi::CCS_MONTHLY, month_base,
       local(2026, 1, 31, 5, 0), local(2026, 3, 31, 2, 0)},
      {"monthly day 31 asked 31 March before the hour", zmapi::CCS_MONTHLY, month_base,
       local(2026, 3, 31, 1, 0), local(2026, 3, 31, 2, 0)},
      {"monthly across the year", zmapi::CCS_MONTHLY, month_base, local(2026, 12, 31, 9, 0),
       local(2027, 1, 31, 2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is not rebuilt between cases; set_schedule replaces both mode and base each
    // time.
    mgr().set_schedule(static_cast<zmapi::CCScheduleMode>(c.mode), static_cast<uint64_t>(c.base));
    now_ = c.now;
    EXPECT_EQ(mgr().next_schedule_epoch(), c.want);
  }
}

}  // namespace
}  // namespace zemra
