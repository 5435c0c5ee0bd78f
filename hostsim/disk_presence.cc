// Whether a disk is pulled, as the drivers and the disks look it up; pulling
// and inserting are operations (operations.cc).
#include "hostsim/operations.h"

namespace hostsim {

bool disk_pulled(Host& host, const std::string& id) {
  auto st = host.state_view(kPulledState);
  auto it = st->find("disks");
  return it != st->end() && it->contains(id);
}

uint64_t disk_pulls(Host& host, const std::string& id) {
  auto st = host.state_view(kPulledState);
  auto it = st->find("pulls");
  if (it == st->end() || !it->contains(id)) return 0;
  return (*it)[id].get<uint64_t>();
}

}  // namespace hostsim
