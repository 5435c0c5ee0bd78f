// The worker thread: the service's housekeeping pass once a second.
#include "zemraserver/service/zemra_service.h"

namespace zemra {

void ZemraService::attach_raid_hooks() {}

void ZemraService::worker_thread_main() {}

}  // namespace zemra
