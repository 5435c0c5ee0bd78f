// Virtual-drive requests.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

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

}  // namespace zemra
