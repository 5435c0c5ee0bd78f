// The worker thread: the service's housekeeping pass once a second, the
// consistency-check tick, the health poll and the hot-spare replacement.
#include <chrono>
#include <thread>

#include "zemraserver/common/log.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/service/cc_groups.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

using namespace zmapi;

namespace {

// Without a GPU there is no report to read.
class NoReport final : public CCEventReport {
 public:
  int fetch(uint32_t& count, const uint64_t*& events) override {
    count = 0;
    events = nullptr;
    return -5;
  }
  int clear(uint32_t) override { return 0; }
};

int64_t real_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<int32_t> GroupMapCCView::ids() const {
  std::vector<int32_t> out;
  out.reserve(groups_.size());
  for (const auto& [id, dg] : groups_)
    if (dg) out.push_back(id);
  return out;
}

bool GroupMapCCView::find(int32_t dg_id, CCGroupInfo& out) const {
  auto it = groups_.find(dg_id);
  if (it == groups_.end() || !it->second) return false;
  const ZemraDriveGroup& dg = *it->second;
  out.mode = dg.mode;
  out.state = dg.state;
  out.data_drives = dg.data_drive_count();
  out.sync_end_pos = dg.sync_end_pos();
  return true;
}

bool GroupMapCCView::find_vd_by_block(int32_t dg_id, uint64_t block, int32_t& vd_id,
                                      uint64_t& vd_block_offset) const {
  auto it = groups_.find(dg_id);
  if (it == groups_.end() || !it->second) return false;
  const ZemraVirtualDrive* vd = it->second->find_vd_by_block(block);
  if (!vd) return false;
  vd_id = vd->vd_id;
  vd_block_offset = vd->block_offset;
  return true;
}

void ZemraService::attach_raid_hooks() {
  std::weak_ptr<ZemraEventDB> db = event_db_;
  set_raid_event_recorder([db](int64_t type, const RaidEventKeys& keys) -> int {
    if (type < 0) return -2;
    auto events = db.lock();
    if (!events) return -19;
    return events->add_event(static_cast<uint64_t>(type), keys);
  });
  std::weak_ptr<CCManager> cc = cc_;
  DgCcHooks hooks;
  hooks.current_task = [cc](int32_t dg_id, uint8_t& policy, uint64_t& pos) {
    auto manager = cc.lock();
    if (!manager) return false;
    CCPolicy p = CCP_NONE;
    if (!manager->current_for(dg_id, p, pos)) return false;
    policy = static_cast<uint8_t>(p);
    return true;
  };
  hooks.clear_dg_cc_error = [cc](int32_t dg_id) {
    if (dg_id < 0) return;
    if (auto manager = cc.lock()) manager->clear_dg_cc_error(static_cast<uint32_t>(dg_id));
  };
  set_dg_cc_hooks(std::move(hooks));
}

void ZemraService::worker_thread_main() {
  log()->info("worker thread: started");
  if (gpu_) gpu_->set_current_device();
  auto now = [this] { return worker_clock_.now_seconds ? worker_clock_.now_seconds() : real_now_seconds(); };
  int64_t last_pass = now();
  while (worker_run_.load()) {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    // A handler holding the mutex delays the pass; after more than 3 seconds
    // without one the worker queues for the mutex.
    if (!lock.owns_lock() && now() - last_pass > 3) lock.lock();
    if (lock.owns_lock()) {
      // The stop clears the flag with the mutex held and then releases it to
      // join this thread: no pass runs once the stop has begun.
      if (!worker_run_.load()) break;
      last_pass = now();
      worker_pass();
      lock.unlock();
    }
    diag_report();
    if (worker_clock_.pause)
      worker_clock_.pause();
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
    ++pass_nr_;
  }
  log()->info("worker thread: exit");
}

void ZemraService::worker_pass() {
  bool changed = false;
  changed = check_gpu_reported_pds() || changed;
  changed = report_bg_progress() || changed;
  changed = auto_replace_hotspare() || changed;
  changed = cc_tick() || changed;
  changed = poll_smart() || changed;
  if (changed) kick_gpu_thread(false);
  if (pass_nr_ % 8 == 0 && event_db_ && event_db_->count_events() > 1000) {
    int rc = event_db_->purge_events(0, -1);
    if (rc != 0) log()->error("worker: failed to purge events: {}", rc);
  }
  ++worker_passes_run_;
}

bool ZemraService::cc_tick() {
  if (!cc_ || !ipc_page_) return false;
  GroupMapCCView groups(dg_map_);
  bool changed;
  if (gpu_) {
    GpuDeviceCCReport report(*gpu_);
    changed = cc_->tick(groups, *ipc_page_, report);
  } else {
    NoReport report;
    changed = cc_->tick(groups, *ipc_page_, report);
  }
  if (!changed) return false;
  persist_config();
  return true;
}

bool ZemraService::poll_smart() {
  if (pass_nr_ % 32 != 0) return false;
  bool changed = false;
  for (const auto& [guid, pd] : pd_map_)
    if (pd && pd->check_smart()) changed = true;
  return changed;
}

bool ZemraService::auto_replace_hotspare() {
  bool changed = false;
  for (const auto& [dg_id, dg] : dg_map_) {
    if (!dg) continue;
    if (dg->state != DGS_DEGRADED && dg->state != DGS_PARTIALLY_DEGRADED &&
        dg->state != DGS_RECOVERY)
      continue;
    std::set<std::string> candidates;
    if (hotspares_.find_candidates(dg->dg_id, dg->member_sectors(), candidates) < 0) continue;
    // replace_member rewrites the member slot; walk a copy of the list.
    const ZemraDriveGroup::Members members = dg->members;
    for (const auto& failed : members) {
      if (candidates.empty()) break;
      if (!failed || failed->state == PDS_ONLINE || failed->state == PDS_REBUILD) continue;
      // The smallest candidate that is a drive of the service and still a
      // hot spare. A GUID without a drive is no candidate, and neither is a
      // spare that a failed replacement took away (its failed reset
      // hot-removes it): a missing drive must not become a member.
      std::shared_ptr<ZemraPhysicalDrive> spare;
      while (!spare && !candidates.empty()) {
        auto it = pd_map_.find(*candidates.begin());
        if (it != pd_map_.end() && it->second && it->second->state == PDS_HOTSPARE)
          spare = it->second;
        else
          candidates.erase(candidates.begin());
      }
      if (!spare) break;
      log()->info("DG{}: replace failed PD{} with PD{}", dg->dg_id, failed->pd_id, spare->pd_id);
      if (dg->replace_member(failed, spare) < 0) {
        log()->error("Failed to replace PD {} with PD{}", failed->pd_id, spare->pd_id);
        continue;
      }
      qp_setup_list_.push_back(spare);
      offline_list_.push_back(failed);
      hotspares_.remove_pd(spare->guid);
      if (store_) hotspares_.save(*store_);
      store_update_pd(*failed);
      store_update_dg(*dg);
      persist_config();
      candidates.erase(spare->guid);
      changed = true;
    }
  }
  return changed;
}

}  // namespace zemra
