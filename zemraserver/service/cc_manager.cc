/*
 * Runs consistency-check tasks over the redundant drive groups and keeps their state in the stored
 * cc_conf record. tick() is the entry point: with no task running it asks schedule_due() and, when
 * due, build_sub_tasks() and begin_task() start one; with a task running it first lets
 * fetch_report() turn the device's report into events, then checks that the current group still
 * exists and is checkable, then reads the GPU's progress from the IPC page. advance_task() moves
 * to the next checkable sub-task or ends the task. The working task lives in task_ and reaches the
 * record only through persist_task(); settings are written to the record at once.
 */
#include "zemraserver/service/cc_manager.h"

#include <chrono>
#include <ctime>
#include <limits>

#include "zemraserver/api_v2/notifier/resource_notifier.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/raid_level.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/common/process.h"

namespace zemra {

namespace {

// Event types passed to record(); the Vd pair is used when a reported block falls inside a virtual
// drive, the Dg pair otherwise.
constexpr uint64_t kEvCcStart = 20027;
constexpr uint64_t kEvCcCompleted = 20030;
constexpr uint64_t kEvDgInconsistFixed = 20028;
constexpr uint64_t kEvDgInconsistFound = 20029;
constexpr uint64_t kEvVdInconsistFixed = 30006;
constexpr uint64_t kEvVdInconsistFound = 30007;
constexpr uint64_t kEvAbortedManually = 20011;
constexpr uint64_t kEvAbortedDeleted = 20012;
constexpr uint64_t kEvAbortedInactive = 20014;
constexpr uint64_t kEvAbortedStopOnError = 20021;
constexpr uint64_t kEvAbortedInconsist = 20022;

// Each report entry keeps its position in the low 56 bits and its kind in the top 8 (e >> 56).
constexpr uint64_t kPositionMask = (uint64_t{1} << 56) - 1;

// The manager's config_ points into this record, so the record is held for as long as the manager.
struct Singleton {
  std::shared_ptr<zmapi::ZemraConfig> config;  // keeps the record alive
  std::shared_ptr<CCManager> manager;
};

Singleton& singleton() {
  static Singleton s;
  return s;
}

// Rejects epochs that time_t cannot hold before converting; callers take false as "not due" or as
// -1.
bool local_time(int64_t epoch, std::tm& out) {
  if (epoch < std::numeric_limits<time_t>::min() || epoch > std::numeric_limits<time_t>::max())
    return false;
  time_t t = static_cast<time_t>(epoch);
  return localtime_r(&t, &out) != nullptr;
}

// Base keys of every event about a group; callers add offsets, vd ids or state to a copy.
EventKeys dg_keys(uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

}  // namespace

int GpuDeviceCCReport::fetch(uint32_t& count, const uint64_t*& events) {
  return gpu_.fetch_event_list(count, events);
}

int GpuDeviceCCReport::clear(uint32_t count) { return gpu_.clear_event_list(count); }

// Under singleton_lock, so concurrent first calls build one manager. A failed load caches nothing
// and a later call tries again; the cleanup drops the manager before the record it points into.
std::shared_ptr<CCManager> CCManager::instance() {
  std::lock_guard<std::recursive_mutex> g(singleton_lock());
  auto& s = singleton();
  if (s.manager) return s.manager;
  auto config = ZemraConfig::load();
  if (!config) {
    log()->error("CCManager: no configuration");
    return nullptr;
  }
  s.config = config;
  s.manager = std::make_shared<CCManager>(config->mutable_cc_conf(), ZemraEventDB::instance(),
                                          ResourceUpdateNotifier::GetInstance());
  add_process_cleanup([] {
    std::lock_guard<std::recursive_mutex> g2(singleton_lock());
    singleton().manager.reset();
    singleton().config.reset();
  });
  return s.manager;
}

CCManager::CCManager(zmapi::CCConfig* config, std::shared_ptr<ZemraEventDB> events,
                     std::shared_ptr<ResourceUpdateNotifier> notifier, Clock clock)
    : config_(config),
      events_(std::move(events)),
      notifier_(std::move(notifier)),
      clock_(std::move(clock)) {
  // Settings are copied out of the record; a stored CCP_NONE policy is replaced by
  // CCP_STOP_ON_ERROR and written back, so policy_ is never CCP_NONE right after construction.
  schedule_mode_ = config_->schedule_mode();
  base_epoch_ = static_cast<int64_t>(config_->base_epoch());
  policy_ = config_->policy();
  excluded_dgs_.insert(config_->excluded_dgs().begin(), config_->excluded_dgs().end());
  task_ = config_->cur_task();
  if (policy_ == zmapi::CCP_NONE) {
    policy_ = zmapi::CCP_STOP_ON_ERROR;
    config_->set_policy(policy_);
  }
  log()->debug("CCManager initialized");
}

// Seconds since 1970; every epoch stored in the task uses this unit.
int64_t CCManager::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only optimal and partially degraded groups can be checked; any other state aborts the sub-task.
bool CCManager::group_checkable(int32_t state) {
  return state == zmapi::DGS_OPTIMAL || state == zmapi::DGS_PARTIALLY_DEGRADED;
}

void CCManager::record(uint64_t type, const EventKeys& keys) {
  if (events_) events_->add_event(type, keys);
}

// Until this runs, changes to task_ live only in memory and reload_task() can undo them.
void CCManager::persist_task() { *config_->mutable_cur_task() = task_; }

// ---------------------------------------------------------------------------
// Settings.

void CCManager::set_excluded_dgs(const std::set<uint32_t>& ids) {
  // The stored list is rebuilt from the set, so it ends up sorted and free of duplicates.
  excluded_dgs_ = ids;
  config_->clear_excluded_dgs();
  for (uint32_t id : excluded_dgs_) config_->add_excluded_dgs(id);
}

void CCManager::set_policy(zmapi::CCPolicy policy) {
  policy_ = policy;
  config_->set_policy(policy);
}

void CCManager::set_schedule(zmapi::CCScheduleMode mode, uint64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = static_cast<int64_t>(base_epoch);
  config_->set_schedule_mode(mode);
  config_->set_base_epoch(base_epoch);
}

// A group with no entry in the map counts as having no error.
bool CCManager::get_dg_cc_error(uint32_t dg_id) const {
  auto it = config_->dg_cc_error().find(dg_id);
  return it != config_->dg_cc_error().end() && it->second;
}

void CCManager::set_dg_cc_error(uint32_t dg_id) { (*config_->mutable_dg_cc_error())[dg_id] = true; }

void CCManager::clear_dg_cc_error(uint32_t dg_id) {
  (*config_->mutable_dg_cc_error())[dg_id] = false;
}

bool CCManager::current_for(int32_t dg_id, zmapi::CCPolicy& policy, uint64_t& pos) const {
  // Guards against a stored index beyond the sub-task list before indexing.
  if (!task_.running() || task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size()))
    return false;
  const auto& sub = task_.sub_tasks(static_cast<int>(task_.cur_idx()));
  if (dg_id < 0 || sub.dg_id() != static_cast<uint32_t>(dg_id)) return false;
  policy = task_.policy();
  pos = sub.cur_pos();
  return true;
}

// ---------------------------------------------------------------------------
// Tasks.

void CCManager::build_sub_tasks(const std::set<uint32_t>* manual, const CCDriveGroups& groups) {
  // Walks the ids in ascending order, so sub-tasks run in that order. A non-empty manual set picks
  // groups regardless of excluded_dgs_; otherwise the exclusions apply. RAID0 and groups not found
  // are always skipped.
  task_.clear_sub_tasks();
  for (int32_t id : groups.ids()) {
    CCGroupInfo g;
    if (id < 0 || !groups.find(id, g)) continue;
    uint32_t uid = static_cast<uint32_t>(id);
    if (!mode_is_redundant(g.mode)) {
      log()->debug("DG{}: CC cannot run on RAID0", id);
      continue;
    }
    if (manual && !manual->empty()) {
      if (!manual->count(uid)) {
        log()->debug("DG{}: not included in manual CC", id);
        continue;
      }
    } else if (excluded_dgs_.count(uid)) {
      log()->debug("DG{}: excluded from CC", id);
      continue;
    }
    auto* sub = task_.add_sub_tasks();
    sub->set_dg_id(uid);
    sub->set_cur_pos(0);
    sub->set_end_pos(g.sync_end_pos);
  }
}

// Callers make sure at least one sub-task exists. Only the first sub-task is stamped here; later
// ones get their start epoch in advance_task().
void CCManager::begin_task(zmapi::CCPolicy policy) {
  log()->info("Scheduling new CC task");
  int64_t t = now();
  task_.set_running(true);
  task_.set_started_epoch(t);
  task_.set_end_epoch(0);
  task_.set_policy(policy);
  task_.set_cur_idx(0);
  task_.mutable_sub_tasks(0)->set_started_epoch(t);
  persist_task();
  record(kEvCcStart, dg_keys(task_.sub_tasks(0).dg_id()));
}

int CCManager::start_task(const std::set<uint32_t>& dg_ids, zmapi::CCPolicy policy,
                          const CCDriveGroups& groups) {
  if (task_.running()) return -16;
  build_sub_tasks(&dg_ids, groups);
  if (task_.sub_tasks_size() == 0) return -2;
  // CCP_NONE stands for the manager's own policy.
  begin_task(policy == zmapi::CCP_NONE ? policy_ : policy);
  return 0;
}

int CCManager::stop_task() {
  if (!task_.running()) return -2;
  task_.set_running(false);
  // Only sub-tasks that started and have not ended get a manual-abort event; all sub-tasks are
  // then dropped, so a stopped task keeps none.
  for (auto& sub : *task_.mutable_sub_tasks())
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0)
      end_sub_task(true, sub, kEvAbortedManually);
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  persist_task();
  return 0;
}

