// Event requests over the service's event database: the list, the trim and
// the catalogue.
#include <string>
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

// Listed rows in a compact copy: the numbers of each row, and the texts of
// every key in one buffer.
class EventRows {
 public:
  void add(const EventRow& e) {
    rows_.push_back({e.id, e.epoch, e.severity, e.message_version, e.event_type, keys_.size(),
                     e.keys.size()});
    for (const auto& [name, value] : e.keys) {
      keys_.push_back({text_.size(), name.size(), text_.size() + name.size(), value.size()});
      text_ += name;
      text_ += value;
    }
  }
  void fill(zmapi::EventListReply& reply) const {
    auto& list = *reply.mutable_event_list();
    list.Reserve(static_cast<int>(rows_.size()));
    for (const Row& r : rows_) {
      zmapi::EventInfo* info = list.Add();
      info->set_id(r.id);
      info->set_epoch(r.epoch);
      info->set_severity(static_cast<zmapi::EventSeverity>(r.severity));
      info->set_message_version(r.message_version);
      info->set_event_type(static_cast<uint64_t>(r.event_type));
      auto& keys = *info->mutable_event_keys();
      for (size_t k = r.first_key; k < r.first_key + r.keys; ++k) {
        const Key& key = keys_[k];
        keys[text_.substr(key.name_at, key.name_size)] = text_.substr(key.value_at, key.value_size);
      }
    }
  }

 private:
  struct Row {
    uint64_t id, epoch;
    uint32_t severity, message_version;
    int32_t event_type;
    size_t first_key, keys;
  };
  struct Key {
    size_t name_at, name_size, value_at, value_size;
  };
  std::vector<Row> rows_;
  std::vector<Key> keys_;
  std::string text_;
};

}  // namespace

grpc::Status ZemraService::EventList(grpc::ServerContext*, const zmapi::EventListRequest* request,
                                     zmapi::EventListReply* reply) {
  // The rows are read under the service mutex, so the list is one state of
  // the table that no trim interleaves with; the reply is made from that
  // copy after the mutex is let go, so other requests do not wait for it.
  EventRows rows;
  grpc::Status s = gated("EventList", [&] {
    if (!event_db_) return no_event_db();
    const int rc = event_db_->visit_events(request->starttime(), request->endtime(),
                                           request->severity(), [&](EventRow& e) { rows.add(e); });
    if (rc < 0) {
      log()->error("{}", kEventListFailedText);
      return grpc::Status(grpc::StatusCode::INTERNAL, kEventListFailedText);
    }
    return grpc::Status::OK;
  });
  if (!s.ok()) return s;
  return guarded("EventList", [&] {
    rows.fill(*reply);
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
