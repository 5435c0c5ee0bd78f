/*
 * Builds the edit command and its drive group, physical drive and config subcommands. Each
 * subcommand owns a cells struct shared by its pre_run and run lambdas: pre_run checks the
 * arguments and stores them, printing and returning an error on refusal, and run turns what was
 * stored into service requests and prints the outcome. A physical drive edit expands an id list
 * and sends one request per id under one deadline, collecting successes and failures into a
 * partial result. A config edit only handles sed keys, either typed at a prompt or read from a
 * file of GUID, KEY lines.
 */
#include "zemractl/internal/subcmd/edit/edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/prompt.h"
#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::edit {
namespace {

// Upper bounds for the id lists: PD ids 0 to 31, and DG ids 0 to 3 in a hotspare list.
constexpr uint32_t kMaxPdId = 31;
constexpr uint32_t kMaxDgId = 3;

// Prints the error as the command's result and hands it back, so a pre-run check reports and stops
// in one return.
Error Refuse(const cli::Command& cmd, Error e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// Joins decimal ids with sep; for example {0, 1, 2} with "," gives 0,1,2, and no ids give an empty
// string.
std::string Join(const std::vector<uint32_t>& ids, const char* sep) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? sep : "") + std::to_string(ids[i]);
  return s;
}

// Removes every space, inside the text too; tabs are kept.
std::string WithoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Drops only leading and trailing spaces: "  ab c " gives "ab c", and a string of spaces gives "".
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The physical-drive table with the existing drive groups in place of its
// placeholder: built once per process, the placeholder replaced once.
common::AttrTable& PdTable(bool with_existing_ids) {
  // Static, so a replacement made by one caller is seen by every later caller, including calls
  // with false.
  static common::AttrTable table = PhysicalDriveAttrTable();
  static bool replaced = false;
  if (with_existing_ids && !replaced) {
    // Queries the existing DG ids at most once per process, since replaced is set right after.
    common::ReplaceExistIDs(table, zmapi::GetExistDGIDs(), {});
    replaced = true;
  }
  return table;
}

// ---- drive_group ----

struct DriveGroupCells {
  // Parsed as any int32; no DG range is checked before the request is sent.
  int32_t dg_id = 0;
  std::string attr, value;
};

// Needs exactly three arguments, such as 0 rebuild_speed high, and the attribute-value pair must
// be in DriveGroupAttrTable. The cells are written only after every check passes.
Error DriveGroupPreRun(DriveGroupCells& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::ExactArgs(args, 3); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  if (Error e = common::ParseInt32(args[0], &c.dg_id)) {
    return Refuse(cmd, zmoutput::SyntaxError("Specified DG ID incorrect format: %s", e.message()));
  }
  if (std::string m = common::CheckValidAttr(DriveGroupAttrTable(), {args[1], args[2]}); !m.empty()) {
    return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  }
  c.attr = args[1];
  c.value = args[2];
  return Error();
}

