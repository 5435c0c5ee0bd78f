// Management API v2 (zmapiv2.ZemraAPIV2): a stream of change notices and a
// snapshot of the managed resources, served beside zmapi.ZemraAPI.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "zemraapiv2.grpc.pb.h"
#include "zemraserver/api_v2/notifier/resource_notifier.h"

namespace zemra {

// What ManagedResources reads: the management service fills the snapshot
// under its own mutex.
class ManagedResourcesSource {
 public:
  virtual void get_managed_resources(zmapiv2::ManagedResourcesInfo* reply) = 0;

 protected:
  ~ManagedResourcesSource() = default;
};

class ZemraAPIV2Service final : public zmapiv2::ZemraAPIV2::Service {
 public:
  // Open change streams are bounded: each holds a server thread for its life.
  static constexpr int kMaxStreams = 64;

  // `source` is kept as a shared handle: at an orderly stop this one is the
  // last, so deleting the v2 service destroys the management service.
  // `period` is the time between two polls of a stream.
  ZemraAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                    std::shared_ptr<ManagedResourcesSource> source,
                    std::chrono::milliseconds period = std::chrono::seconds(1));
  ~ZemraAPIV2Service() override;

  grpc::Status ListenResourceChange(grpc::ServerContext* context, const zmapi::Void* request,
                                    grpc::ServerWriter<zmapiv2::ResourceChangeInfo>* writer) override;
  grpc::Status ManagedResources(grpc::ServerContext* context, const zmapi::Void* request,
                                zmapiv2::ManagedResourcesInfo* reply) override;

  // The stream loop of ListenResourceChange on any writer (the RPC method
  // passes its own). `cancelled` is asked before every poll.
  template <class Cancelled>
  grpc::Status listen(ResourceChangeWriter* writer, Cancelled&& cancelled);

  // Tells every open stream to end now and refuses new ones. Called by the
  // stop paths before the server shuts down, so no stream holds the
  // shutdown up.
  void end_streams();

  int open_streams() const;

 private:
  // Takes a stream slot; false when stopping or at the bound.
  grpc::Status enter_stream();
  void leave_stream();
  static void log_stream(const char* text);
  // Waits one period; true when the service is ending its streams.
  bool wait_period();

  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<ManagedResourcesSource> source_;
  const std::chrono::milliseconds period_;

  mutable std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  bool ending_ = false;
  int open_ = 0;
};

template <class Cancelled>
grpc::Status ZemraAPIV2Service::listen(ResourceChangeWriter* writer, Cancelled&& cancelled) {
  log_stream("OnListenResourceChange enter");
  grpc::Status entered = enter_stream();
  if (!entered.ok()) return entered;
  struct Leave {
    ZemraAPIV2Service* self;
    ~Leave() { self->leave_stream(); }
  } leave{this};
  {
    ResourceUpdateReactor reactor(writer, notifier_);
    for (;;) {
      if (cancelled()) break;
      if (!reactor.Flush()) break;
      if (wait_period()) break;
    }
    log_stream("OnListenResourceChange leave");
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "");
}

}  // namespace zemra