void CCManager::end_sub_task(bool aborted, zmapi::CCSubTask& sub, uint64_t type,
                             const EventKeys* keys) {
  sub.set_end_epoch(now());
  sub.set_aborted(aborted);
  record(type, keys ? *keys : dg_keys(sub.dg_id()));
}

// Every candidate is stamped as started and gets a start event before it is checked, so a deleted
// or inactive group records a start followed by an abort. Example: sub-tasks for DG1, DG2
// (deleted), DG3 with cur_idx 0: DG2 gets both events, and cur_idx becomes 2.
void CCManager::advance_task(const CCDriveGroups& groups) {
  for (int i = static_cast<int>(task_.cur_idx()) + 1; i < task_.sub_tasks_size(); ++i) {
    auto& sub = *task_.mutable_sub_tasks(i);
    sub.set_started_epoch(now());
    record(kEvCcStart, dg_keys(sub.dg_id()));
    CCGroupInfo g;
    if (sub.dg_id() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        !groups.find(static_cast<int32_t>(sub.dg_id()), g)) {
      end_sub_task(true, sub, kEvAbortedDeleted);
      continue;
    }
    if (!group_checkable(g.state)) {
      EventKeys keys = dg_keys(sub.dg_id());
      keys["dg_st"] = dg_state_name(g.state);
      end_sub_task(true, sub, kEvAbortedInactive, &keys);
      continue;
    }
    task_.set_running(true);
    task_.set_cur_idx(static_cast<uint32_t>(i));
    persist_task();
    return;
  }
  // No checkable sub-task remains: the task ends.
  task_.set_running(false);
  task_.set_end_epoch(now());
  persist_task();
  log()->info("CC task finished");
}

