#include "zemraserver/api_v2/notifier/resource_notifier.h"

#include <stdexcept>
#include <utility>

#include "zemraserver/common/log.h"
#include "zemraserver/common/process.h"

namespace zemra {

namespace {

// The process-wide slot. The first call comes from the server run before any
// other thread exists; the lock only keeps a late second creation safe.
std::mutex g_slot_mu;
std::shared_ptr<ResourceUpdateNotifier> g_slot;

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::GetInstance() {
  std::shared_ptr<ResourceUpdateNotifier> made;
  {
    std::lock_guard<std::mutex> g(g_slot_mu);
    if (g_slot) return g_slot;
    g_slot = std::make_shared<ResourceUpdateNotifier>();
    made = g_slot;
  }
  // Filed outside the slot's lock: the callback takes that lock while the
  // clean-up list holds its own.
  add_process_cleanup([] {
    std::shared_ptr<ResourceUpdateNotifier> drop;
    {
      std::lock_guard<std::mutex> g(g_slot_mu);
      drop = std::move(g_slot);
      g_slot.reset();
    }
    drop.reset();
  });
  return made;
}

ResourceUpdateNotifier::~ResourceUpdateNotifier() {
  std::lock_guard<std::mutex> g(mutex_);
  enabled_ = false;
  for (auto it = listeners_.begin(); it != listeners_.end(); it = listeners_.erase(it))
    log()->debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!enabled_) return;
  listeners_.insert(listener);
  log()->debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!enabled_) return;
  listeners_.erase(listener);
  log()->debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::Notify(ResourceTypes types) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!enabled_) return;
  for (ResourceUpdateListener* l : listeners_) l->OnResourceUpdate(types);
}

size_t ResourceUpdateNotifier::listener_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return listeners_.size();
}

// ---------------------------------------------------------------------------

ResourceUpdateReactor::ResourceUpdateReactor(ResourceChangeWriter* writer,
                                             std::shared_ptr<ResourceUpdateNotifier> notifier)
    : writer_(writer), notifier_(std::move(notifier)) {
  if (notifier_) notifier_->AddListener(this);
}

ResourceUpdateReactor::~ResourceUpdateReactor() {
  // Without our own lock: Notify holds the notifier's lock while it takes
  // ours, so waiting for the notifier with ours held could deadlock.
  if (notifier_) {
    notifier_->RemoveListener(this);
    notifier_.reset();
  }
}

void ResourceUpdateReactor::OnResourceUpdate(ResourceTypes types) {
  std::lock_guard<std::mutex> g(mutex_);
  for (zmapiv2::ResourceType t : types) pending_.insert(static_cast<int32_t>(t));
}

bool ResourceUpdateReactor::Flush() {
  std::set<int32_t> taken;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (pending_.empty()) return true;
    taken.swap(pending_);
  }
  zmapiv2::ResourceChangeInfo info;
  for (int32_t t : taken) {
    if (!zmapiv2::ResourceType_IsValid(t)) throw std::invalid_argument("Unknown ResourceType.");
    info.add_types(static_cast<zmapiv2::ResourceType>(t));
  }
  return writer_->Write(info);
}

}  // namespace zemra
