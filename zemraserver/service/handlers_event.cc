// Event requests over the service's event database: the list, the trim and
// the catalogue.
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

constexpr const char* kEventListFailedText = "Failed to retrieve events from Event DB";
constexpr const char* kEventPurgeFailedText = "Failed to purge events from Event DB";

// Without an event database (initialisation failed before or while creating
// it) there is nothing to read: the service is not activated.
grpc::Status no_event_db() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateNotReadyText);
}

}  // namespace

grpc::Status ZemraService::EventList(grpc::ServerContext*, const zmapi::EventListRequest* request,
                                     zmapi::EventListReply* reply) {
  return gated("EventList", [&] {
    if (!event_db_) return no_event_db();
    // Each row goes straight into the reply as it is read.
    const int rc = event_db_->visit_events(
        request->starttime(), request->endtime(), request->severity(), [&](EventRow& e) {
          zmapi::EventInfo* info = reply->add_event_list();
          info->set_id(e.id);
          info->set_epoch(e.epoch);
          info->set_severity(static_cast<zmapi::EventSeverity>(e.severity));
          info->set_message_version(e.message_version);
          info->set_event_type(static_cast<uint64_t>(e.event_type));
          auto& keys = *info->mutable_event_keys();
          for (auto& [name, value] : e.keys) keys[name] = std::move(value);
        });
    if (rc < 0) {
      log()->error("{}", kEventListFailedText);
      return grpc::Status(grpc::StatusCode::INTERNAL, kEventListFailedText);
    }
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::EventDelete(grpc::ServerContext*,
                                       const zmapi::EventDeleteRequest* request, zmapi::Void*) {
  return gated("EventDelete", [&] {
    if (!event_db_) return no_event_db();
    if (event_db_->purge_events(request->epoch(), request->entries()) < 0) {
      log()->error("{}", kEventPurgeFailedText);
      return grpc::Status(grpc::StatusCode::INTERNAL, kEventPurgeFailedText);
    }
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::EventJson(grpc::ServerContext*, const zmapi::EventJsonRequest*,
                                     zmapi::EventJsonReply* reply) {
  return locked("EventJson", [&] {
    if (!event_db_) return no_event_db();
    auto& out = *reply->mutable_eventjson_map();
    for (const auto& [key, entity] : event_db_->catalogue_by_key()) out[key] = entity;
    return grpc::Status::OK;
  });
}

}  // namespace zemra
