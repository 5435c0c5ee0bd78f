// The service's side of the GPU thread: the kick and the work of each
// generation (zemraserver/service/gpu_thread.h runs the thread itself).
//
// Every GpuGeneration call runs with the GPU-thread mutex held, while the
// kicker that caused the generation holds the service mutex: the maps, the
// lists and the store are the kicker's to lend, never taken here.
#include <algorithm>
#include <set>
#include <system_error>

#include "zemraserver/common/log.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/gpu/kernel_launch.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

void ZemraService::kick_gpu_thread(bool shutdown) {
  // GpuThread::kick does nothing without a run flag, returns at once after a
  // device assertion and skips a kick made on the GPU thread itself.
  if (gpu_thread_) gpu_thread_->kick(shutdown);
}

void ZemraService::set_current_device() {
  if (gpu_) gpu_->set_current_device();
}

void ZemraService::unmap_queued() {
  if (gpu_) gpu_->unmap_queued();
}

void ZemraService::stage_slots() {
  for (auto& [id, dg] : dg_map_) {
    if (!dg) continue;
    dg->fill_ipc_slot();
    store_update_dg(*dg);
  }
  // A drive whose copy fails is taken offline by the persist, which would
  // kick; on this thread that kick is skipped and the slots written above
  // are the ones this generation launches with.
  persist_config();
}

bool ZemraService::has_drive_group(int slot) {
  auto it = dg_map_.find(slot);
  return it != dg_map_.end() && it->second != nullptr;
}

void ZemraService::setup_new_drive_group(int slot, QpIndexSet& changed) {
  auto it = dg_map_.find(slot);
  if (it == dg_map_.end() || !it->second) return;
  ZemraDriveGroup& dg = *it->second;
  dg.reset();
  if (dma_)
    dg.setup_queues(*dma_, changed);
  else
    log()->error("DG{}: no DMA space, queues not set up", dg.dg_id);
}

void ZemraService::setup_queued_drives(QpIndexSet& changed) {
  // A drive queued twice (created with its group and then arriving again)
  // gets one task: two tasks on one controller would reset it under each
  // other.
  DriveList drives;
  std::set<ZemraPhysicalDrive*> seen;
  for (auto& pd : qp_setup_list_)
    if (pd && seen.insert(pd.get()).second) drives.push_back(pd);
  qp_setup_list_.clear();
  if (drives.empty()) return;

  std::mutex table_mu;
  auto job = [&changed, &table_mu](const std::shared_ptr<ZemraPhysicalDrive>& pd) {
    pd->disable();
    pd->setup_doorbell();
    pd->reset();
    std::lock_guard<std::mutex> g(table_mu);
    pd->reset_qps(changed);
    return 0;
  };
  TaskGroup tasks;
  for (auto& pd : drives) {
    try {
      tasks.add([&job, pd] { return job(pd); });
    } catch (const std::system_error& e) {
      // No thread for this drive: its set-up runs here, after the others
      // were started.
      log()->warn("PD{}: queue set-up runs on the gpu thread: {}", pd->pd_id, e.what());
      job(pd);
    }
  }
  tasks.wait_all();
}

void ZemraService::run_kernels(std::unique_lock<std::mutex>& lock, std::condition_variable& wake_gpu,
                               std::condition_variable& kick_ack, const QpIndexSet& changed) {
  if (!gpu_ || !dma_) {
    // Nothing can be launched; the kicker is released as after a refused
    // launch.
    log()->error("gpu thread: no GPU or DMA space, kernels not launched");
    kick_ack.notify_all();
    return;
  }
  run_gpu_kernels(*gpu_, *dma_, lock, wake_gpu, kick_ack, ipc_region_, cpunr_, qp_per_drive_,
                  changed);
}

void ZemraService::finish_generation() {
  for (auto& [id, dg] : dg_map_)
    if (dg) dg->flush_vwc();
  for (auto& pd : offline_list_)
    if (pd) pd->teardown_doorbell();
  offline_list_.clear();
}

bool ZemraService::vd_alive(const ZemraVirtualDrive* vd) const {
  if (!vd) return false;
  for (const auto& [id, dg] : dg_map_)
    if (dg)
      for (const auto& [vd_id, v] : dg->vds)
        if (&v == vd) return true;
  return false;
}

void ZemraService::after_kick(bool shutdown) {
  for (int32_t id : dg_destroy_list_) {
    int rc = ioctl_dg_destroy(kernel_, static_cast<uint32_t>(id));
    if (rc != 0) log()->error("DG{}: Can not destroy DG in kernel module: {}", id, rc);
  }
  dg_destroy_list_.clear();
  if (shutdown) return;

  for (auto& [id, dg] : dg_map_) {
    if (!dg) continue;
    const bool active = dg_state_is_active(dg->state);
    for (auto& [vd_id, vd] : dg->vds) {
      if (active)
        vd.started ? vd.resume() : vd.start();
      else if (vd.started)
        vd.stop();
    }
  }

  // The maps hold pointers into the groups' virtual-drive maps; a pointer is
  // followed only once it is found among the groups' drives, so a link left
  // behind by a drive that is gone is skipped.
  for (auto& [cache_key, user] : stripe_cache_users_) {
    if (!vd_alive(user)) {
      log()->warn("Stripe cache {:#x}: its user no longer exists", cache_key);
      continue;
    }
    auto c = stripe_caches_.find(user->id);
    if (c == stripe_caches_.end()) continue;
    ZemraVirtualDrive* cache = c->second;
    if (!vd_alive(cache)) {
      log()->warn("DG{}: VD{}: its stripe cache no longer exists", user->dg_id, user->vd_id);
      continue;
    }
    if (user->started && cache->started) user->add_stripe_cache(false);
  }
}

}  // namespace zemra
