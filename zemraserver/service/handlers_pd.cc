// Physical-drive requests and the system drive listings.
#include "zemraserver/service/zemra_service.h"
#include "zemraserver/platform/drive_list.h"

namespace zemra {

// The system drive listings (zemraserver/platform/drive_list.h). The
// predicate tells which GUIDs already are physical drives; it answers false
// until the drive map exists.
grpc::Status ZemraService::NVMeDriveList(grpc::ServerContext*, const zmapi::NVMeDriveListRequest*, zmapi::NVMeDriveListReply* reply) {
  return locked("NVMeDriveList", [&] { return nvme_drive_list(nullptr, reply); });
}

grpc::Status ZemraService::NVMeDriveListPath(grpc::ServerContext*, const zmapi::NVMeDriveListPathRequest*, zmapi::NVMeDriveListPathReply* reply) {
  return locked("NVMeDriveListPath", [&] { return nvme_drive_list_path(nullptr, reply); });
}

grpc::Status ZemraService::SCSIDriveList(grpc::ServerContext*, const zmapi::SCSIDriveListRequest*, zmapi::SCSIDriveListReply* reply) {
  return locked("SCSIDriveList", [&] { return scsi_drive_list(nullptr, reply); });
}

grpc::Status ZemraService::PhysicalDriveCreate(grpc::ServerContext*, const zmapi::PhysicalDriveCreateRequest*, zmapi::PhysicalDriveCreateReply*) {
  return gated("PhysicalDriveCreate", [&] { return not_implemented(); });
}

grpc::Status ZemraService::PhysicalDriveList(grpc::ServerContext*, const zmapi::PhysicalDriveListRequest*, zmapi::PhysicalDriveListReply*) {
  return gated("PhysicalDriveList", [&] { return not_implemented(); });
}

grpc::Status ZemraService::PhysicalDriveListID(grpc::ServerContext*, const zmapi::PhysicalDriveListIDRequest*, zmapi::PhysicalDriveListIDReply*) {
  return gated("PhysicalDriveListID", [&] { return not_implemented(); });
}

grpc::Status ZemraService::PhysicalDriveDescribe(grpc::ServerContext*, const zmapi::PhysicalDriveDescribeRequest*, zmapi::PhysicalDriveDescribeReply*) {
  return gated("PhysicalDriveDescribe", [&] { return not_implemented(); });
}

grpc::Status ZemraService::PhysicalDriveDelete(grpc::ServerContext*, const zmapi::PhysicalDriveDeleteRequest*, zmapi::PhysicalDriveDeleteReply*) {
  return gated("PhysicalDriveDelete", [&] { return not_implemented(); });
}

grpc::Status ZemraService::PhysicalDriveReplace(grpc::ServerContext*, const zmapi::PhysicalDriveReplaceRequest*, zmapi::PhysicalDriveReplaceReply*) {
  // The replacement reads the gate before it takes the service mutex.
  return guarded("PhysicalDriveReplace", [&]() -> grpc::Status {
    grpc::Status s = gate();
    if (!s.ok()) return s;
    std::lock_guard<std::mutex> g(mu_);
    return not_implemented();
  });
}

grpc::Status ZemraService::PhysicalDriveEdit(grpc::ServerContext*, const zmapi::PhysicalDriveEditRequest*, zmapi::PhysicalDriveEditReply*) {
  return gated("PhysicalDriveEdit", [&] { return not_implemented(); });
}

}  // namespace zemra
