/*
 * Builds the `delete` command with five subcommands: physical_drive, drive_group, virtual_drive,
 * config and event. Each subcommand keeps an options struct in a shared_ptr captured by both
 * pre_run and run, so run sends what pre_run parsed. The PD, DG and VD deletes take id lists.
 * Their replies list only the failed ids, and Successful takes the rest from the request. Each
 * reports through OutputCommandResult as JSON with Successful/Failed lists, plus one text line per
 * object. Any failure turns the result into a partial error. Drive-group ids above 3 are deleted
 * through mdutil rather than the service.
 */
#include "zemractl/internal/subcmd/delete/delete.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <ctime>

#include "zemractl/internal/mdutil/mdutil.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/record.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"

namespace zemractl::del {
namespace {

using zmoutput::FailedIdStatus;
using zmoutput::Json;

// The text the user must type back before all SED keys are deleted.
constexpr const char kConfirmPhrase[] = "HHBQDIBVXQRHVTFF";

// Prints the error as the command result and returns it, so callers can exit with a single return.
Error Fail(cli::Command& cmd, const Error& e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// Copies the reply's failed entries (id, code, message) into output structs, keeping reply order.
std::vector<FailedIdStatus> Failures(const google::protobuf::RepeatedPtrField<::zmapi::FailedIDStatus>& f) {
  std::vector<FailedIdStatus> out;
  for (const auto& e : f) out.push_back({e.id(), e.code(), e.error_message()});
  return out;
}

// Keeps the requested order, e.g. ids 0,1,2 with 1 failed gives 0,2. A repeated id is kept each
// time it appears.
std::vector<uint32_t> Successful(const std::vector<uint32_t>& ids, const std::vector<FailedIdStatus>& failed) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    bool bad = std::any_of(failed.begin(), failed.end(), [id](const FailedIdStatus& f) { return f.Id == id; });
    if (!bad) out.push_back(id);
  }
  return out;
}

Json FailedJson(const std::vector<FailedIdStatus>& failed) {
  Json::Array a;
  for (const auto& f : failed) a.push_back(zmoutput::ToJson(f));
  return Json(std::move(a));
}

// One line per object: "Delete <type> <name> successfully." or "... failed: <message>".
void PrintPerObject(const cli::Command& cmd, const std::vector<uint32_t>& ok,
                    const std::vector<FailedIdStatus>& failed, const std::function<std::string(uint32_t)>& name) {
  // Successes print first, then failures, so the text order can differ from argument order.
  for (uint32_t id : ok) zmoutput::PrintCommandResult(cmd, Error(), name(id));
  for (const auto& f : failed) {
    zmoutput::PrintCommandResult(cmd, Error::Status(f.ErrorCode, f.ErrorMessage), name(f.Id));
  }
}

// E.g. {32, 33} gives "32,33".
std::string JoinIds(const std::vector<uint32_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// ---- physical_drive ----

struct PDOptions {
  std::vector<uint32_t> ids;
};

Error PreRunPD(cli::Command& cmd, const cli::Args& args, PDOptions* o) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  o->ids.clear();
  // The range reaches 33 so ids 32 and 33 parse and get the specific message below, rather than a
  // range error.
  if (Error e = common::ExpandRangeIdListArgs(args, 0, 33, &o->ids)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified PD ID in incorrect format: %s", e.message()));
  }
  std::vector<uint32_t> imported;
  for (uint32_t id : o->ids) {
    // 32 and 33 are the ids this command refuses as imported bootable PDs.
    if (id == 32 || id == 33) imported.push_back(id);
  }
  if (!imported.empty()) {
    return Fail(cmd, zmoutput::GeneralError("Cannot delete imported bootable PD: %s, please delete the DG directly.",
                                            JoinIds(imported)));
  }
  return Error();
}

Error RunPD(cli::Command& cmd, const PDOptions& o) {
  ::zmapi::PhysicalDriveDeleteRequest req;
  for (uint32_t id : o.ids) req.add_pd_ids(id);
  // Deletes only, never replaces.
  req.set_replace(false);
  ::zmapi::PhysicalDriveDeleteReply reply;
  // A failed call prints just the error, with no per-PD lines.
  if (Error e = zmapi::Call(&zmapi::Client::PhysicalDriveDelete, req, &reply)) return Fail(cmd, e);
  std::vector<FailedIdStatus> failed = Failures(reply.failed_pds());
  std::vector<uint32_t> ok = Successful(o.ids, failed);
  Error err = failed.empty() ? Error() : zmoutput::CommandPartialError("Failed to delete some PDs.");
  Json j = Json::EmptyObject();
  j.Add("SuccessfulPdIds", Json::List(&ok));
  j.Add("FailedPdIds", FailedJson(failed));
  zmoutput::OutputCommandResult(cmd, err, j, [&] {
    PrintPerObject(cmd, ok, failed, [](uint32_t id) { return fmt::sprintf("PD%d", id); });
  });
  return err;
}

// ---- drive_group ----

struct DGOptions {
  std::vector<uint32_t> ids;
};

Error PreRunDG(cli::Command& cmd, const cli::Args& args, DGOptions* o) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  o->ids.clear();
  // Accepts 0..4; RunDG sends id 4 to mdutil.
  if (Error e = common::ExpandRangeIdListArgs(args, 0, 4, &o->ids)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified DG ID incorrect: %s", e.message()));
  }
  return Error();
}

