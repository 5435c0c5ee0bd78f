// The service's side of the GPU thread: the kick and the work of each
// generation (zemraserver/service/gpu_thread.h runs the thread itself).
#include "zemraserver/service/zemra_service.h"

namespace zemra {

void ZemraService::kick_gpu_thread(bool shutdown) {
  if (gpu_thread_) gpu_thread_->kick(shutdown);
}

void ZemraService::set_current_device() {}
void ZemraService::unmap_queued() {}
void ZemraService::stage_slots() {}
bool ZemraService::has_drive_group(int slot) { return dg_map_.count(slot) != 0; }
void ZemraService::setup_new_drive_group(int, QpIndexSet&) {}
void ZemraService::setup_queued_drives(QpIndexSet&) {}
void ZemraService::run_kernels(std::unique_lock<std::mutex>&, std::condition_variable&,
                               std::condition_variable& kick_ack, const QpIndexSet&) {
  kick_ack.notify_all();
}
void ZemraService::finish_generation() {}
void ZemraService::after_kick(bool) {}

}  // namespace zemra
