// Saving the configuration: the one routine by which the service stores its
// state.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

int ZemraService::persist_config() { return 0; }

}  // namespace zemra
