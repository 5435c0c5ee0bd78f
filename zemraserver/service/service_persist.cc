// Saving the configuration: the one routine by which the service stores its
// state.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/service/event_catalogue.h"
#include "zemraserver/service/model_change.h"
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

int ZemraService::persist_config(bool record_failure) {
  int file_rc = 0;
  if (store_) {
    std::vector<ZemraConfig::MetadataTarget> drives;
    drives.reserve(pd_map_.size());
    for (const auto& [guid, pd] : pd_map_) drives.push_back(pd->metadata_target());
    const int rc = ZemraConfig::save(*store_, drives, &file_rc);
    if (rc < 0) {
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
    // zemra.conf is what a start reads: a save it did not take is a lost
    // change, whatever the drives took.
    if (file_rc < 0 && record_failure)
      record_event(kEventConfigSaveFailed,
                   {{"ctlr_id", "0"}, {"error_code", std::to_string(file_rc)}});
  }
  if (notifier_)
    notifier_->Notify({zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG, zmapiv2::ZEMRA_VD, zmapiv2::ZEMRA_CC});
  return file_rc;
}

void ZemraService::restore_store(const zmapi::ZemraConfig& before) {
  if (!store_) return;
  const uint64_t epoch = store_->config_epoch();
  // The consistency-check manager works on the stored cc_conf record in
  // place: that object stays, and takes the earlier content.
  std::unique_ptr<zmapi::CCConfig> cc(store_->release_cc_conf());
  store_->CopyFrom(before);
  if (cc) {
    cc->CopyFrom(before.cc_conf());
    store_->set_allocated_cc_conf(cc.release());
  }
  // Epochs only grow: the copies of the refused change carry the raised one.
  store_->set_config_epoch(epoch);
}

ZemraService::ModelChange::ModelChange(ZemraService& service, std::string_view log_prefix)
    : ModelChange(service, log_prefix,
                  service.store_ ? *service.store_ : zmapi::ZemraConfig()) {}

ZemraService::ModelChange::ModelChange(ZemraService& service, std::string_view log_prefix,
                                       zmapi::ZemraConfig before)
    : service_(service), log_prefix_(log_prefix), before_(std::move(before)) {}

ZemraService::ModelChange::~ModelChange() {
  if (!done_) roll_back();
}

void ZemraService::ModelChange::keep_drive(ZemraPhysicalDrive& pd) {
  undo([held = pd.shared_from_this(), dg_id = pd.dg_id, flags = pd.flags,
        rebuild_pos = pd.rebuild_pos, state = pd.state] {
    held->dg_id = dg_id;
    held->flags = flags;
    held->rebuild_pos = rebuild_pos;
    held->state = state;
  });
}

void ZemraService::ModelChange::roll_back() {
  done_ = true;
  service_.restore_store(before_);
  if (undo_.empty()) return;
  for (auto step = undo_.rbegin(); step != undo_.rend(); ++step) (*step)();
  undo_.clear();
  // What the undo's own steps wrote into the store (a group's removal
  // clears its consistency-check mark) goes as well.
  service_.restore_store(before_);
}

void ZemraService::ModelChange::abandon() {
  if (!done_) roll_back();
}

grpc::Status ZemraService::ModelChange::commit() {
  done_ = true;
  if (service_.persist_config() == 0) {
    undo_.clear();
    for (const auto& [type, keys] : events_) service_.record_event(type, keys);
    return grpc::Status::OK;
  }
  log()->error("{}{}", log_prefix_, kSaveFailedText);
  roll_back();
  // The drives took the refused change; they get the state the service runs
  // again (zemra.conf still holds it, or takes it now if it has room again).
  service_.persist_config(/*record_failure=*/false);
  return grpc::Status(grpc::StatusCode::INTERNAL, kSaveFailedText);
}

}  // namespace zemra
