// Drive-group requests.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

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

}  // namespace zemra
