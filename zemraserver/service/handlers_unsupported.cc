// The NVMe-over-Fabrics target and remote-target methods, which this
// platform does not offer: the target methods answer OK and do nothing, the
// remote-target methods answer that the feature is not supported.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

// The three parameters are unnamed and never read, so any request is accepted and the reply keeps
// its default field values. A caller receives OK together with an empty reply.
grpc::Status ZemraService::NVMeoFTargetCreate(grpc::ServerContext*, const zmapi::NVMeoFTargetCreateRequest*, zmapi::NVMeoFTargetCreateReply*) {
  return grpc::Status::OK;
}

grpc::Status ZemraService::NVMeoFTargetDelete(grpc::ServerContext*, const zmapi::NVMeoFTargetDeleteRequest*, zmapi::NVMeoFTargetDeleteReply*) {
  return grpc::Status::OK;
}

// Whatever the request holds, these return UNIMPLEMENTED with one fixed message. A client can tell
// them apart by status code alone, without reading the reply.
grpc::Status ZemraService::RemoteTargetConnect(grpc::ServerContext*, const zmapi::RemoteTargetConnectRequest*, zmapi::RemoteTargetConnectReply*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

grpc::Status ZemraService::RemoteTargetDisconnect(grpc::ServerContext*, const zmapi::RemoteTargetDisconnectRequest*, zmapi::RemoteTargetDisconnectReply*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

grpc::Status ZemraService::RemoteTargetList(grpc::ServerContext*, const zmapi::RemoteTargetListRequest*, zmapi::RemoteTargetListReply*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows");
}

// Export and unexport report success without touching any drive, any field of the service or the
// reply.
grpc::Status ZemraService::NVMeoFTargetExport(grpc::ServerContext*, const zmapi::NVMeoFTargetExportRequest*, zmapi::NVMeoFTargetExportReply*) {
  return grpc::Status::OK;
}

grpc::Status ZemraService::NVMeoFTargetUnexport(grpc::ServerContext*, const zmapi::NVMeoFTargetUnexportRequest*, zmapi::NVMeoFTargetUnexportReply*) {
  return grpc::Status::OK;
}

// List answers OK with no entries and Describe with an empty description, so by status a client
// cannot tell an absent target from an empty one.
grpc::Status ZemraService::NVMeoFTargetList(grpc::ServerContext*, const zmapi::NVMeoFTargetListRequest*, zmapi::NVMeoFTargetListReply*) {
  return grpc::Status::OK;
}

grpc::Status ZemraService::NVMeoFTargetDescribe(grpc::ServerContext*, const zmapi::NVMeoFTargetDescribeRequest*, zmapi::NVMeoFTargetDescribeReply*) {
  return grpc::Status::OK;
}

}  // namespace zemra
