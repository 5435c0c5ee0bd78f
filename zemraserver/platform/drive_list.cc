/*
 * Builds the gRPC drive-list replies for NVMe namespaces and SCSI disks, leaving out any drive
 * whose identifier belongs to the system disk. select_nvme does the filtering for both NVMe
 * replies. It hands back pointers into the caller's NvmeSubsysList, so that list must outlive the
 * selection. NVMe drives for which is_pd answers true are left out. SCSI drives are listed with
 * binded set from is_pd.
 */
#include "zemraserver/platform/drive_list.h"

#include <set>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/nvme.h"

namespace zemra {

namespace {

// The pointers point into an NvmeSubsysList owned by the caller and are valid only while that list
// lives unchanged.
struct Selected {
  const NvmeSubsys* subsys;
  const NvmeNamespace* ns;
  std::string id;
};

// The namespaces on offer, or the failing inventory's result.
int select_nvme(const IsPhysicalDrive& is_pd, NvmeHandles* held, NvmeSubsysList& list,
                std::vector<Selected>& out) {
  std::set<std::string> rootfs = get_rootfs_disk_ids();
  int rc = get_nvme_subsys_list(list, held);
  if (rc < 0) return rc;
  for (const auto& [nqn, subsys] : list.subsystems) {
    bool no_pcie = subsys.has_no_pcie_ctrl();
    // A subsystem with a PCIe controller is offered only when it has exactly one namespace, named
    // by its NQN. Without one, each namespace is offered under its own disk id.
    if (!no_pcie && subsys.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : subsys.namespaces) {
      std::string id = no_pcie ? ns.disk_id : subsys.nqn;
      // An empty is_pd is allowed and filters nothing.
      if (rootfs.count(id) || (is_pd && is_pd(id))) continue;
      out.push_back({&subsys, &ns, id});
    }
  }
  return 0;
}

// Both NVMe replies fail the same way: a warning and an INTERNAL status carrying the inventory's
// code.
grpc::Status nvme_failure(int rc) {
  std::string text = "Failed to get system NVMe device: " + std::to_string(rc);
  log()->warn("ListNVMe: {}", text);
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

}  // namespace

grpc::Status nvme_drive_list(const IsPhysicalDrive& is_pd, zmapi::NVMeDriveListReply* reply,
                             NvmeHandles* held) {
  NvmeSubsysList list;
  std::vector<Selected> selected;
  int rc = select_nvme(is_pd, held, list, selected);
  if (rc < 0) return nvme_failure(rc);
  for (const auto& s : selected) {
    zmapi::NVMeDrive* d = reply->add_nvme_drives();
    d->set_nqn(s.id);
    d->set_model(s.subsys->model);
    d->set_serial(s.subsys->serial);
    d->set_fw_rev(s.subsys->firmware);
    d->set_capacity(s.ns->size);
    d->set_dev_path(s.ns->dev_path);
    d->set_nsid(s.ns->nsid);
    d->set_address(s.subsys->first_ctrl_address());
    d->set_numa_node(s.subsys->first_ctrl_numa_node());
    // Drives that is_pd accepts were already dropped in select_nvme, so every listed one is
    // unbound.
    d->set_binded(false);
  }
  return grpc::Status::OK;
}

grpc::Status nvme_drive_list_path(const IsPhysicalDrive& is_pd,
                                  zmapi::NVMeDriveListPathReply* reply, NvmeHandles* held) {
  NvmeSubsysList list;
  std::vector<Selected> selected;
  int rc = select_nvme(is_pd, held, list, selected);
  if (rc < 0) return nvme_failure(rc);
  for (const auto& s : selected) reply->add_nvme_paths(s.ns->dev_path);
  return grpc::Status::OK;
}

grpc::Status scsi_drive_list(const IsPhysicalDrive& is_pd, zmapi::SCSIDriveListReply* reply) {
  std::set<std::string> rootfs = get_rootfs_disk_ids();
  std::set<std::string> paths;
  int rc = list_scsi_disks(paths);
  if (rc < 0) {
    std::string text = "Failed to get system SCSI device: " + std::to_string(rc);
    log()->warn("SCSIDriveList: {}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const auto& path : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    uint8_t rotational = 0;
    int r = scsi_get_dev_info(path, wwid, model, size, rotational);
    // A disk whose info cannot be read is skipped with a warning and does not fail the listing.
    if (r < 0) {
      log()->warn("Failed to get info of SCSI disk {}: {}", path, r);
      continue;
    }
    // System-disk WWIDs are filtered only after a successful info read.
    if (rootfs.count(wwid)) continue;
    zmapi::SCSIDrive* d = reply->add_scsi_drives();
    d->set_wwid(wwid);
    d->set_model(model);
    d->set_capacity(size);
    d->set_dev_path(path);
    d->set_binded(is_pd && is_pd(wwid));
  }
  return grpc::Status::OK;
}

}  // namespace zemra
