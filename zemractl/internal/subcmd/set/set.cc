/*
 * Builds the `set consistency_check` command, which changes one of three consistency-check
 * settings on the service: the schedule mode, the error policy or the excluded drive groups. Its
 * pre-run parses and checks the arguments into a SetCCValues that it shares with the run step, and
 * prints and returns any syntax error. Run then only sends the one request that pre-run filled.
 * Schedule dates become a local-time epoch through LocalBaseEpoch, which rejects days the month
 * does not have. ParsePolicyWord is also used by the start command.
 */
#include "zemractl/internal/subcmd/set/set.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "zemractl/internal/subcmd/set/cc.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"

namespace zemractl::set {
namespace {

// Upper bound passed, with 0 as the lower one, to the id-list expansion of excluded_dgs.
constexpr uint32_t kMaxDgId = 3;

// The parsed values of `set consistency_check`, shared by pre-run and run.
struct SetCCValues {
  // Selects which of the three requests run sends; pre-run fills only that one, and the other two
  // stay default.
  enum class What { kSchedule, kPolicy, kExcluded } what = What::kSchedule;
  ::zmapi::CCSetScheduleModeRequest schedule;
  ::zmapi::CCSetPolicyRequest policy;
  ::zmapi::CCSetExcludedDGsRequest excluded;
};

// Prints the error as the command's result and hands the same error back, so a pre-run can report
// and fail in one return.
Error Refuse(cli::Command& cmd, const Error& e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

bool ReadInt32(const std::string& text, int32_t* v) { return common::ParseInt32(text, v).ok(); }

// Splits at every sep with no trimming. "2022/05/01" gives three parts, "a//b" gives "a", "" and
// "b", and an empty string gives one empty part, so callers can rely on the part count.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

}  // namespace

// Only these two exact lowercase words are known; for any other word it returns false and leaves
// *policy untouched.
bool ParsePolicyWord(const std::string& word, ::zmapi::CCPolicy* policy) {
  if (word == "stop_on_error") {
    *policy = ::zmapi::CCP_STOP_ON_ERROR;
    return true;
  }
  if (word == "auto_fix") {
    *policy = ::zmapi::CCP_AUTO_FIX;
    return true;
  }
  return false;
}

// Checks year, month 1 to 12, day 1 to 31 and hour 0 to 23, then lets mktime read them in the
// local zone at minute 0 and compares the normalized result with the input. Example: "2022/05/01"
// with "13" gives 13:00 local time on 1 May 2022.
Error LocalBaseEpoch(const std::string& date, const std::string& hour, int64_t* epoch) {
  std::vector<std::string> parts = Split(date, '/');
  if (parts.size() != 3) return zmoutput::SyntaxError("Failed to parse date: %s", date);
  int32_t y = 0, m = 0, d = 0, h = 0;
  if (!ReadInt32(parts[0], &y)) return zmoutput::SyntaxError("Invalid year: %s", parts[0]);
  if (!ReadInt32(parts[1], &m) || m < 1 || m > 12) {
    return zmoutput::SyntaxError("Invalid month: %s", parts[1]);
  }
  if (!ReadInt32(parts[2], &d) || d < 1 || d > 31) return zmoutput::SyntaxError("Invalid day: %s", parts[2]);
  if (!ReadInt32(hour, &h) || h < 0 || h > 23) return zmoutput::SyntaxError("Invalid hour: %s", hour);
  // Computed in 64 bits so that the 1900 offset of an extreme year can be compared with the int
  // range below.
  int64_t tm_year = int64_t{y} - 1900;
  std::tm tm{};
  tm.tm_year = static_cast<int>(tm_year);
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_isdst = -1;  // the zone's own rule for that day
  std::tm in = tm;
  // mktime also returns -1 as the valid time one second before the epoch, so a failure is told
  // apart by errno, which is cleared here first.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  // A day the month does not have moves the calendar (30 February becomes
  // 2 March): that is no date. A year mktime cannot represent is none either.
  bool fits = tm_year >= INT32_MIN && tm_year <= INT32_MAX;
  bool failed = t == static_cast<std::time_t>(-1) && errno != 0;
  if (!fits || failed || tm.tm_year != in.tm_year || tm.tm_mon != in.tm_mon || tm.tm_mday != in.tm_mday) {
    return zmoutput::SyntaxError("Invalid date: %s", date);
  }
  *epoch = static_cast<int64_t>(t);
  return Error();
}

// Precondition: args holds at least two words, which pre-run ensures. off and continuously take no
// date, while the periodic modes need a date and an hour. For example, "daily 2022/05/01 13" is
// four words.
Error ParseScheduledMode(const std::vector<std::string>& args, ::zmapi::CCSetScheduleModeRequest* req) {
  // args[0] is "schedule_mode", args[1] the mode word.
  static const std::vector<std::pair<std::string, ::zmapi::CCScheduleMode>> kModes = {
      {"off", ::zmapi::CCS_OFF},       {"continuously", ::zmapi::CCS_CONTINUOUSLY},
      {"hourly", ::zmapi::CCS_HOURLY}, {"daily", ::zmapi::CCS_DAILY},
      {"weekly", ::zmapi::CCS_WEEKLY}, {"monthly", ::zmapi::CCS_MONTHLY}};
  const std::string& word = args[1];
  auto it = std::find_if(kModes.begin(), kModes.end(), [&](const auto& p) { return p.first == word; });
  if (it == kModes.end()) return zmoutput::SyntaxError("Unknown schedule_mode value: %s", word);
  req->set_mode(it->second);
  // Set to zero first, so off and continuously send a zero base epoch.
  req->set_base_epoch(0);
  if (it->second == ::zmapi::CCS_OFF || it->second == ::zmapi::CCS_CONTINUOUSLY) {
    if (args.size() != 2) return zmoutput::SyntaxError("Need exactly 2 arguments");
    return Error();
  }
  if (args.size() != 4) return zmoutput::SyntaxError("Need exactly 4 arguments");
  int64_t epoch = 0;
  if (Error e = LocalBaseEpoch(args[2], args[3], &epoch)) return e;
  req->set_base_epoch(static_cast<uint64_t>(epoch));
  return Error();
}

// Builds the parent `set` command, whose common check runs before any subcommand, and attaches
// consistency_check to it.
std::unique_ptr<cli::Command> NewSetCmd() {
  auto c = cli::NewCommand("set", {}, "Set the config value of a component", "Set the config value of a component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  auto cc = cli::NewCommand(
      "consistency_check <schedule_mode|policy|excluded_dgs>", {"cc"}, "Set consistency check config value",
      "Set consistency check config value",
      cli::Examples({{"Run a consistency check daily from 2022/05/01 13:00",
                      "zemractl set consistency_check schedule_mode daily 2022/05/01 13"},
                     {"Stop a consistency check on its first error", "zemractl set consistency_check policy stop_on_error"},
                     {"Leave DG0 and DG1 out of scheduled checks", "zemractl set consistency_check excluded_dgs 0 1"}}) +
          "\n\nSchedule modes:\n  off, continuously, hourly, daily, weekly, monthly\n\n"
          "Policies:\n  stop_on_error, auto_fix");
  // Completion depends on the position. The setting name comes first, and a mode or policy word is
  // offered only as the second word. After a schedule mode, no more candidates are offered.
  cc->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    static const std::vector<std::string> kWhat = {"schedule_mode", "policy", "excluded_dgs"};
    static const std::vector<std::string> kModes = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
    static const std::vector<std::string> kPolicies = {"stop_on_error", "auto_fix"};
    common::Completion c{{}, common::kCompNoFileComp};
    if (args.empty()) {
      c.candidates = common::GetAllMatchedPrefix(kWhat, typed);
    } else if (args.size() == 1 && args[0] == "schedule_mode") {
      c.candidates = common::GetAllMatchedPrefix(kModes, typed);
    } else if (args.size() == 1 && args[0] == "policy") {
      c.candidates = common::GetAllMatchedPrefix(kPolicies, typed);
    } else if (args[0] == "excluded_dgs") {
      // Drive groups not yet named; "none" alone clears the list.
      std::vector<std::string> ids = common::RemoveExistArgs(zmapi::GetExistDGIDs(), {args.begin() + 1, args.end()});
      // "none" is offered only as the first id, since it is meant to stand alone.
      if (args.size() == 1) ids.insert(ids.begin(), "none");
      c.candidates = common::GetAllMatchedPrefix(ids, typed);
    }
    return c;
  };

