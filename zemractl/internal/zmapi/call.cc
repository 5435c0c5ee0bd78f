#include "zemractl/internal/zmapi/call.h"

namespace zemractl::zmapi {

Error NoServiceError() {
  return Error::Status(9, "ZEMRA service is not running");
}

}  // namespace zemractl::zmapi
