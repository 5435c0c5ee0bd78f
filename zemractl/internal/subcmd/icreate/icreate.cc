/*
 * Builds the icreate command and its physical_drive, drive_group and virtual_drive subcommands,
 * which create storage objects by asking questions on the terminal. Each run goes through prompts
 * (choose from a list, choose several, type text, confirm), builds a create request from the
 * answers, sends it with zmapi::Call and prints the outcome. Answered turns input that ends before
 * an answer into a cancel with its own status. The Select and Ask helpers fetch their options from
 * the service, fill an out parameter, and return the step's error unprinted unless their code
 * writes it.
 */
#include "zemractl/internal/subcmd/icreate/icreate.h"

#include <fmt/printf.h>

#include "zemractl/internal/subcmd/create/create.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/prompt.h"
#include "zemractl/internal/zmoutput/size.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/bytesize.h"

namespace zemractl::icreate {
namespace {

// Passed to each MultiSelect call as its page size.
constexpr int kPageSize = 12;
constexpr const char kCanceled[] = "operation canceled";

// Drops only trailing spaces, so "ABC  " becomes "ABC"; a trailing tab stays.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Strips spaces, tabs, CR and LF from both ends. For example, " 1G\r\n" gives "1G", and an
// all-blank string gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A prompt whose input ended before an answer: nothing was chosen, so the
// command is cancelled (code 1), not refused as a mistyped command line.
Error Answered(Error e) {
  // Only a plain error whose message is exactly "EOF" is converted. Errors that carry a status,
  // and plain errors with any other text, are returned unchanged.
  if (!e.has_status() && e.message() == "EOF") {
    return Error::Status(zmoutput::kCodeCancelled, std::string(kCanceled) + " (end of input)");
  }
  return e;
}

// The answer to a yes/no question; a failed question counts as no after its
// error text is shown.
bool ConfirmedOrNo(const std::string& message) {
  bool yes = false;
  if (Error e = Answered(zmoutput::Confirm(message, false, &yes))) {
    zmoutput::Out() << e.message() << "\n" << std::flush;
    return false;
  }
  return yes;
}

// ---- physical_drive ----

Error RunPhysicalDrive(cli::Command& cmd, const cli::Flag& dblfwd, const cli::Flag& numa_node) {
  std::vector<std::string> nqns;
  // Errors from listing or choosing are printed as the command result. A run that chooses nothing
  // counts as a cancel, not a failure.
  if (Error e = SelectNVMeDrives(numa_node.int_value(), &nqns)) return zmoutput::PrintCommandResult(cmd, e);
  if (nqns.empty()) return zmoutput::PrintOperationCanceled(cmd, kCanceled);
  bool yes = false;
  if (Error e = Answered(zmoutput::Confirm("Create new physical drive now?", false, &yes))) {
    return zmoutput::PrintCommandResult(cmd, e);
  }
  if (!yes) return zmoutput::PrintOperationCanceled(cmd, kCanceled);
  ::zmapi::PhysicalDriveCreateRequest req;
  // Each chosen NQN is paired with -1 at the same index of pd_ids, so the two repeated fields stay
  // the same length.
  for (const auto& n : nqns) {
    req.add_nvme_devs(n);
    req.add_pd_ids(-1);
  }
  req.set_door_bell_forward(dblfwd.bool_value());
  req.set_replace(false);
  ::zmapi::PhysicalDriveCreateReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::PhysicalDriveCreate, req, &reply)) {
    return zmoutput::PrintCommandResult(cmd, e);
  }
  // Every drive in the reply is printed, whether it succeeded or failed. If any drive has a
  // nonzero code, a partial error follows once all drives are printed.
  bool failed = false;
  for (const auto& pd : reply.pds()) {
    if (pd.code() != 0) {
      failed = true;
      // The drive's nonzero code becomes the status code, and its GUID is named in the line.
      zmoutput::PrintCommandResult(cmd, Error::Status(static_cast<uint32_t>(pd.code()), pd.error_message()),
                                   pd.guid());
    } else {
      zmoutput::PrintCommandResult(cmd, Error(), "PD%d (%s)", pd.pd_id(), pd.guid());
    }
  }
  if (failed) return zmoutput::PrintCommandResult(cmd, zmoutput::CommandPartialError("Failed to create some PDs"));
  return Error();
}

