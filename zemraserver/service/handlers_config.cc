// Configuration requests (LED and SED).
#include "zemraserver/service/zemra_service.h"

namespace zemra {

grpc::Status ZemraService::ConfigEdit(grpc::ServerContext*, const zmapi::ConfigEditRequest*, zmapi::ConfigEditReply*) {
  return gated("ConfigEdit", [&] { return not_implemented(); });
}

grpc::Status ZemraService::ConfigDescribe(grpc::ServerContext*, const zmapi::ConfigDescribeRequest*, zmapi::ConfigDescribeReply*) {
  return gated("ConfigDescribe", [&] { return not_implemented(); });
}

grpc::Status ZemraService::ConfigDelete(grpc::ServerContext*, const zmapi::ConfigDeleteRequest*, zmapi::ConfigDeleteReply*) {
  return gated("ConfigDelete", [&] { return not_implemented(); });
}

}  // namespace zemra
