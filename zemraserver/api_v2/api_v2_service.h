// Management API v2 (zmapiv2.ZemraAPIV2). For now the service only holds the
// handles it will serve from; both methods answer UNIMPLEMENTED until the
// resource-change notifier exists.
#pragma once

#include <memory>

#include "zemraapiv2.grpc.pb.h"

namespace zemra {

class ZemraService;

class ZemraAPIV2Service final : public zmapiv2::ZemraAPIV2::Service {
 public:
  // Keeps a shared handle of the v1 service: at an orderly stop this one is
  // the last, so deleting the v2 service destroys the v1 service.
  explicit ZemraAPIV2Service(std::shared_ptr<ZemraService> service);
  ~ZemraAPIV2Service() override;

  grpc::Status ListenResourceChange(grpc::ServerContext* context, const zmapi::Void* request,
                                    grpc::ServerWriter<zmapiv2::ResourceChangeInfo>* writer) override;
  grpc::Status ManagedResources(grpc::ServerContext* context, const zmapi::Void* request,
                                zmapiv2::ManagedResourcesInfo* reply) override;

 private:
  std::shared_ptr<ZemraService> service_;
};

}  // namespace zemra
