// ManagedResources of the v2 API: the snapshot of the service's objects.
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

// The service holds no drive map yet: physical drives are not brought up, so
// there is nothing to list.
std::vector<V2DriveView> ZemraService::v2_drive_views() const { return {}; }

// The service holds no drive-group map yet; each view will take the group's
// cc_running from ipc_cc_running(ipc_page_, id) and cc_error from the
// consistency-check manager.
V2Groups ZemraService::v2_group_views() const { return {}; }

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

// Without a consistency-check manager (before initialisation creates it) the
// settings are the defaults and the current task is empty.
void ZemraService::fill_v2_cc_info(zmapiv2::ManagedResourcesInfo* reply) {
  append_v2_cc_info(V2CCView{}, v2_group_views(), reply);
}

}  // namespace zemra
