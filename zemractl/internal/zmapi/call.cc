#include "zemractl/internal/zmapi/call.h"

namespace zemractl::zmapi {

Error NoServiceError() {
  return Error::Status(9, NotRunningText());
}

}  // namespace zemractl::zmapi
