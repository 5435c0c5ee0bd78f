// Consistency-check requests.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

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