  // Shared by pre_run and run through their captures, so the parsed request lasts from one step to
  // the next.
  auto values = std::make_shared<SetCCValues>();
  // Resets the shared values first so nothing from an earlier invocation carries over, then
  // dispatches on the setting name. Every refusal is printed before it is returned.
  cc->pre_run = [values](cli::Command& cmd, const cli::Args& args) -> Error {
    *values = SetCCValues();
    // Requires a setting name and at least one value, so args[1] is always present below.
    if (std::string m = common::MinArgs(args, 2); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
    const std::string& what = args[0];
    if (what == "schedule_mode") {
      values->what = SetCCValues::What::kSchedule;
      if (Error e = ParseScheduledMode(args, &values->schedule)) return Refuse(cmd, e);
      return Error();
    }
    if (what == "policy") {
      values->what = SetCCValues::What::kPolicy;
      if (args.size() != 2) return Refuse(cmd, zmoutput::SyntaxError("Need exactly 2 arguments"));
      ::zmapi::CCPolicy p = ::zmapi::CCP_NONE;
      if (!ParsePolicyWord(args[1], &p)) {
        return Refuse(cmd, zmoutput::SyntaxError("%s", "Unknown consistency check policy: " + args[1]));
      }
      values->policy.set_policy(p);
      return Error();
    }
    if (what == "excluded_dgs") {
      values->what = SetCCValues::What::kExcluded;
      std::vector<std::string> ids(args.begin() + 1, args.end());
      // The excluded request stays empty, so an empty list is sent.
      if (ids.size() == 1 && ids[0] == "none") return Error();  // nothing excluded
      std::vector<uint32_t> dgs;
      // The expansion's own error (no status code: exit code 2).
      if (Error e = common::ExpandRangeIdListArgs(ids, 0, kMaxDgId, &dgs)) return Refuse(cmd, e);
      for (uint32_t id : dgs) values->excluded.add_dg_ids(id);
      return Error();
    }
    // Any other first word is refused.
    return Refuse(cmd, zmoutput::SyntaxError("Unknown consistency check config: %s", what));
  };
  // Relies on pre_run having succeeded. Sends the request chosen by what and prints the outcome
  // whether or not the call failed.
  cc->run = [values](cli::Command& cmd, const cli::Args&) -> Error {
    ::zmapi::Void reply;
    Error e;
    switch (values->what) {
      case SetCCValues::What::kSchedule:
        e = zmapi::Call(&zmapi::Client::CCSetScheduleMode, values->schedule, &reply);
        break;
      case SetCCValues::What::kPolicy:
        e = zmapi::Call(&zmapi::Client::CCSetPolicy, values->policy, &reply);
        break;
      case SetCCValues::What::kExcluded:
        e = zmapi::Call(&zmapi::Client::CCSetExcludedDGs, values->excluded, &reply);
        break;
    }
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  };
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::set
