// The resource update notifier: code that changes RAID state tells it which
// kinds of resource changed; it hands the list to every registered listener.
// The only listener is ResourceUpdateReactor, one per open change stream,
// which collects the kinds until its stream sends them as one message.
//
// Lock order everywhere: the service mutex, then the notifier's mutex, then
// a reactor's mutex.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include <grpcpp/support/sync_stream.h>

#include "zemraapiv2.pb.h"

namespace zemra {

// The kinds one notice names: any cheap view of a few values, for example
// Notify({zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG}).
using ResourceTypes = std::span<const zmapiv2::ResourceType>;

class ResourceUpdateListener {
 public:
  virtual void OnResourceUpdate(ResourceTypes types) = 0;

 protected:
  // Listeners are never destroyed through this interface.
  ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
 public:
  // The process's notifier, made on the first call; its release is filed in
  // the process clean-up list.
  static std::shared_ptr<ResourceUpdateNotifier> GetInstance();

  ResourceUpdateNotifier() = default;
  // Disables the notifier and drops every listener still registered.
  ~ResourceUpdateNotifier();
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  void AddListener(ResourceUpdateListener* listener);
  void RemoveListener(ResourceUpdateListener* listener);
  // Calls every listener, in ascending address order, with the notifier's
  // lock held.
  void Notify(ResourceTypes types);
  void Notify(std::initializer_list<zmapiv2::ResourceType> types) {
    Notify(ResourceTypes(types.begin(), types.size()));
  }

  size_t listener_count() const;

 private:
  mutable std::mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_;
  bool enabled_ = true;
};

// Where a reactor sends: the stream writer of its ListenResourceChange call.
using ResourceChangeWriter = grpc::ServerWriterInterface<zmapiv2::ResourceChangeInfo>;

// The listener of one open change stream: registered from construction to
// destruction, it collects the kinds it is told about until Flush sends them.
class ResourceUpdateReactor final : public ResourceUpdateListener {
 public:
  ResourceUpdateReactor(ResourceChangeWriter* writer, std::shared_ptr<ResourceUpdateNotifier> notifier);
  // Unregisters (taking only the notifier's lock); kinds noted after the last
  // flush are dropped.
  ~ResourceUpdateReactor();
  ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
  ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

  void OnResourceUpdate(ResourceTypes types) override;

  // Sends what is pending as one message, kinds in ascending order: true when
  // nothing was pending or the write succeeded, false when it failed. A kind
  // outside the enumeration throws std::invalid_argument ("Unknown
  // ResourceType.") and the message is not written. The write happens
  // outside every lock.
  bool Flush();

 private:
  ResourceChangeWriter* writer_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::mutex mutex_;
  std::set<int32_t> pending_;
};

}  // namespace zemra