CCManager::FetchResult CCManager::fetch_report(const CCDriveGroups& groups, IPCPage& ipc,
                                               CCEventReport& report) {
  auto& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
  int32_t bg = ipc_load(ipc.bg_dg_id);
  CCGroupInfo g;
  // Acts only when the GPU's background job is on the current sub-task's group and the pending
  // flag is set; otherwise the report is left for a later tick.
  if (bg < 0 || static_cast<uint32_t>(bg) != sub.dg_id() || ipc_load(ipc.cc_event_pending) == 0 ||
      !groups.find(bg, g))
    return FetchResult::kNotEnded;

  uint32_t count = 0;
  const uint64_t* entries = nullptr;
  // On failure the pending flag stays set, so the next tick reads again.
  if (report.fetch(count, entries) != 0 || count == 0 || !entries) {
    log()->error("DG{}: Failed to fetch event list", bg);
    return FetchResult::kNotEnded;
  }
  if (count > kCCReportMaxEntries) {
    log()->error("DG{}: CC report holds {} entries, only {} read", bg, count, kCCReportMaxEntries);
    count = kCCReportMaxEntries;
  }

  // With parity a position names a stripe row spanning d blocks: p = 10, d = 4 gives blocks 40~43.
  // A data_drives of 0 is taken as 1.
  const bool striped = mode_parity(g.mode) > 0;
  const uint64_t d = g.data_drives ? g.data_drives : 1;
  bool last_found = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = entries[i];
    uint64_t kind = e >> 56;
    uint64_t p = e & kPositionMask;
    bool found = kind == zmapi::CCE_FOUND_INCONSISTENT;
    last_found = found;
    EventKeys keys = dg_keys(sub.dg_id());
    uint64_t a = p, b = p;
    if (striped) {
      // p is below 2^56 and d at most a few dozen, but a device value must not
      // wrap the block range.
      if (p > (std::numeric_limits<uint64_t>::max() - (d - 1)) / d) {
        log()->error("DG{}: CC report position {} out of range", bg, p);
        record(found ? kEvDgInconsistFound : kEvDgInconsistFixed,
               {{"dg_id", std::to_string(sub.dg_id())}, {"dg_offset", std::to_string(p)}});
        continue;
      }
      a = p * d;
      b = a + d - 1;
      keys["dg_offset"] = std::to_string(a) + "~" + std::to_string(b);
    } else {
      keys["dg_offset"] = std::to_string(p);
    }
    int32_t vd_id = -1;
    uint64_t off = 0;
    // The virtual drive is used only when its offset does not exceed the block, so a - off cannot
    // wrap; otherwise the event stays at group level.
    if (groups.find_vd_by_block(bg, a, vd_id, off) && off <= a) {
      keys["vd_id"] = std::to_string(vd_id);
      keys["vd_offset"] = striped ? std::to_string(a - off) + "~" + std::to_string(b - off)
                                  : std::to_string(a - off);
      record(found ? kEvVdInconsistFound : kEvVdInconsistFixed, keys);
    } else {
      record(found ? kEvDgInconsistFound : kEvDgInconsistFixed, keys);
    }
  }
  // Every entry read counts, fixed or found, and the sum saturates at the uint32 maximum instead
  // of wrapping.
  uint64_t errors = uint64_t{sub.nr_cc_errors()} + count;
  sub.set_nr_cc_errors(static_cast<uint32_t>(
      std::min<uint64_t>(errors, std::numeric_limits<uint32_t>::max())));

  // Only the entries read are cleared, so entries beyond the clamp stay with the device.
  report.clear(count);
  ipc_store(ipc.cc_event_pending, 0);

  // Only the kind of the last entry read decides this abort; earlier found entries count toward
  // the error total below.
  if (last_found) {
    end_sub_task(true, sub, kEvAbortedStopOnError);
    set_dg_cc_error(sub.dg_id());
    advance_task(groups);
    return FetchResult::kEnded;
  }
  // The total builds up over fetches, so 65 entries spread over several reports also end the
  // sub-task.
  if (sub.nr_cc_errors() > kCCMaxErrors) {
    end_sub_task(true, sub, kEvAbortedInconsist);
    set_dg_cc_error(sub.dg_id());
    advance_task(groups);
    return FetchResult::kEnded;
  }
  return FetchResult::kNotEnded;
}