// Sends one edit request built from what the pre-run stored and prints its outcome.
Error DriveGroupRun(DriveGroupCells& c, cli::Command& cmd) {
  ::zmapi::DriveGroupEditRequest req;
  req.set_dg_id(c.dg_id);
  req.set_attr(c.attr);
  req.set_val(c.value);
  Error e = zmapi::Call(&zmapi::Client::DriveGroupEdit, req);
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// ---- physical_drive ----

struct PhysicalDriveCells {
  // Expanded from the first argument, each id within 0 to kMaxPdId.
  std::vector<uint32_t> pd_ids;
  std::string attr, value;
};

// Needs at least an id list or range, an attribute and a value. hotspare may take several DG ids;
// every other attribute takes one value.
Error PhysicalDrivePreRun(PhysicalDriveCells& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::MinArgs(args, 3); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  // The cells outlive a single run, so the list is emptied before new ids go in.
  c.pd_ids.clear();
  if (Error e = common::ExpandRangeIdList(args[0], 0, kMaxPdId, &c.pd_ids)) {
    return Refuse(cmd, zmoutput::SyntaxError("Specified PD ID incorrect format: %s", e.message()));
  }
  // Uses the table whose DG placeholder holds the existing DGs, so a DG id value is checked
  // against them.
  const common::AttrTable& table = PdTable(true);
  c.attr = args[1];
  c.value = args[2];
  if (c.attr == "hotspare") {
    std::vector<uint32_t> dgs;
    // Tries the remaining words as a DG id list: 0-1 2 expands to 0, 1 and 2 and is sent as 0,1,2.
    // Words such as global do not parse and fall through to the single-value check below.
    if (common::ExpandRangeIdListArgs(cli::Args(args.begin() + 2, args.end()), 0, kMaxDgId, &dgs).ok()) {
      // Every drive group named must exist; the value becomes their list.
      for (uint32_t dg : dgs) {
        if (std::string m = common::CheckValidAttr(table, {c.attr, std::to_string(dg)}); !m.empty()) {
          return Refuse(cmd, zmoutput::SyntaxError("%s", m));
        }
      }
      c.value = Join(dgs, ",");
      return Error();
    }
  }
  // Reached for every attribute except a hotspare list that parsed.
  if (std::string m = common::CheckValidAttr(table, {c.attr, c.value}); !m.empty()) {
    return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  }
  // One value, except for a hotspare list: a leftover word is refused, not
  // silently dropped.
  if (c.attr != "hotspare" && args.size() > 3) {
    return Refuse(cmd, zmoutput::SyntaxError("Unexpected argument(s): %s (%s takes one value)",
                                             fmt::format("{}", fmt::join(args.begin() + 3, args.end(), " ")), c.attr));
  }
  return Error();
}

Error PhysicalDriveRun(PhysicalDriveCells& c, cli::Command& cmd) {
  EditPhysicalDriveResult result;
  const zmapi::Deadline deadline = zmapi::Deadline::FromNow();  // one for all the requests
  // A failure on one id is recorded and the loop goes on, so the later ids are still edited.
  for (uint32_t id : c.pd_ids) {
    ::zmapi::PhysicalDriveEditRequest req;
    // Cannot overflow, because ids are at most 31.
    req.set_pd_id(static_cast<int32_t>(id));
    req.set_attr(c.attr);
    req.set_val(c.value);
    if (Error e = zmapi::Call(&zmapi::Client::PhysicalDriveEdit, req, deadline)) {
      // Keeps the code and message of each failure so the printer can rebuild a status for each
      // id.
      auto [code, message] = zmoutput::ExtractCodeMessage(e);
      result.FailedPdIds.push_back({id, code, message});
    } else {
      result.SuccessfulPdIds.push_back(id);
    }
  }
  // For ids 0-2 with PD1 failing: SuccessfulPdIds is [0, 2], FailedPdIds holds PD1 with its code
  // and message, and the status is a partial error.
  Error status = result.FailedPdIds.empty() ? Error() : zmoutput::CommandPartialError("Failed to edit some PDs.");
  // Passes both the JSON record and a text printer; OutputCommandResult uses one of them.
  zmoutput::OutputCommandResult(cmd, status, EditPhysicalDriveResultRecord().ToJson(result),
                                [&cmd, &result] { PrintEditPhysicalDriveResult(cmd, result); });
  return status;
}

// ---- config ----

struct ConfigCells {
  ::zmapi::ConfigEditRequest req;
};

// Only sed exists. config sed <GUID> prompts for the key, and config sed file <path> reads many; a
// GUID that is literally the word file therefore takes the file form.
Error ConfigPreRun(ConfigCells& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  // Compared exactly, so SED is refused as unknown.
  if (args[0] != "sed") return Refuse(cmd, zmoutput::NonExistError("Unknown config:  %s", args[0]));
  if (std::string m = common::MinArgs(args, 2); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  // Cleared because the request lives in cells kept across runs; without this, an old key map
  // would be sent again.
  c.req.Clear();
  c.req.set_type(::zmapi::CT_SED);
  ::zmapi::SedConfig* sed = c.req.mutable_sed_conf();
  if (args[1] == "file") {
    if (std::string m = common::ExactArgs(args, 3); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
    // A read error is reported with the file name after it, and keys read before the bad line stay
    // in the request.
    if (Error e = ReadSedKey(args[2], sed)) {
      return Refuse(cmd, zmoutput::SyntaxError("%s: %s", e.message(), args[2]));
    }
    return Error();
  }
  if (std::string m = common::ExactArgs(args, 2); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  if (!common::IsValidGUID(args[1])) return Refuse(cmd, zmoutput::GeneralError("Invalid GUID: %s", args[1]));
  std::string key;
  // A nonzero result from the prompt means no key was read.
  if (zmoutput::ReadSecretLine("Enter Key: ", &key)) return Refuse(cmd, zmoutput::SyntaxError("Failed to read key"));
  (*(*sed->mutable_key_map())[args[1]].mutable_range_key())[0] = key;
  return Error();
}

Error ConfigRun(ConfigCells& c, cli::Command& cmd) {
  Error e = zmapi::Call(&zmapi::Client::ConfigEdit, c.req);
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// The help text ends with the file format, one GUID, KEY pair per line.
std::unique_ptr<cli::Command> NewEditConfigCmd() {
  auto c = cli::NewCommand(
      "config <config_name> <value>", {"conf"}, "Edit a global config", "Edit a global config",
      cli::Examples({{"Add single SED key for <NQN/WWID>", "zemractl edit config sed <NQN/WWID>"},
                     {"Import batched SED NQN/WWID,KEY from file", "zemractl edit config sed file <filename>"}}) +
          "\n    file content format:\n    <NQN1/WWID1>, <KEY1>\n    <NQN2/WWID2>, <KEY2>\n    ...\n"
          "    <NQNn/WWIDn>, <KEYn>");
  // Shared by both lambdas so that what pre_run stores reaches run; the lambdas keep the cells
  // alive as long as the command.
  auto cells = std::make_shared<ConfigCells>();
  c->pre_run = [cells](cli::Command& cmd, const cli::Args& a) { return ConfigPreRun(*cells, cmd, a); };
  c->run = [cells](cli::Command& cmd, const cli::Args&) { return ConfigRun(*cells, cmd); };
  return c;
}

}  // namespace

// Maps each attribute to its allowed values, for checks, completion and help text.
common::AttrTable DriveGroupAttrTable() {
  return {{"rebuild_speed", {"low", "normal", "high"}},
          {"locating", {"start", "stop"}},
          {"rescue_mode", {"on"}},
          {"marker", {"forced_online"}}};
}

// <DG_ID> is a placeholder that PdTable(true) replaces with the existing DG ids.
common::AttrTable PhysicalDriveAttrTable() {
  return {{"marker", {"offline", "online", "bad", "good"}},
          {"hotspare", {"none", "global", "<DG_ID>"}},
          {"locating", {"start", "stop"}}};
}

// Built once; the field names are the JSON keys.
const zmoutput::Record<EditPhysicalDriveResult>& EditPhysicalDriveResultRecord() {
  using R = EditPhysicalDriveResult;
  static const zmoutput::Record<R> r{zmoutput::Field("SuccessfulPdIds", "", &R::SuccessfulPdIds),
                                     zmoutput::Field("FailedPdIds", "", &R::FailedPdIds)};
  return r;
}

// Prints the successes first, then the failures with their status, one PD<id> line each, so the
// text is grouped by outcome rather than by id.
void PrintEditPhysicalDriveResult(const cli::Command& cmd, const EditPhysicalDriveResult& r) {
  for (uint32_t id : r.SuccessfulPdIds) zmoutput::PrintCommandResult(cmd, Error(), "PD%d", id);
  for (const auto& f : r.FailedPdIds) {
    zmoutput::PrintCommandResult(cmd, Error::Status(f.ErrorCode, f.ErrorMessage), "PD%d", f.Id);
  }
}

// Reads GUID, KEY lines into the config's key map. Lines are numbered from 1, blank ones included,
// and each must hold exactly one comma. Spaces are stripped from the GUID and trimmed around the
// key: " nqn.a , k1 " gives nqn.a and k1. A later line for the same GUID replaces the earlier one,
// and the first bad line stops the read with the lines before it already in config.
Error ReadSedKey(const std::string& file, ::zmapi::SedConfig* config) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error::Plain("open " + file + ": " + why);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error::Plain("read " + file + ": " + std::strerror(errno));
  std::string text = buf.str();
  // Removes the CR of each CRLF pair, so such lines split like LF lines and leave no CR in the
  // key.
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // A line of only spaces is skipped but still counted; a line holding tabs is not skipped.
    if (WithoutBlanks(line).empty()) continue;
    if (std::count(line.begin(), line.end(), ',') != 1) {
      return Error::Plain("Invalid format in file " + file + ", line " + std::to_string(number));
    }
    size_t comma = line.find(',');
    std::string id = WithoutBlanks(line.substr(0, comma));
    // Blanks around the key are layout; a blank inside it would change the
    // key if it were dropped, so such a key is refused.
    std::string key = TrimBlanks(line.substr(comma + 1));
    if (key.find(' ') != std::string::npos) {
      return Error::Plain("Invalid key in file " + file + ", line " + std::to_string(number) +
                          ": a key cannot hold blanks");
    }
    if (!common::IsValidGUID(id)) return Error::Plain("Invalid GUID: " + id);
    ::zmapi::SedKey k;
    (*k.mutable_range_key())[0] = key;
    (*config->mutable_key_map())[id] = k;
  }
  return Error();
}

// The first argument completes from the existing DG ids, with no file names. Later ones complete
// attributes and values from the table, given the words after the DG id.
std::unique_ptr<cli::Command> NewEditDriveGroupCmd() {
  auto c = cli::NewCommand("drive_group <DG_ID> <Attribute> <Value>", {"dg"}, "Edit drive group setting",
                           "Edit drive group setting",
                           cli::Examples({{"Adjust DG0 rebuild speed to high", "zemractl edit dg 0 rebuild_speed high"}}) +
                               "\n" + common::GenerateValidAttrStr(DriveGroupAttrTable()));
  auto cells = std::make_shared<DriveGroupCells>();
  c->pre_run = [cells](cli::Command& cmd, const cli::Args& a) { return DriveGroupPreRun(*cells, cmd, a); };
  c->run = [cells](cli::Command& cmd, const cli::Args&) { return DriveGroupRun(*cells, cmd); };
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    if (args.empty()) {
      return common::Completion{common::GetAllMatchedPrefix(zmapi::GetExistDGIDs(), to_complete),
                                common::kCompNoFileComp};
    }
    return common::CompleteValidAttr(DriveGroupAttrTable(), cli::Args(args.begin() + 1, args.end()), to_complete);
  };
  return c;
}

std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd() {
  // The help text uses PdTable(false), so building the command makes no DG lookup and shows the
  // <DG_ID> placeholder unless an earlier call has already replaced it.
  auto c = cli::NewCommand(
      "physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, "Edit physical drive setting",
      "Edit physical drive setting",
      cli::Examples({{"Manually mark PD0 state to offline", "zemractl edit pd 0 marker offline"},
                     {"Manually mark PD0 a bad drive", "zemractl edit pd 0 marker bad"},
                     {"Set PD0 as a global hostspare", "zemractl edit pd 0 hotspare global"},
                     {"Set PD0 as the hotspare for DG0, DG1 and DG2", "zemractl edit pd 0 hotspare 0-1 2"},
                     {"Start locating PD0", "zemractl edit pd 0 locating start"}}) +
          "\n" + common::GenerateValidAttrStr(PdTable(false)));
  auto cells = std::make_shared<PhysicalDriveCells>();
  c->pre_run = [cells](cli::Command& cmd, const cli::Args& a) { return PhysicalDrivePreRun(*cells, cmd, a); };
  c->run = [cells](cli::Command& cmd, const cli::Args&) { return PhysicalDriveRun(*cells, cmd); };
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    if (args.empty()) {
      return common::Completion{common::GetAllMatchedPrefix(zmapi::GetExistPDIDs(), to_complete),
                                common::kCompNoFileComp};
    }
    // Completion uses the replaced table, so hotspare offers the existing DG ids.
    return common::CompleteValidAttr(PdTable(true), cli::Args(args.begin() + 1, args.end()), to_complete);
  };
  return c;
}

// The parent edit command, alias e, holding the three subcommands.
std::unique_ptr<cli::Command> NewEditCmd() {
  auto c = cli::NewCommand(
      "edit", {"e"}, "Edit a ZEMRA component settings", "Edit a ZEMRA component setting.",
      cli::Examples({{"Adjust DG0 rebuild speed to high (value options: [low|normal|high])",
                      "zemractl edit dg 0 rebuild_speed high"},
                     {"Manually mark PD0 state to offline", "zemractl edit pd 0 marker offline"},
                     {"Manually mark PD0 a bad drive", "zemractl edit pd 0 marker bad"},
                     {"Set PD0 as a global hostspare", "zemractl edit pd 0 hotspare global"},
                     {"Set PD0 as the hotspare for DG0 and DG1", "zemractl edit pd 0 hotspare 0,1"},
                     {"Import SED keys (NQN/WWID,KEY lines) from a file", "zemractl edit config sed file keys.txt"}}));
  // zmutils::CommonCheck is set as this command's persistent pre-run hook.
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewEditDriveGroupCmd());
  c->AddCommand(NewEditPhysicalDriveCmd());
  c->AddCommand(NewEditConfigCmd());
  return c;
}

}  // namespace zemractl::edit
