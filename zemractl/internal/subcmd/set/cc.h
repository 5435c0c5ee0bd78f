// What the consistency-check commands share: the policy words and the
// parsing of a schedule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::set {

// "stop_on_error" / "auto_fix" -> the policy; false for any other word.
bool ParsePolicyWord(const std::string& word, ::zmapi::CCPolicy* policy);

// The arguments after "schedule_mode" (mode word, then date and hour for the
// dated modes) -> the request. A refusal is a code-3 error with the message
// of the first rule broken. Times are local.
Error ParseScheduledMode(const std::vector<std::string>& args, ::zmapi::CCSetScheduleModeRequest* req);

// The Unix time of year/month/day hour:00:00 local time, or an error naming
// the part that is not valid ("Invalid month: 13", "Invalid date: 2023/02/30").
Error LocalBaseEpoch(const std::string& date, const std::string& hour, int64_t* epoch);

}  // namespace zemractl::set
