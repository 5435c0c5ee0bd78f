// The system drive listings the service answers without a ready service:
// NVMe drives (and their device paths) and SCSI disks that could become
// physical drives. The caller holds the service mutex and tells which GUIDs
// already are physical drives of the service.
#pragma once

#include <functional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "zemraapi.pb.h"

namespace zemra {

class NvmeHandles;

using IsPhysicalDrive = std::function<bool(const std::string& guid)>;

// NVMeDriveList: one entry per selected namespace, in NQN order. A failed
// inventory answers 13 "Failed to get system NVMe device: <R>" (logged with
// "ListNVMe: " at warning level). `held`: the device handles to ask the
// inventory on and keep (get_nvme_subsys_list).
grpc::Status nvme_drive_list(const IsPhysicalDrive& is_pd, zmapi::NVMeDriveListReply* reply,
                             NvmeHandles* held = nullptr);
// NVMeDriveListPath: the device paths of the same selection.
grpc::Status nvme_drive_list_path(const IsPhysicalDrive& is_pd,
                                  zmapi::NVMeDriveListPathReply* reply, NvmeHandles* held = nullptr);
// SCSIDriveList: every SCSI disk but the system disk, in path order; disks
// that already are physical drives are listed with `binded` set.
grpc::Status scsi_drive_list(const IsPhysicalDrive& is_pd, zmapi::SCSIDriveListReply* reply);

}  // namespace zemra
