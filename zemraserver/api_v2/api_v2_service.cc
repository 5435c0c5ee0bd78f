#include "zemraserver/api_v2/api_v2_service.h"

namespace zemra {

ZemraAPIV2Service::ZemraAPIV2Service(std::shared_ptr<ZemraService> service)
    : service_(std::move(service)) {}

ZemraAPIV2Service::~ZemraAPIV2Service() = default;

grpc::Status ZemraAPIV2Service::ListenResourceChange(
    grpc::ServerContext*, const zmapi::Void*, grpc::ServerWriter<zmapiv2::ResourceChangeInfo>*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Not implemented");
}

grpc::Status ZemraAPIV2Service::ManagedResources(grpc::ServerContext*, const zmapi::Void*,
                                                 zmapiv2::ManagedResourcesInfo*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Not implemented");
}

}  // namespace zemra