// Never due before the base epoch. Seconds are not compared, so a weekly base of Monday 02:30
// matches every tick during Monday 02:30.
bool CCManager::schedule_due(int64_t t) const {
  if (t < base_epoch_) return false;
  std::tm n{}, b{};
  if (!local_time(t, n) || !local_time(base_epoch_, b)) return false;
  switch (schedule_mode_) {
    case zmapi::CCS_CONTINUOUSLY: return true;
    case zmapi::CCS_HOURLY: return n.tm_min == b.tm_min;
    case zmapi::CCS_DAILY: return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour;
    case zmapi::CCS_WEEKLY:
      return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_wday == b.tm_wday;
    case zmapi::CCS_MONTHLY:
      return n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_mday == b.tm_mday;
    default: return false;
  }
}

bool CCManager::tick(const CCDriveGroups& groups, IPCPage& ipc, CCEventReport& report) {
  // While a task runs the scheduler is not consulted, so a scheduled start never overlaps a
  // running task.
  if (task_.running()) {
    if (task_.cur_idx() >= static_cast<uint32_t>(task_.sub_tasks_size())) {
      // A stored task whose current index names no sub-task cannot go on.
      log()->error("CC task has no sub-task {} ({} sub-tasks); task ended", task_.cur_idx(),
                   task_.sub_tasks_size());
      task_.set_running(false);
      task_.set_end_epoch(now());
      persist_task();
      return true;
    }
    // The report is handled before the state checks, so inconsistencies already reported are
    // recorded even if the group has since gone.
    if (fetch_report(groups, ipc, report) == FetchResult::kEnded) return true;

    auto& sub = *task_.mutable_sub_tasks(static_cast<int>(task_.cur_idx()));
    CCGroupInfo g;
    if (sub.dg_id() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        !groups.find(static_cast<int32_t>(sub.dg_id()), g)) {
      end_sub_task(true, sub, kEvAbortedDeleted);
      advance_task(groups);
      return true;
    }
    if (!group_checkable(g.state)) {
      EventKeys keys = dg_keys(sub.dg_id());
      keys["dg_st"] = dg_state_name(g.state);
      end_sub_task(true, sub, kEvAbortedInactive, &keys);
      advance_task(groups);
      return true;
    }
    int32_t bg = ipc_load(ipc.bg_dg_id);
    // The GPU is not on this group yet: nothing to persist.
    if (bg < 0 || static_cast<uint32_t>(bg) != sub.dg_id()) return false;
    uint64_t done = ipc_load(ipc.bg_done), total = ipc_load(ipc.bg_total);
    // The position is updated in task_ only; returning false leaves it to a later persist.
    sub.set_cur_pos(done);
    log()->debug("DG{}: CC progress {}/{}", bg, done, total);
    if (total != done) {
      if (notifier_) notifier_->Notify({zmapiv2::ZEMRA_CC});
      return false;
    }
    end_sub_task(false, sub, kEvCcCompleted);
    clear_dg_cc_error(sub.dg_id());
    advance_task(groups);
    return true;
  }

  // With no groups at all no empty task is built.
  if (!schedule_due(now())) return false;
  if (groups.ids().empty()) return false;
  build_sub_tasks(nullptr, groups);
  if (task_.sub_tasks_size() == 0) return false;
  begin_task(policy_);
  return true;
}

