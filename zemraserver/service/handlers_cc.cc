// Consistency-check requests: thin layers over the consistency-check
// manager. The setters and the describe never fail once the service is
// ready; only the manual start and the stop refuse, with their texts logged
// at error level.
#include <set>

#include "zemraserver/common/log.h"
#include "zemraserver/service/cc_groups.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/model_change.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

// Each text is both logged and returned as the status message, so what a client sees matches the
// log.
constexpr const char* kCCStartBusyText = "Failed to start manual CC: Another CC task is running.";
constexpr const char* kCCStartNoGroupText = "Failed to start manual CC: No suitable DGs for CC.";
constexpr const char* kCCStopIdleText = "Failed to stop current CC: No running CC task.";

// Repeated ids collapse and the set keeps them in ascending order.
std::set<uint32_t> id_set(const google::protobuf::RepeatedField<uint32_t>& ids) {
  return std::set<uint32_t>(ids.begin(), ids.end());
}

// Ready without a manager cannot happen after a complete initialisation;
// answer as a service that is not activated rather than touch a null handle.
grpc::Status no_cc_manager() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateNotReadyText);
}

}  // namespace

grpc::Status ZemraService::CCSetScheduleMode(grpc::ServerContext*,
                                             const zmapi::CCSetScheduleModeRequest* request,
                                             zmapi::Void*) {
  return gated("CCSetScheduleMode", [&] {
    if (!cc_) return no_cc_manager();
    ModelChange change(*this, "");
    // The old mode and base epoch are captured by value before the setter runs; captured after it,
    // they would already be the new values.
    change.undo([this, old_mode = cc_->schedule_mode(), old_base = cc_->base_epoch()] {
      cc_->set_schedule(old_mode, static_cast<uint64_t>(old_base));
    });
    cc_->set_schedule(request->mode(), request->base_epoch());
    return change.commit();
  });
}

grpc::Status ZemraService::CCSetPolicy(grpc::ServerContext*,
                                       const zmapi::CCSetPolicyRequest* request, zmapi::Void*) {
  return gated("CCSetPolicy", [&] {
    if (!cc_) return no_cc_manager();
    ModelChange change(*this, "");
    change.undo([this, old_policy = cc_->policy()] { cc_->set_policy(old_policy); });
    cc_->set_policy(request->policy());
    return change.commit();
  });
}

grpc::Status ZemraService::CCSetExcludedDGs(grpc::ServerContext*,
                                            const zmapi::CCSetExcludedDGsRequest* request,
                                            zmapi::Void*) {
  return gated("CCSetExcludedDGs", [&] {
    if (!cc_) return no_cc_manager();
    ModelChange change(*this, "");
    // The old excluded set is copied into the closure, since set_excluded_dgs replaces it.
    change.undo([this, old_excluded = cc_->excluded_dgs()] { cc_->set_excluded_dgs(old_excluded); });
    cc_->set_excluded_dgs(id_set(request->dg_ids()));
    return change.commit();
  });
}

grpc::Status ZemraService::CCDescribe(grpc::ServerContext*, const zmapi::Void*,
                                      zmapi::CCDescribeReply* reply) {
  return gated("CCDescribe", [&] {
    if (!cc_) return no_cc_manager();
    reply->set_schedule_mode(cc_->schedule_mode());
    reply->set_schedule_base_epoch(cc_->base_epoch());
    for (uint32_t id : cc_->excluded_dgs()) reply->add_excluded_dgs(id);
    reply->set_cc_policy(cc_->policy());
    reply->set_next_schedule_epoch(cc_->next_schedule_epoch());
    zmapi::CCTask* task = reply->mutable_cur_task();
    // The stored task is copied whole; a sub-task whose dg_id has no entry in dg_map_, or maps to
    // a null pointer, keeps the uuid the copy gave it.
    task->CopyFrom(cc_->task());
    for (zmapi::CCSubTask& sub : *task->mutable_sub_tasks()) {
      // The unsigned dg_id is cast to int to look it up in dg_map_.
      auto it = dg_map_.find(static_cast<int>(sub.dg_id()));
      if (it != dg_map_.end() && it->second) sub.set_dg_uuid(it->second->uuid);
    }
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::CCStartManualTask(grpc::ServerContext*,
                                             const zmapi::CCStartManualTaskRequest* request,
                                             zmapi::Void*) {
  return gated("CCStartManualTask", [&] {
    if (!cc_) return no_cc_manager();
    // The view over dg_map_ is what start_task uses to pick the groups for the task.
    GroupMapCCView groups(dg_map_);
    ModelChange change(*this, "");
    int rc = cc_->start_task(id_set(request->dg_ids()), request->policy(), groups);
    // Only -16 is answered as busy with ALREADY_EXISTS; any other nonzero code becomes NOT_FOUND
    // with the no-suitable-group text.
    if (rc == -16) {
      log()->error("{}", kCCStartBusyText);
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, kCCStartBusyText);
    }
    if (rc != 0) {
      log()->error("{}", kCCStartNoGroupText);
      return grpc::Status(grpc::StatusCode::NOT_FOUND, kCCStartNoGroupText);
    }
    // The manager takes its task from the stored record again.
    change.undo([this] { cc_->reload_task(); });
    grpc::Status saved = change.commit();
    if (!saved.ok()) return saved;
    // The GPU thread is kicked only once the change is committed; a failed commit returns its own
    // status without a kick.
    kick_gpu_thread(false);
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::CCStopCurrentTask(grpc::ServerContext*, const zmapi::Void*,
                                             zmapi::Void*) {
  return gated("CCStopCurrentTask", [&] {
    if (!cc_) return no_cc_manager();
    ModelChange change(*this, "");
    // Any nonzero result from stop_task is reported as no running task, logged and answered with
    // NOT_FOUND.
    if (cc_->stop_task() != 0) {
      log()->error("{}", kCCStopIdleText);
      return grpc::Status(grpc::StatusCode::NOT_FOUND, kCCStopIdleText);
    }
    change.undo([this] { cc_->reload_task(); });
    grpc::Status saved = change.commit();
    if (!saved.ok()) return saved;
    // As with the manual start, the kick follows a successful commit only.
    kick_gpu_thread(false);
    return grpc::Status::OK;
  });
}

}  // namespace zemra
