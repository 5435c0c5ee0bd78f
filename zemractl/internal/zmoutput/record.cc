/*
 * Holds the shared description of a failure entry; the ToJson overload lets members of this type
 * nest as JSON objects through argument-dependent lookup.
 */
#include "zemractl/internal/zmoutput/record.h"

namespace zemractl::zmoutput {

const Record<FailedIdStatus>& FailedIdStatusRecord() {
  static const Record<FailedIdStatus> r{Field("Id", "", &FailedIdStatus::Id),
                                        Field("ErrorCode", "", &FailedIdStatus::ErrorCode),
                                        Field("ErrorMessage", "", &FailedIdStatus::ErrorMessage)};
  return r;
}

Json ToJson(const FailedIdStatus& f) { return FailedIdStatusRecord().ToJson(f); }

}  // namespace zemractl::zmoutput
