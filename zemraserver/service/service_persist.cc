// Saving the configuration: the one routine by which the service stores its
// state.
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

ZemraConfig::PdState ZemraService::pd_state_of(const ZemraPhysicalDrive& pd) {
  ZemraConfig::PdState s;
  s.pd_id = static_cast<int32_t>(pd.pd_id);
  s.dg_id = pd.dg_id;
  s.flags = pd.flags;
  s.rebuild_pos = pd.rebuild_pos;
  s.timeout_ms = pd.timeout_ms;
  return s;
}

ZemraConfig::DgState ZemraService::dg_state_of(const ZemraDriveGroup& dg) {
  ZemraConfig::DgState s;
  s.dg_id = dg.dg_id;
  s.rebuild_speed = dg.rebuild_speed;
  s.sync_pos = dg.sync_pos;
  s.flags = dg.flags;
  for (const auto& m : dg.members) {
    ZemraConfig::MemberDrive md;
    if (m) {
      md.guid = m->guid;
      md.state = pd_state_of(*m);
      md.usable_sectors = m->nr_sects;
    }
    s.members.push_back(std::move(md));
  }
  return s;
}

void ZemraService::store_update_pd(const ZemraPhysicalDrive& pd) {
  if (store_) ZemraConfig::update_pd(*store_, pd_state_of(pd));
}

void ZemraService::store_update_dg(const ZemraDriveGroup& dg) {
  if (store_) ZemraConfig::update_dg(*store_, dg_state_of(dg));
}

int ZemraService::persist_config() {
  if (store_) {
    std::vector<ZemraConfig::MetadataTarget> drives;
    drives.reserve(pd_map_.size());
    for (const auto& [guid, pd] : pd_map_) drives.push_back(pd->metadata_target());
    const int rc = ZemraConfig::save(*store_, drives);
    if (rc < 0) {
      // The caller's answer may stay OK; the log says what was not saved.
      log()->error("Failed to save the configuration: {}", rc);
      for (const auto& [guid, pd] : pd_map_) {
        if (!pd->io_failed) continue;
        // A drive taken offline by an earlier save is not listed again.
        if (pd->set_marker(zmapi::PDM_OFFLINE) == -1) continue;
        log()->error("Failed to internal IO to PD{}; mark offline", pd->pd_id);
        offline_list_.push_back(pd);
        store_update_pd(*pd);
      }
      // On the GPU thread (a generation's own persist) a kick would wait on
      // itself; that generation picks the offline list up.
      if (gpu_thread_ && gpu_thread_->on_gpu_thread())
        log()->debug("persist on the GPU thread: no kick");
      else
        kick_gpu_thread(false);
    }
  }
  if (notifier_)
    notifier_->Notify({zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG, zmapiv2::ZEMRA_VD, zmapiv2::ZEMRA_CC});
  return 0;
}

}  // namespace zemra
