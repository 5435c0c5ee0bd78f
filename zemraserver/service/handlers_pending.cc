// The answer of a handler whose work is not built.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

grpc::Status not_implemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Not implemented");
}

}  // namespace zemra
