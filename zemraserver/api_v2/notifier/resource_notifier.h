// The resource update notifier: code that changes RAID state tells it which
// kinds of resource changed; it hands the list to every registered listener.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zemraapiv2.pb.h"

namespace zemra {

class ResourceUpdateListener {
 public:
  virtual void OnResourceUpdate(const std::vector<zmapiv2::ResourceType>& types) = 0;

 protected:
  ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
 public:
  static std::shared_ptr<ResourceUpdateNotifier> GetInstance();

  void AddListener(ResourceUpdateListener* listener);
  void RemoveListener(ResourceUpdateListener* listener);
  void Notify(const std::vector<zmapiv2::ResourceType>& types);

  ResourceUpdateNotifier() = default;
  ~ResourceUpdateNotifier();

 private:
  std::mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_;
  bool enabled_ = true;
};

}  // namespace zemra