// Splits the ids between the service and mdutil, e.g. "0 4" sends [0] to the service and deletes 4
// through mdutil. Failures from both are merged.
Error RunDG(cli::Command& cmd, const DGOptions& o) {
  std::vector<uint32_t> service, md;
  for (uint32_t id : o.ids) (id > 3 ? md : service).push_back(id);
  std::vector<FailedIdStatus> failed;
  if (!service.empty()) {
    ::zmapi::DriveGroupDeleteRequest req;
    for (uint32_t id : service) req.add_dg_ids(id);
    ::zmapi::DriveGroupDeleteReply reply;
    // If the service call fails, no mdutil delete is tried.
    if (Error e = zmapi::Call(&zmapi::Client::DriveGroupDelete, req, &reply)) return Fail(cmd, e);
    failed = Failures(reply.failed_dgs());
  }
  for (uint32_t id : md) {
    if (Error e = mdutil::DeleteDG(id)) {
      // mdutil errors are turned into the same code and message pair as the service failures.
      auto [code, message] = zmoutput::ExtractCodeMessage(e);
      failed.push_back({id, code, message});
    }
  }
  std::vector<uint32_t> ok = Successful(o.ids, failed);
  Error err = failed.empty() ? Error() : zmoutput::CommandPartialError("Failed to delete some DGs.");
  Json j = Json::EmptyObject();
  j.Add("SuccessfulDgIds", Json::List(&ok));
  j.Add("FailedDgIds", FailedJson(failed));
  zmoutput::OutputCommandResult(cmd, err, j, [&] {
    PrintPerObject(cmd, ok, failed, [](uint32_t id) { return fmt::sprintf("DG%d", id); });
  });
  return err;
}

// ---- virtual_drive ----

struct VDOptions {
  cli::Flag* force = nullptr;
  uint32_t dg = 0;
  std::vector<uint32_t> ids;
};

