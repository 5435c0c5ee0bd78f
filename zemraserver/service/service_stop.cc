// Stopping the service: whether it may stop, and the ordered teardown.
#include <memory>
#include <mutex>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

bool ZemraService::prepare_shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  if (!ready_.load()) return true;
  if (gpu_asserted()) {
    log()->warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  for (const auto& [dg_id, dg] : dg_map_) {
    for (const auto& [vd_id, vd] : dg->vds) {
      if (dg->check_vd(vd_id) < 0) {
        log()->warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
    }
  }
  return true;
}

void ZemraService::stop() {
  std::unique_lock<std::mutex> lock(mu_);
  // 1, 2.
  if (!ready_.load()) return;
  if (gpu_asserted()) {
    log()->warn("GPU Asserted: Force shutdown required.");
    return;
  }

  // 3. The virtual drives' disks offline.
  for (const auto& [dg_id, dg] : dg_map_)
    for (const auto& [vd_id, vd] : dg->vds) {
      const std::string path = vd.get_dev_path();
      if (!path.empty()) (void)set_disk_offline(path, true);
    }

  // 4. The worker ends its pass, which needs the mutex.
  worker_run_ = false;
  lock.unlock();
  if (worker_.joinable()) worker_.join();
  lock.lock();

  // 5. Stripe caches, without waiting for a full flush.
  for (const auto& [cache_key, user] : stripe_cache_users_) {
    double fraction = 0;
    if (user->remove_stripe_cache(false, fraction) < 0)
      log()->warn("Failed to remove cache of DG{}/VD{}", user->dg_id, user->vd_id);
  }

  // 6. The GPU thread ends.
  kick_gpu_thread(true);
  if (gpu_thread_) {
    gpu_thread_->join();
    gpu_thread_.reset();
  }

  // 7. Virtual drives, then their groups, in the driver.
  for (const auto& [dg_id, dg] : dg_map_) {
    for (const auto& [vd_id, vd] : dg->vds) dg->stop_vd(vd_id);
    dg->stop();
  }

  // 8. A clean stop leaves consistent groups clean.
  for (const auto& [dg_id, dg] : dg_map_) {
    if (!(dg->flags & zmapi::DGF_INCONSISTENT)) dg->flags &= ~static_cast<uint32_t>(zmapi::DGF_DIRTY);
    store_update_dg(*dg);
  }

  // 9, 10.
  if (cc_) cc_->persist_task();
  persist_config();

  // 11. The groups go, and with them the virtual drives the cache maps and
  // the drive lists point at.
  stripe_cache_users_.clear();
  stripe_caches_.clear();
  dg_map_.clear();
  qp_setup_list_.clear();
  offline_list_.clear();
  hotspares_ = HotspareManager{};

  // 12. Drives released in parallel.
  {
    TaskGroup tasks;
    while (!pd_map_.empty()) {
      auto it = pd_map_.begin();
      auto pd = std::make_shared<std::shared_ptr<ZemraPhysicalDrive>>(std::move(it->second));
      pd_map_.erase(it);
      tasks.add([pd] {
        pd->reset();
        return 0;
      });
    }
    (void)tasks.wait_all();
  }

  // 13, 14.
  set_ready(false);
  cleaner_->run_all();
}

}  // namespace zemra
