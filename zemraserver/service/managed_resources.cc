// ManagedResources of the v2 API: the snapshot of the service's objects.
#include <algorithm>

#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/v2_snapshot.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

void ZemraService::get_managed_resources(zmapiv2::ManagedResourcesInfo* reply) {
  std::lock_guard<std::mutex> g(mu_);
  fill_v2_physical_drives(reply);
  fill_v2_drive_groups(reply);
  fill_v2_virtual_drives(reply);
  fill_v2_cc_info(reply);
}

// One view per drive of the drive map, in ascending drive id, with the
// groups it is a spare for.
std::vector<V2DriveView> ZemraService::v2_drive_views() const {
  std::vector<V2DriveView> out;
  out.reserve(pd_map_.size());
  for (const auto& [guid, pd] : pd_map_) {
    if (!pd) continue;
    V2DriveView v = v2_drive_view(*pd);
    std::set<int32_t> spare_of;
    if (hotspares_.get_dgs(pd->guid, spare_of) == 0) v.spare_of.insert(spare_of.begin(), spare_of.end());
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const V2DriveView& a, const V2DriveView& b) { return a.pd_id < b.pd_id; });
  return out;
}

// One view per group of the drive-group map, with its virtual drives in
// ascending id.
V2Groups ZemraService::v2_group_views() const {
  V2Groups out;
  for (const auto& [id, dg] : dg_map_) {
    if (!dg) continue;
    V2GroupView v;
    v.uuid = dg->uuid;
    v.dg_id = dg->dg_id;
    v.mode = static_cast<zmapi::DriveGroupMode>(dg->mode);
    v.state = static_cast<zmapi::DriveGroupState>(dg->state);
    v.block_num = dg->block_num;
    v.free_block_num = dg->free_block_num;
    v.used_block_num = dg->used_block_num;
    for (const auto& m : dg->members) v.member_uuids.push_back(m ? m->uuid : 0);
    v.rebuild_speed = dg->rebuild_speed;
    v.sync_pos = dg->sync_pos;
    v.sync_end_pos = dg->sync_end_pos();
    v.cc_running = ipc_cc_running(ipc_page_, id);
    v.cc_error = cc_ && id >= 0 && cc_->get_dg_cc_error(static_cast<uint32_t>(id));
    for (const auto& [vd_id, vd] : dg->vds) {
      V2VirtualDriveView w;
      w.uuid = vd.uuid;
      w.vd_id = vd.vd_id;
      w.block_num = vd.block_num;
      w.dev_path = vd.display_dev_path(true);
      w.state = static_cast<zmapi::DriveGroupState>(vd.state());
      v.vds.push_back(std::move(w));
    }
    out.emplace(id, std::move(v));
  }
  return out;
}

void ZemraService::fill_v2_physical_drives(zmapiv2::ManagedResourcesInfo* reply) {
  append_v2_physical_drives(v2_drive_views(), v2_group_views(), ipc_background_dg(ipc_page_),
                            reply);
}

void ZemraService::fill_v2_drive_groups(zmapiv2::ManagedResourcesInfo* reply) {
  append_v2_drive_groups(v2_group_views(), reply);
}

void ZemraService::fill_v2_virtual_drives(zmapiv2::ManagedResourcesInfo* reply) {
  append_v2_virtual_drives(v2_group_views(), reply);
}

// Without a consistency-check manager (before initialisation creates it, or
// after a failed one) the settings are the defaults and the current task is
// empty.
void ZemraService::fill_v2_cc_info(zmapiv2::ManagedResourcesInfo* reply) {
  V2CCView cc;
  if (cc_) {
    cc.schedule_mode = cc_->schedule_mode();
    cc.base_epoch = cc_->base_epoch();
    cc.policy = cc_->policy();
    cc.next_schedule_epoch = cc_->next_schedule_epoch();
    cc.excluded = cc_->excluded_dgs();
    cc.cur_task = cc_->task();
  }
  append_v2_cc_info(cc, v2_group_views(), reply);
}

}  // namespace zemra