Error PreRunVD(cli::Command& cmd, const cli::Args& args, VDOptions* o) {
  // Needs the DG id and at least one VD id.
  if (std::string m = common::MinArgs(args, 2); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  int64_t dg = 0;
  if (Error e = common::ParseIntBits(args[0], 4, &dg)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified DG ID incorrect format: %s", e.message()));
  }
  // Any parsed DG id of 4 or more is refused with this message.
  if (dg >= 4) return Fail(cmd, zmoutput::GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
  // The same bits as an unsigned id: -1 is 4294967295.
  o->dg = static_cast<uint32_t>(static_cast<int32_t>(dg));
  o->ids.clear();
  // The remaining arguments are parsed as ranged unsigned ids.
  if (Error e = common::ParseRangedStr2Uint32(cli::Args(args.begin() + 1, args.end()), &o->ids)) {
    return Fail(cmd, zmoutput::SyntaxError("Specified VD ID in incorrect format: %s", e.message()));
  }
  // Sorted highest first, e.g. "0-2 5" becomes 5,2,1,0. The request and the success list follow
  // that order.
  std::sort(o->ids.begin(), o->ids.end(), std::greater<uint32_t>());
  return Error();
}

Error RunVD(cli::Command& cmd, const VDOptions& o) {
  ::zmapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(o.dg);
  for (uint32_t id : o.ids) req.add_vd_ids(id);
  req.set_force(o.force->bool_value());
  ::zmapi::VirtualDriveDeleteReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::VirtualDriveDelete, req, &reply)) return Fail(cmd, e);
  std::vector<FailedIdStatus> failed = Failures(reply.failed_vds());
  std::vector<uint32_t> ok = Successful(o.ids, failed);
  Error err = failed.empty() ? Error() : zmoutput::CommandPartialError("Failed to delete some VDs.");
  Json j = Json::EmptyObject();
  j.Add("DgId", o.dg);
  j.Add("SuccessfulVdIds", Json::List(&ok));
  j.Add("FailedVdIds", FailedJson(failed));
  // Copied so the inner naming lambda can capture it by value.
  const uint32_t dg = o.dg;
  zmoutput::OutputCommandResult(cmd, err, j, [&] {
    PrintPerObject(cmd, ok, failed, [dg](uint32_t id) { return fmt::sprintf("DG%d/VD%d", dg, id); });
  });
  return err;
}

// ---- config ----

struct ConfigOptions {
  ::zmapi::ConfigDeleteRequest req;
};

// Trims only CR and LF at both ends, not spaces or tabs, e.g. "ABC\r\n" gives "ABC".
std::string StripLineEnds(std::string s) {
  auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!s.empty() && is_end(s.back())) s.pop_back();
  size_t b = 0;
  while (b < s.size() && is_end(s[b])) ++b;
  return s.substr(b);
}

Error PreRunConfig(cli::Command& cmd, const cli::Args& args, ConfigOptions* o) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
  // Cleared so fields from an earlier parse cannot leak into this request.
  o->req.Clear();
  if (args[0] == "led") {
    // `led` takes no further argument.
    if (std::string m = common::ExactArgs(args, 1); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
    o->req.set_type(::zmapi::CT_LED);
    return Error();
  }
  if (args[0] == "sed") {
    // `sed` takes exactly one more: "all" or a GUID.
    if (std::string m = common::ExactArgs(args, 2); !m.empty()) return Fail(cmd, zmoutput::SyntaxError("%s", m));
    o->req.set_type(::zmapi::CT_SED);
    auto* sed = o->req.mutable_sed_req();
    if (args[1] == "all") {
      zmoutput::Out() << "Do you really want to delete all SED key?\n"
                      << "Repeat " << kConfirmPhrase << " to continue: " << std::flush;
      std::string line;
      // One line from the input; end of input leaves it empty, so it cannot match the phrase.
      std::getline(zmoutput::In(), line);
      if (StripLineEnds(line) != kConfirmPhrase) {
        return Fail(cmd, zmoutput::SyntaxError("Input text does not match %s", kConfirmPhrase));
      }
      // The all-keys request has flags 1 and no GUID; a single-key request has flags 0, a GUID and
      // range 0.
      sed->set_flags(1);
      return Error();
    }
    if (!common::IsValidGUID(args[1])) return Fail(cmd, zmoutput::SyntaxError("Invalid GUID: %s", args[1]));
    sed->set_guid(args[1]);
    sed->set_flags(0);
    sed->set_range(0);
    return Error();
  }
  // Any other config name is a syntax error.
  return Fail(cmd, zmoutput::SyntaxError("Config not found: %s", args[0]));
}