// ---- drive_group ----

Error RunDriveGroup(cli::Command& cmd) {
  std::string mode_name;
  // The order is mode, then drives, then confirmation. The first step that fails ends the run, and
  // its error is printed as the command result.
  if (Error e = SelectRAIDMode(&mode_name)) return zmoutput::PrintCommandResult(cmd, e);
  std::vector<uint32_t> ids;
  if (Error e = SelectPhysicalDrives(&ids)) return zmoutput::PrintCommandResult(cmd, e);
  if (!ConfirmedOrNo("Create new drive group now?")) return zmoutput::PrintOperationCanceled(cmd, kCanceled);
  ::zmapi::DriveGroupCreateRequest req;
  for (uint32_t id : ids) req.add_pd_ids(id);
  ::zmapi::DriveGroupMode mode = ::zmapi::DGM_UNKNOWN;
  // The parse result is not checked, so mode stays DGM_UNKNOWN unless ParseDriveGroupMode sets it.
  create::ParseDriveGroupMode(mode_name, &mode);
  req.set_mode(mode);
  req.set_init_type(::zmapi::DGIT_DEFAULT);
  req.set_is_nqn(false);
  ::zmapi::DriveGroupCreateReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::DriveGroupCreate, req, &reply)) {
    return zmoutput::PrintCommandResult(cmd, e);
  }
  return zmoutput::PrintCommandResult(cmd, Error(), "DG%d", reply.dg_id());
}

// ---- virtual_drive ----

Error RunVirtualDrive(cli::Command& cmd) {
  ::zmapi::DriveGroupAbstract dg;
  if (Error e = SelectDriveGroup(&dg)) {
    // An error with a status, such as a failed listing or a cancel, is printed as a command
    // result. A plain error is printed as a syntax error.
    if (e.has_status()) return zmoutput::PrintCommandResult(cmd, e);
    return zmoutput::PrintSyntaxError(cmd, "%s", e.message());
  }
  uint64_t size = 0;
  // The default size is the group's free blocks at 4096 bytes each. For example, 1000 free blocks
  // offers 4,096,000 bytes.
  if (Error e = AskVirtualDriveSize(dg.free_block_num() * 4096, &size)) {
    return zmoutput::PrintCommandResult(cmd, e, "in DG%d", dg.dg_id());
  }
  if (!ConfirmedOrNo("Create new virtual drive now?")) return zmoutput::PrintOperationCanceled(cmd, kCanceled);
  ::zmapi::VirtualDriveCreateRequest req;
  req.set_dg_id(dg.dg_id());
  req.set_size(size);  // the default answer too is sent as this explicit size
  req.set_all_size(false);
  req.set_force_clean(false);
  ::zmapi::VirtualDriveCreateReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::VirtualDriveCreate, req, &reply)) {
    return zmoutput::PrintCommandResult(cmd, e, "in DG%d", dg.dg_id());
  }
  return zmoutput::PrintCommandResult(cmd, Error(), "VD%d in DG%d", reply.vd_id(), dg.dg_id());
}

}  // namespace

