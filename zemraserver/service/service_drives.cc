// Bringing up one stored drive at start (a task of initialisation).
#include "zemraserver/common/log.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

int ZemraService::init_pd_task(zmapi::PhysicalDriveConfig& entry, std::mutex& task_mu) {
  // The drives come up in parallel; only what they change in the service
  // runs under the tasks' mutex.
  std::shared_ptr<ZemraPhysicalDrive> pd =
      ZemraPhysicalDrive::create(kernel_, dma_, gpu_, led_, ipc_page_, entry);
  if (!pd) {
    log()->error("Failed to initialize PD{}", entry.pd_id());
    return -5;
  }
  std::lock_guard<std::mutex> g(task_mu);
  if (notifier_) pd->notifier = notifier_;
  if (pd->state != zmapi::PDS_MISSING && pd->nrq < static_cast<uint32_t>(qp_per_drive_))
    qp_per_drive_ = static_cast<int>(pd->nrq);
  // A copy that fails the check leaves the marks the check sets; the drive
  // is filed all the same.
  if (store_) (void)pd->check_metadata(store_->config_epoch(), store_->uuid_high(), store_->uuid_low());
  if (pd->state == zmapi::PDS_MISSING && pd->pd_type == zmapi::PDT_NVME_PCI &&
      (pd->flags & zmapi::PDF_USED)) {
    log()->info("PD{} is missing during init, light missing LED", entry.pd_id());
    if (led_) led_->set_pd_led(pd->get_led_info(), zmapi::LP_FAILURE);
  }
  pd_map_.emplace(entry.guid(), pd);
  return 0;
}

}  // namespace zemra
