/*
 * The ZemraService handlers that take neither the service mutex nor the readiness gate, plus the
 * ready flag's observer plumbing. Version runs through guarded, while Ping and ServiceStatus
 * answer straight from atomics. set_ready and set_ready_observer share ready_observer_mu_.
 */
#include "zemraserver/service/zemra_service.h"

#include "zemraserver/common/ping.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/config_store.h"

namespace zemra {

void ZemraService::set_ready(bool ready) {
  // The observer runs with this mutex held, so it cannot be replaced mid-call and sees changes in
  // order; it must not call either method back.
  std::lock_guard<std::mutex> g(ready_observer_mu_);
  ready_ = ready;
  if (ready_observer_) ready_observer_(ready);
}

void ZemraService::set_ready_observer(std::function<void(bool)> observer) {
  std::lock_guard<std::mutex> g(ready_observer_mu_);
  ready_observer_ = std::move(observer);
  // A newly installed observer learns the current value at once.
  if (ready_observer_) ready_observer_(ready_.load());
}

grpc::Status ZemraService::Version(grpc::ServerContext*, const zmapi::VersionRequest*,
                                   zmapi::VersionReply* reply) {
  return guarded("Version", [&] {
    reply->set_server_version(std::string(ZemraConfig::build_string()));
    reply->set_uuid_high(uuid_high_.load());
    reply->set_uuid_low(uuid_low_.load());
    reply->set_gpu_type(1);
    reply->set_product_line(std::string(ZemraConfig::product_name()));
    std::string text;
    // kmod_version stays unset without a kernel handle or when the driver query fails; Version
    // still succeeds.
    if (kernel_ && ioctl_get_driver_version(kernel_, text) == 0) reply->set_kmod_version(text);
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::Ping(grpc::ServerContext*, const zmapi::PingRequest* request,
                                zmapi::PingReply* reply) {
  reply->set_seed(ping_answer(request->seed()));
  return grpc::Status::OK;
}

grpc::Status ZemraService::ServiceStatus(grpc::ServerContext*, const zmapi::ServiceStatusRequest*,
                                         zmapi::ServiceStatusReply* reply) {
  reply->set_service_ready(ready_.load());
  reply->set_controller_available(true);
  reply->set_need_reboot(reboot_pending());
  return grpc::Status::OK;
}

}  // namespace zemra