// Lists the NVMe drives, leaves out bound drives and drives on other NUMA nodes, and lets the user
// pick several. options and names grow together, so a chosen index maps back to its NQN. If no
// drive is left, a cancel status is returned before any prompt is shown.
Error SelectNVMeDrives(int32_t numa_node, std::vector<std::string>* nqns) {
  ::zmapi::NVMeDriveListReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::NVMeDriveList, ::zmapi::NVMeDriveListRequest(), &reply)) return e;
  std::vector<std::string> options, names;
  for (const auto& d : reply.nvme_drives()) {
    // With numa_node 1, a drive on node 0 is skipped; with -1, the node is not checked.
    if (d.binded() || (numa_node != -1 && d.numa_node() != numa_node)) continue;
    options.push_back(fmt::sprintf("NUMA:%s, Device Path:%s, NQN/WWID:%s, Model:%s, Capacity:%s",
                                   zmutils::NumaNodeStr(d.numa_node()), d.dev_path(), d.nqn(), TrimRight(d.model()),
                                   zmoutput::IECSizeText(d.capacity())));
    names.push_back(d.nqn());
  }
  if (options.empty()) return Error::Status(zmoutput::kCodeCancelled, "No available NVMe drives");
  std::vector<zmoutput::ChosenOption> chosen;
  if (Error e = Answered(zmoutput::MultiSelect("Choose one or more NVMe devices:", options, kPageSize, &chosen))) {
    return e;
  }
  nqns->clear();
  // c.index points into names because it was built in step with options.
  for (const auto& c : chosen) nqns->push_back(names[static_cast<size_t>(c.index)]);
  return Error();
}

Error SelectRAIDMode(std::string* mode) {
  std::vector<std::string> names;
  // The modes are offered in the order DriveGroupModes iterates. Since the option text is the mode
  // name itself, chosen.text is the name.
  for (const auto& [name, m] : create::DriveGroupModes()) names.push_back(name);
  zmoutput::ChosenOption chosen;
  if (Error e = Answered(zmoutput::Select("Drive group RAID mode:", names, 0, &chosen))) {
    if (!e.has_status()) zmoutput::Err() << e.message() << "\n" << std::flush;  // a cancel says it once
    return e;
  }
  *mode = chosen.text;
  return Error();
}

Error SelectPhysicalDrives(std::vector<uint32_t>* ids) {
  ::zmapi::PhysicalDriveListRequest req;
  // These fields make up the listing request. The order of the reply is what later maps a choice
  // back to a drive.
  req.set_dg_id(-1);
  req.set_all(false);
  req.set_free(true);
  ::zmapi::PhysicalDriveListReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::PhysicalDriveList, req, &reply)) {
    // The failure is written to the error stream before it is returned, and the caller prints the
    // returned error again as the command result.
    zmoutput::Err() << "List physical drive failed: " << e.message() << "\n" << std::flush;
    return e;
  }
  std::vector<std::string> options;
  for (const auto& pd : reply.physical_drives()) {
    options.push_back(fmt::sprintf("PD ID:%d, NQN/WWID:%s, Model:%s, Capacity:%s", pd.pd_id(), pd.guid(),
                                   TrimRight(pd.model()), zmoutput::SISizeText(pd.sector_num() * 512)));
  }
  std::vector<zmoutput::ChosenOption> chosen;
  if (Error e = Answered(zmoutput::MultiSelect("Choose one or more physical drives:", options, kPageSize, &chosen))) {
    if (!e.has_status()) zmoutput::Out() << e.message() << "\n" << std::flush;  // a cancel says it once
    return e;
  }
  ids->clear();
  // c.index indexes the reply's drive list directly, since options were built from it one per
  // drive in the same order.
  for (const auto& c : chosen) ids->push_back(reply.physical_drives(c.index).pd_id());
  return Error();
}