// ---------------------------------------------------------------------------
// Schedule.

int64_t CCManager::next_schedule_epoch() const {
  // Minutes and seconds are zeroed and the base's minute is ignored, so results fall on the hour;
  // mktime later normalises overflowed fields such as tm_hour 24 or tm_mday 32.
  if (schedule_mode_ == zmapi::CCS_OFF || schedule_mode_ == zmapi::CCS_CONTINUOUSLY) return 0;
  int64_t t = now();
  if (t < base_epoch_) return base_epoch_;
  std::tm n{}, b{};
  if (!local_time(t, n) || !local_time(base_epoch_, b)) return -1;
  n.tm_min = 0;
  n.tm_sec = 0;
  switch (schedule_mode_) {
    case zmapi::CCS_HOURLY:
      n.tm_hour += 1;
      break;
    case zmapi::CCS_DAILY:
      // Example: base hour 3; at 05:20 the result is 03:00 the next day, at 02:10 it is 03:00
      // today.
      if (n.tm_hour >= b.tm_hour) n.tm_mday += 1;
      n.tm_hour = b.tm_hour;
      break;
    case zmapi::CCS_WEEKLY: {
      // Example: now Wednesday (3), base Monday (1): k = 2, so 5 days are added to reach Monday.
      int k = n.tm_wday - b.tm_wday;
      if (k > 0)
        n.tm_mday += 7 - k;
      else if (k < 0)
        n.tm_mday += -k;
      else if (n.tm_hour >= b.tm_hour)
        n.tm_mday += 7;
      n.tm_hour = b.tm_hour;
      break;
    }
    case zmapi::CCS_MONTHLY: {
      if (n.tm_mday > b.tm_mday || (n.tm_mday == b.tm_mday && n.tm_hour >= b.tm_hour))
        n.tm_mon += 1;
      n.tm_mday = b.tm_mday;
      n.tm_hour = b.tm_hour;
      // A day the month does not have (31 April) normalises into the next
      // month; take the month after instead, with the same day and hour.
      std::tm probe = n;
      // tm_mon may be 12 after the increment; the modulo gives the month mktime should keep.
      // Example: base day 31, now 10 April: April 31 normalises to 1 May, probe.tm_mon 4 differs
      // from want 3, so the result is 31 May.
      int want = ((n.tm_mon % 12) + 12) % 12;
      time_t pt = mktime(&probe);
      if (pt != static_cast<time_t>(-1) && probe.tm_mon != want) n.tm_mon += 1;
      break;
    }
    default: return -1;
  }
  // mktime reports failure as -1, passed on unchanged.
  time_t r = mktime(&n);
  return r == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(r);
}

}  // namespace zemra