Error RunConfig(cli::Command& cmd, const ConfigOptions& o) {
  // The reply is discarded; only the status is printed and returned.
  Error e = zmapi::Call<::zmapi::ConfigDeleteRequest, ::zmapi::ConfigDeleteReply>(&zmapi::Client::ConfigDelete, o.req);
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// ---- event ----

struct EventOptions {
  cli::Flag *date = nullptr, *entries = nullptr;
  int64_t epoch = 0;
};

// Local midnight at the start of year/month/day; month and day carry over
// (month 13 is January of the next year).
bool LocalMidnight(int32_t y, int32_t m, int32_t d, int64_t* out) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&tm);
  // mktime also returns -1 for a valid moment one second before the epoch, so only a set errno
  // counts as failure.
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

// --entries must be -1 (the default, meaning unset) or more. Either --date or --entries must be
// given.
Error PreRunEvent(cli::Command& cmd, const cli::Args&, EventOptions* o) {
  const int32_t entries = o->entries->int_value();
  if (entries < -1) return Fail(cmd, zmoutput::SyntaxError("Argument 'max_entries' cannot be negative"));
  o->epoch = 0;
  const std::string date = o->date->string_value();
  if (!date.empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits on every '/', e.g. "2022/05/20" gives "2022","05","20". "2022/05" gives two parts and
    // is refused.
    while (true) {
      size_t p = date.find('/', start);
      parts.push_back(date.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
    int32_t v[3] = {0, 0, 0};
    bool ok = parts.size() == 3;
    // ParseInt32 returns a truthy Error on failure, which ends the loop.
    for (size_t i = 0; ok && i < 3; ++i) ok = !common::ParseInt32(parts[i], &v[i]);
    if (ok) ok = LocalMidnight(v[0], v[1], v[2], &o->epoch);
    if (!ok) return Fail(cmd, zmoutput::SyntaxError("Failed to parse date: %s", date));
  } else if (entries == -1) {
    return Fail(cmd, zmoutput::SyntaxError("Requires at least 1 argument(s)"));
  }
  return Error();
}

Error RunEvent(cli::Command& cmd, const EventOptions& o) {
  ::zmapi::EventDeleteRequest req;
  // Epoch 0 when no date was given.
  req.set_epoch(o.epoch);
  req.set_entries(o.entries->int_value());
  Error e = zmapi::Call<::zmapi::EventDeleteRequest, ::zmapi::Void>(&zmapi::Client::EventDelete, req);
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

}  // namespace

std::unique_ptr<cli::Command> NewDeletePhysicalDriveCmd() {
  auto c = cli::NewCommand("physical_drive <PD_ID>...", {"pd"}, "Delete a physical drive", "Delete a physical drive",
                           cli::Examples({{"Delete PD0, PD1, PD2 and PD5", "zemractl delete physical_drive 0-2 5"}}));
  auto o = std::make_shared<PDOptions>();
  c->pre_run = [o](cli::Command& cmd, const cli::Args& a) { return PreRunPD(cmd, a, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunPD(cmd, *o); };
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    auto ids = common::GetAllMatchedPrefix(common::RemoveExistArgs(zmapi::GetExistPDIDs(), args), to_complete);
    // Here the count is taken after prefix filtering: fewer than two matches gives kCompNoSpace.
    unsigned d = ids.size() < 2 ? common::kCompNoSpace : common::kCompNoFileComp;
    return common::Completion{ids, d};
  };
  return c;
}

std::unique_ptr<cli::Command> NewDeleteDriveGroupCmd() {
  auto c = cli::NewCommand("drive_group <DG_ID>...", {"dg"}, "Delete a drive group", "Delete a drive group",
                           cli::Examples({{"Delete DG0, DG1, DG2 and DG5", "zemractl delete drive_group 0-2 5"}}));
  auto o = std::make_shared<DGOptions>();
  c->pre_run = [o](cli::Command& cmd, const cli::Args& a) { return PreRunDG(cmd, a, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunDG(cmd, *o); };
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    auto ids = common::GetAllMatchedPrefix(common::RemoveExistArgs(zmapi::GetExistDGIDs(), args), to_complete);
    unsigned d = ids.size() < 2 ? common::kCompNoSpace : common::kCompNoFileComp;
    return common::Completion{ids, d};
  };
  return c;
}

std::unique_ptr<cli::Command> NewDeleteVirtualDriveCmd() {
  auto c = cli::NewCommand("virtual_drive <DG_ID> <VD_ID>...", {"vd"}, "Delete a virtual drive",
                           "Delete a virtual drive",
                           cli::Examples({{"Delete VD0, VD1, VD2 and VD5 of DG0", "zemractl delete virtual_drive 0 0-2 5"}}));
  auto o = std::make_shared<VDOptions>();
  o->force = &c->AddBoolFlag("force", "f", false, "Delete VD forcibly");
  c->pre_run = [o](cli::Command& cmd, const cli::Args& a) { return PreRunVD(cmd, a, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunVD(cmd, *o); };
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    std::vector<std::string> dgs = zmapi::GetExistDGIDs();
    if (args.empty()) return common::Completion{common::GetAllMatchedPrefix(dgs, to_complete), common::kCompNoFileComp};
    // An unknown DG id yields no candidates.
    if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end()) return common::Completion{{}, common::kCompNoSpace};
    // args[0] matched an existing DG id string, so it is parsed as that number.
    uint32_t dg = static_cast<uint32_t>(std::stoul(args[0]));
    cli::Args given(args.begin() + 1, args.end());
    auto ids = common::GetAllMatchedPrefix(common::RemoveExistArgs(zmapi::GetExistVDIDs(dg), given), to_complete);
    unsigned d = ids.size() < 2 ? common::kCompNoSpace : common::kCompNoFileComp;
    return common::Completion{ids, d};
  };
  return c;
}

std::unique_ptr<cli::Command> NewDeleteConfigCmd() {
  auto c = cli::NewCommand("config <config_name>", {"conf"}, "Delete a global config", "Delete a global config",
                           cli::Examples({{"Delete all SED keys", "zemractl delete config sed all"}}));
  auto o = std::make_shared<ConfigOptions>();
  c->pre_run = [o](cli::Command& cmd, const cli::Args& a) { return PreRunConfig(cmd, a, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunConfig(cmd, *o); };
  return c;
}

std::unique_ptr<cli::Command> NewDeleteEventCmd() {
  auto c = cli::NewCommand("event", {"ev"}, "Delete event entries", "Delete event entries",
                           cli::Examples({{"Keep the latest 1000 events", "zemractl delete event -e 1000"},
                                          {"Delete events before 2022/05/20", "zemractl delete event -d 2022/05/20"},
                                          {"Delete all events", "zemractl delete event -e 0"}}));
  auto o = std::make_shared<EventOptions>();
  o->date = &c->AddStringFlag("date", "d", "", "Delete event entries before the date.");
  o->entries = &c->AddInt32Flag("entries", "e", -1, "Keep the latest number of entries.");
  c->pre_run = [o](cli::Command& cmd, const cli::Args& a) { return PreRunEvent(cmd, a, o.get()); };
  c->run = [o](cli::Command& cmd, const cli::Args&) { return RunEvent(cmd, *o); };
  // Takes options only; any positional argument is refused.
  c->max_args = 0;
  return c;
}

// Parent command. CommonCheck is set as its persistent pre-run; the subcommands are added in the
// order listed.
std::unique_ptr<cli::Command> NewDeleteCmd() {
  auto c = cli::NewCommand("delete", {"d", "del"}, "Delete ZEMRA component", "Delete RAID component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewDeleteDriveGroupCmd());
  c->AddCommand(NewDeleteVirtualDriveCmd());
  c->AddCommand(NewDeletePhysicalDriveCmd());
  c->AddCommand(NewDeleteConfigCmd());
  c->AddCommand(NewDeleteEventCmd());
  return c;
}

}  // namespace zemractl::del