Error SelectDriveGroup(::zmapi::DriveGroupAbstract* dg) {
  ::zmapi::DriveGroupListRequest req;
  req.set_all(true);
  ::zmapi::DriveGroupListReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::DriveGroupList, req, &reply)) {
    zmoutput::Err() << "List drive group failed: " << e.message() << "\n" << std::flush;
    return e;
  }
  std::vector<std::string> options;
  for (const auto& g : reply.drive_groups()) {
    // Block counts are turned into bytes at 4096 bytes per block, the same factor RunVirtualDrive
    // uses for the default size.
    options.push_back(fmt::sprintf("DG ID: %d, Mode: %s, VD Num: %d, Capacity: %s, Free: %s, Used: %s", g.dg_id(),
                                   ::zmapi::DriveGroupMode_Name(g.mode()), g.vd_num(),
                                   zmoutput::SISizeText(g.block_num() * 4096),
                                   zmoutput::SISizeText(g.free_block_num() * 4096),
                                   zmoutput::SISizeText(g.used_block_num() * 4096)));
  }
  zmoutput::ChosenOption chosen;
  if (Error e = Answered(zmoutput::Select("Select drive group:", options, 0, &chosen))) {
    if (!e.has_status()) zmoutput::Err() << e.message() << "\n" << std::flush;  // a cancel says it once
    return e;
  }
  // The record of the choice ends its line: the next prompt starts a new one.
  zmoutput::Err() << "{" << chosen.text << " " << chosen.index << "}\n" << std::flush;
  *dg = reply.drive_groups(chosen.index);
  return Error();
}

// Reads a size from the user. A blank answer takes free_bytes; otherwise the text is parsed as a
// byte size, and zero is refused with a plain error.
Error AskVirtualDriveSize(uint64_t free_bytes, uint64_t* size) {
  std::string answer;
  // The default in the units a size is typed in, with its exact byte count.
  const std::string prompt =
      fmt::sprintf("Virtual drive size (default: %s = %d bytes):", zmoutput::SISizeText(free_bytes), free_bytes);
  if (Error e = Answered(zmoutput::Input(prompt, &answer))) return e;
  // Trim is used only to test for an empty answer, and the untrimmed answer goes to ParseByteSize.
  if (Trim(answer).empty()) {
    *size = free_bytes;
    return Error();
  }
  uint64_t bytes = 0;
  if (Error e = common::ParseByteSize(answer, &bytes)) return e;
  if (bytes == 0) return Error::Plain("VD size MUST greater than 0");
  *size = bytes;
  return Error();
}

std::unique_ptr<cli::Command> NewICreatePhysicalDriveCmd() {
  auto pd = cli::NewCommand("physical_drive", {"pd"}, "Create physical drives with interactive mode",
                            "Create physical drives with interactive mode");
  cli::Flag& dblfwd = pd->AddBoolFlag("dblfwd", "f", false, "Door Bell Forwarding");
  cli::Flag& numa = pd->AddInt32Flag("numa-node", "n", -1, "Filter available NVMe drives by NUMA node");
  // The lambda holds references to the Flag objects returned by Add*Flag, so at run time it reads
  // the values parsed from the command line.
  pd->run = [&dblfwd, &numa](cli::Command& cmd, const cli::Args&) { return RunPhysicalDrive(cmd, dblfwd, numa); };
  // Positional arguments are refused; all input comes from prompts and flags.
  pd->max_args = 0;
  return pd;
}

std::unique_ptr<cli::Command> NewICreateCmd() {
  auto c = cli::NewCommand("icreate", {"ic", "icre", "icrt"}, "Create a RAID component in interactive mode",
                           "Create a RAID component in interactive mode.",
                           cli::Examples({{"Create physical drive", "zemractl icreate physical_drive"},
                                          {"Create a drive group.", "zemractl icreate drive_group"},
                                          {"Create a virtual drive.", "zemractl icreate virtual_drive"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewICreatePhysicalDriveCmd());
  auto dg = cli::NewCommand("drive_group", {"dg"}, "Create a drive group with interactive mode",
                            "Create a drive group with interactive mode");
  dg->run = [](cli::Command& cmd, const cli::Args&) { return RunDriveGroup(cmd); };
  dg->max_args = 0;
  c->AddCommand(std::move(dg));
  auto vd = cli::NewCommand("virtual_drive", {"vd"}, "Create a virtual drive with interactive mode",
                            "Create a virtual drive with interactive mode");
  vd->run = [](cli::Command& cmd, const cli::Args&) { return RunVirtualDrive(cmd); };
  vd->max_args = 0;
  c->AddCommand(std::move(vd));
  return c;
}

}  // namespace zemractl::icreate
