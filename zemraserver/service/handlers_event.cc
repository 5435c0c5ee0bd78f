// Event requests.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

grpc::Status ZemraService::EventList(grpc::ServerContext*, const zmapi::EventListRequest*, zmapi::EventListReply*) {
  return gated("EventList", [&] { return not_implemented(); });
}

grpc::Status ZemraService::EventDelete(grpc::ServerContext*, const zmapi::EventDeleteRequest*, zmapi::Void*) {
  return gated("EventDelete", [&] { return not_implemented(); });
}

grpc::Status ZemraService::EventJson(grpc::ServerContext*, const zmapi::EventJsonRequest*, zmapi::EventJsonReply*) {
  return locked("EventJson", [&] { return not_implemented(); });
}

}  // namespace zemra
