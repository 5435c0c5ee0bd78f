// Event requests over the service's event database: the list, the trim and
// the catalogue.
#include <stdexcept>
#include <string>
#include <vector>

#include "zemraserver/common/api_method.h"
#include "zemraserver/common/log.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/event_list_wire.h"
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

grpc::Status ZemraService::EventListBytes(const zmapi::EventListRequest& request,
                                          grpc::ByteBuffer* reply) {
  // The gate and the database handle are taken under the service mutex; the
  // rows are then read under the database's own lock, which every change of
  // the table (a trim, a recorded event) takes too, so the list is still one
  // state of the table, while other requests go on. Each row goes into the
  // reply's bytes as it is read; nothing else of the rows is kept.
  std::shared_ptr<ZemraEventDB> db;
  grpc::Status s = gated("EventList", [&] {
    if (!event_db_) return no_event_db();
    db = event_db_;
    return grpc::Status::OK;
  });
  if (!s.ok()) return s;
  EventListWire wire;
  s = guarded("EventList", [&] {
    const int rc = db->visit_events(request.starttime(), request.endtime(), request.severity(),
                                    [&](const EventRowView& e) { wire.add(e); });
    if (rc < 0) {
      log()->error("{}", kEventListFailedText);
      return grpc::Status(grpc::StatusCode::INTERNAL, kEventListFailedText);
    }
    return grpc::Status::OK;
  });
  if (s.ok()) *reply = wire.release();
  return s;
}

grpc::Status ZemraService::EventList(grpc::ServerContext*, const zmapi::EventListRequest* request,
                                     zmapi::EventListReply* reply) {
  grpc::ByteBuffer bytes;
  grpc::Status s = EventListBytes(*request, &bytes);
  if (!s.ok()) return s;
  return guarded("EventList", [&] {
    std::vector<grpc::Slice> slices;
    if (!bytes.Dump(&slices).ok()) throw std::runtime_error("event list bytes unreadable");
    std::string joined;
    for (const grpc::Slice& slice : slices)
      joined.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    if (!reply->ParseFromString(joined)) throw std::runtime_error("event list bytes do not parse");
    return grpc::Status::OK;
  });
}

void ZemraService::serve_event_list_as_bytes() {
  // The server takes EventList's reply as the bytes written above; the
  // request is read as the generated handler reads it.
  using Streamer = grpc::ServerUnaryStreamer<grpc::ByteBuffer, grpc::ByteBuffer>;
  const int index = api_method_index("EventList");
  MarkMethodStreamed(index, new grpc::internal::StreamedUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                [this](grpc::ServerContext*, Streamer* stream) {
                                  grpc::ByteBuffer in;
                                  if (!stream->Read(&in))
                                    return grpc::Status(grpc::StatusCode::INTERNAL, "No request received");
                                  zmapi::EventListRequest request;
                                  grpc::Status s = grpc::SerializationTraits<zmapi::EventListRequest>::Deserialize(
                                      &in, &request);
                                  if (!s.ok()) return s;
                                  grpc::ByteBuffer out;
                                  s = EventListBytes(request, &out);
                                  if (!s.ok()) return s;
                                  stream->Write(out);
                                  return grpc::Status::OK;
                                }));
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
