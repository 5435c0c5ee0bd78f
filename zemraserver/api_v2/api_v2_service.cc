/*
 * Implements the v2 gRPC methods. ManagedResources fills its reply from the optional source.
 * ListenResourceChange runs the templated listen loop with a check on the call's context.
 * streams_mu_ guards both the open-stream count and the ending flag. enter_stream and leave_stream
 * bracket each stream, wait_period sleeps between flushes, and end_streams sets ending_ and wakes
 * every waiting stream so that each one returns at once.
 */
#include "zemraserver/api_v2/api_v2_service.h"

#include <string>

#include "zemraserver/common/log.h"

namespace zemra {

ZemraAPIV2Service::ZemraAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                     std::shared_ptr<ManagedResourcesSource> source,
                                     std::chrono::milliseconds period)
    : notifier_(std::move(notifier)), source_(std::move(source)), period_(period) {}

ZemraAPIV2Service::~ZemraAPIV2Service() = default;

void ZemraAPIV2Service::log_stream(const char* text) { log()->debug("{}", text); }

grpc::Status ZemraAPIV2Service::ListenResourceChange(
    grpc::ServerContext* context, const zmapi::Void*,
    grpc::ServerWriter<zmapiv2::ResourceChangeInfo>* writer) {
  // listen asks this lambda before each flush, so a client cancel is seen within one period.
  return listen(writer, [context] { return context->IsCancelled(); });
}

grpc::Status ZemraAPIV2Service::ManagedResources(grpc::ServerContext*, const zmapi::Void*,
                                                 zmapiv2::ManagedResourcesInfo* reply) {
  // With no source, the reply stays empty and the call still returns OK.
  if (source_) source_->get_managed_resources(reply);
  return grpc::Status::OK;
}

grpc::Status ZemraAPIV2Service::enter_stream() {
  std::lock_guard<std::mutex> g(streams_mu_);
  if (ending_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "The service is stopping");
  if (open_ >= kMaxStreams) {
    log()->debug("ListenResourceChange refused: {} streams are open", open_);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Too many resource-change streams: at most " + std::to_string(kMaxStreams) +
                            " can be open at once");
  }
  ++open_;
  return grpc::Status::OK;
}

void ZemraAPIV2Service::leave_stream() {
  std::lock_guard<std::mutex> g(streams_mu_);
  --open_;
}

bool ZemraAPIV2Service::wait_period() {
  std::unique_lock<std::mutex> lk(streams_mu_);
  // wait_for with a predicate returns the predicate's value. It is true when end_streams set
  // ending_ and false on timeout; a spurious wakeup is checked again and does not end the wait.
  return streams_cv_.wait_for(lk, period_, [this] { return ending_; });
}

void ZemraAPIV2Service::end_streams() {
  {
    std::lock_guard<std::mutex> g(streams_mu_);
    ending_ = true;
  }
  // Notifying after the lock is released lets the woken streams take it without waiting.
  streams_cv_.notify_all();
}

int ZemraAPIV2Service::open_streams() const {
  std::lock_guard<std::mutex> g(streams_mu_);
  return open_;
}

}  // namespace zemra
