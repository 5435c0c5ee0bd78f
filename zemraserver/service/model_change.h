// One change of the RAID model made by a request, and its commit step.
//
// A handler checks the request, then changes the model through a
// ModelChange and commits it:
//
//   ModelChange change(*this, kEditPrefix);
//   change.set(pd->flags, pd->flags | zmapi::PDF_LOCATING);
//   store_update_pd(*pd);
//   return change.commit();
//
// The commit saves the configuration (which tells the change notifier),
// then records the change's events. A change that zemra.conf does not take,
// or that is never committed (a later step failed, an exception left the
// handler), leaves the store and the running objects as they were when the
// change began: the store goes back to its copy from that moment, and the
// undo steps the change collected run last-filed first. Nothing but the
// change itself has to know how to put things back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zemraserver/service/event_db.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

class ZemraService::ModelChange {
 public:
  // With the service mutex held; the store as it is now is the state a
  // refused change goes back to. The refusal is logged at error level
  // behind `log_prefix` ("CreateVD: ").
  ModelChange(ZemraService& service, std::string_view log_prefix);
  // The same, going back to `before` rather than to the store as it is now
  // (a record stored ahead of the change, for example, which the change
  // owns).
  ModelChange(ZemraService& service, std::string_view log_prefix, zmapi::ZemraConfig before);
  ModelChange(const ModelChange&) = delete;
  ModelChange& operator=(const ModelChange&) = delete;
  // A change that was not committed is undone.
  ~ModelChange();

  // Files how to put back one step of the change to the running objects.
  // The steps run last-filed first; what they write into the store is
  // dropped again, as the store takes its copy back after them.
  void undo(std::function<void()> step) { undo_.push_back(std::move(step)); }
  // Sets `field` to `value` and files the step that gives it its old value.
  template <class T, class V>
  void set(T& field, V&& value) {
    undo([&field, old = field] { field = old; });
    field = std::forward<V>(value);
  }
  // Files the step that gives `pd` back the fields that binding, unbinding,
  // markers and spare changes move: group id, flags, rebuild position and
  // state.
  void keep_drive(ZemraPhysicalDrive& pd);
  // An event recorded once the change is saved (none when it is refused).
  void event(int64_t type, EventKeys keys) { events_.emplace_back(type, std::move(keys)); }

  // Saves the change. OK: the events are recorded. When zemra.conf does not
  // take it: the change is undone (the store keeps its raised epoch), the
  // drives get a copy of the state that runs again, and the answer is
  // INTERNAL "Failed to save the configuration". Commit once.
  grpc::Status commit();
  // Undoes the change without saving (also what destruction does to a
  // change that was not committed).
  void abandon();

 private:
  void roll_back();

  ZemraService& service_;
  std::string log_prefix_;
  zmapi::ZemraConfig before_;
  std::vector<std::function<void()>> undo_;
  std::vector<std::pair<int64_t, EventKeys>> events_;
  bool done_ = false;
};

}  // namespace zemra
