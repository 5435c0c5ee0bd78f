#include "zemraserver/api_v2/notifier/resource_notifier.h"

namespace zemra {

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::GetInstance() {
  static std::shared_ptr<ResourceUpdateNotifier> one = std::make_shared<ResourceUpdateNotifier>();
  return one;
}

ResourceUpdateNotifier::~ResourceUpdateNotifier() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
  listeners_.clear();
}

void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled_) listeners_.insert(listener);
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled_) listeners_.erase(listener);
}

void ResourceUpdateNotifier::Notify(const std::vector<zmapiv2::ResourceType>& types) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  for (auto* l : listeners_) l->OnResourceUpdate(types);
}

}  // namespace zemra
