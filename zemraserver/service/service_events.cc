// Device events of a running host: disks arriving and leaving, the kernel
// driver's controller events.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

void ZemraService::handle_disk_added(const std::string&) {}
void ZemraService::handle_disk_removed(const std::string&) {}
void ZemraService::handle_nvme_subsys_added(const std::string&) {}
void ZemraService::handle_pd_event(uint32_t, const std::string&) {}
bool ZemraService::handle_pd_added(const std::string&, bool) { return false; }
bool ZemraService::handle_pd_removed(const std::string&) { return false; }

}  // namespace zemra
