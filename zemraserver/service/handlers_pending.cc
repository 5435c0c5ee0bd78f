// Handlers whose work is not built yet: each passes its frame and answers
// UNIMPLEMENTED. A handler moves out of this file when its work lands.
#include "zemraserver/service/zemra_service.h"
#include "zemraserver/platform/drive_list.h"

namespace zemra {

grpc::Status not_implemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Not implemented");
}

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

grpc::Status ZemraService::DriveGroupCreate(grpc::ServerContext*, const zmapi::DriveGroupCreateRequest*, zmapi::DriveGroupCreateReply*) {
  return gated("DriveGroupCreate", [&] { return not_implemented(); });
}

grpc::Status ZemraService::DriveGroupEdit(grpc::ServerContext*, const zmapi::DriveGroupEditRequest*, zmapi::DriveGroupEditReply*) {
  return gated("DriveGroupEdit", [&] { return not_implemented(); });
}

grpc::Status ZemraService::DriveGroupList(grpc::ServerContext*, const zmapi::DriveGroupListRequest*, zmapi::DriveGroupListReply*) {
  return gated("DriveGroupList", [&] { return not_implemented(); });
}

grpc::Status ZemraService::DriveGroupListID(grpc::ServerContext*, const zmapi::DriveGroupListIDRequest*, zmapi::DriveGroupListIDReply*) {
  return gated("DriveGroupListID", [&] { return not_implemented(); });
}

grpc::Status ZemraService::DriveGroupDescribe(grpc::ServerContext*, const zmapi::DriveGroupDescribeRequest*, zmapi::DriveGroupDescribeReply*) {
  return gated("DriveGroupDescribe", [&] { return not_implemented(); });
}

grpc::Status ZemraService::DriveGroupDelete(grpc::ServerContext*, const zmapi::DriveGroupDeleteRequest*, zmapi::DriveGroupDeleteReply*) {
  return gated("DriveGroupDelete", [&] { return not_implemented(); });
}

grpc::Status ZemraService::VirtualDriveCreate(grpc::ServerContext*, const zmapi::VirtualDriveCreateRequest*, zmapi::VirtualDriveCreateReply*) {
  return gated("VirtualDriveCreate", [&] { return not_implemented(); });
}

grpc::Status ZemraService::VirtualDriveEdit(grpc::ServerContext*, const zmapi::VirtualDriveEditRequest*, zmapi::VirtualDriveEditReply*) {
  return gated("VirtualDriveEdit", [&] { return not_implemented(); });
}

grpc::Status ZemraService::VirtualDriveList(grpc::ServerContext*, const zmapi::VirtualDriveListRequest*, zmapi::VirtualDriveListReply*) {
  return gated("VirtualDriveList", [&] { return not_implemented(); });
}

grpc::Status ZemraService::VirtualDriveListID(grpc::ServerContext*, const zmapi::VirtualDriveListIDRequest*, zmapi::VirtualDriveListIDReply*) {
  return gated("VirtualDriveListID", [&] { return not_implemented(); });
}

grpc::Status ZemraService::VirtualDriveDescribe(grpc::ServerContext*, const zmapi::VirtualDriveDescribeRequest*, zmapi::VirtualDriveDescribeReply*) {
  return gated("VirtualDriveDescribe", [&] { return not_implemented(); });
}

grpc::Status ZemraService::VirtualDriveDelete(grpc::ServerContext*, const zmapi::VirtualDriveDeleteRequest*, zmapi::VirtualDriveDeleteReply*) {
  return gated("VirtualDriveDelete", [&] { return not_implemented(); });
}

grpc::Status ZemraService::ConfigEdit(grpc::ServerContext*, const zmapi::ConfigEditRequest*, zmapi::ConfigEditReply*) {
  return gated("ConfigEdit", [&] { return not_implemented(); });
}

grpc::Status ZemraService::ConfigDescribe(grpc::ServerContext*, const zmapi::ConfigDescribeRequest*, zmapi::ConfigDescribeReply*) {
  return gated("ConfigDescribe", [&] { return not_implemented(); });
}

grpc::Status ZemraService::ConfigDelete(grpc::ServerContext*, const zmapi::ConfigDeleteRequest*, zmapi::ConfigDeleteReply*) {
  return gated("ConfigDelete", [&] { return not_implemented(); });
}

grpc::Status ZemraService::EventList(grpc::ServerContext*, const zmapi::EventListRequest*, zmapi::EventListReply*) {
  return gated("EventList", [&] { return not_implemented(); });
}

grpc::Status ZemraService::EventDelete(grpc::ServerContext*, const zmapi::EventDeleteRequest*, zmapi::Void*) {
  return gated("EventDelete", [&] { return not_implemented(); });
}

grpc::Status ZemraService::EventJson(grpc::ServerContext*, const zmapi::EventJsonRequest*, zmapi::EventJsonReply*) {
  return locked("EventJson", [&] { return not_implemented(); });
}

grpc::Status ZemraService::CCSetScheduleMode(grpc::ServerContext*, const zmapi::CCSetScheduleModeRequest*, zmapi::Void*) {
  return gated("CCSetScheduleMode", [&] { return not_implemented(); });
}

grpc::Status ZemraService::CCSetPolicy(grpc::ServerContext*, const zmapi::CCSetPolicyRequest*, zmapi::Void*) {
  return gated("CCSetPolicy", [&] { return not_implemented(); });
}

grpc::Status ZemraService::CCSetExcludedDGs(grpc::ServerContext*, const zmapi::CCSetExcludedDGsRequest*, zmapi::Void*) {
  return gated("CCSetExcludedDGs", [&] { return not_implemented(); });
}

grpc::Status ZemraService::CCDescribe(grpc::ServerContext*, const zmapi::Void*, zmapi::CCDescribeReply*) {
  return gated("CCDescribe", [&] { return not_implemented(); });
}

grpc::Status ZemraService::CCStartManualTask(grpc::ServerContext*, const zmapi::CCStartManualTaskRequest*, zmapi::Void*) {
  return gated("CCStartManualTask", [&] { return not_implemented(); });
}

grpc::Status ZemraService::CCStopCurrentTask(grpc::ServerContext*, const zmapi::Void*, zmapi::Void*) {
  return gated("CCStopCurrentTask", [&] { return not_implemented(); });
}

}  // namespace zemra
