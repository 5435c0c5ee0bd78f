// Placeholder: reports every drive as not locked until the Opal unlock exists.
#include "zemraserver/raid/sed_unlock.h"

namespace zemra {

int sed_query_locked(const std::shared_ptr<ZemraHandle>&, int, bool* locked) {
  if (locked) *locked = false;
  return 0;
}

int sed_unlock(const std::shared_ptr<ZemraHandle>&, int, const std::string&) { return 0; }

}  // namespace zemra
