/*
 * Builds the `create` command and its physical_drive, drive_group and virtual_drive subcommands,
 * each sending one create request to the service. Each subcommand keeps an options struct in a
 * shared_ptr captured by both its pre_run and run lambdas. pre_run checks the arguments and fills
 * the struct, and run reads it to build the request, so run depends on pre_run having succeeded
 * first. A failed check goes through Refuse, so it is printed like any command result. run passes
 * the reply to OutputCommandResult as a JSON record plus a text printer. The PD and DG requests
 * show progress dots while the call runs.
 */
#include "zemractl/internal/subcmd/create/create.h"

#include <glob.h>

#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/progress.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"
#include "zemractl/pkg/common/bytesize.h"
#include "zemractl/pkg/common/paths.h"
#include "zemractl/pkg/common/sysroot.h"
#include "zemractl/pkg/common/settings.h"
#include "zemraserver/raid/level_table.h"

namespace zemractl::create {
namespace {

// An example NQN used only in help examples.
constexpr const char* kExampleNQN = "nqn.2014-08.org.nvmexpress:uuid:8a2d6e9c-4f1b-4c3e-9d7a-2b5e8f1c6a30";
// Start of a Windows NVMe disk path; it is one of the accepted device prefixes and also begins the
// help example path.
constexpr const char* kWinDiskPrefix = R"(\\?\scsi#disk&ven_nvme)";
// The one prefix passed to ExpandRangeArg, so only /dev/nvme arguments are given numeric ranges.
constexpr const char* kRangedPrefix = "/dev/nvme";
// Upper bound of the /dev/nvme index range, 0..127.
constexpr uint32_t kMaxDeviceId = 127;
// Upper bound of the PD ids a drive group takes, 0..31.
constexpr uint32_t kMaxPdId = 31;
// Smallest value --size accepts.
constexpr uint64_t kMinRestrictedSize = 104857600;  // 100 MiB
// Status code returned when a virtual drive of size zero is requested.
constexpr uint32_t kCodeZeroSize = 14;

// compare on a prefix longer than s does not return 0, so the result is false rather than an
// out-of-range read.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// A failed pre-run check: reported like every result, then returned.
Error Refuse(const cli::Command& cmd, Error e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// Dots while a long request runs; none with --quiet, and none with the JSON
// format, whose standard output is the JSON record alone.
bool DotsQuiet(const cli::Flag& quiet) {
  // Only the "json" format setting suppresses the dots; any other format keeps them.
  return quiet.bool_value() || common::GetSetting(common::kFormatKey) == "json";
}

// The characters glob() treats as pattern syntax or escapes.
bool HasPatternCharacters(const std::string& s) { return s.find_first_of("*?[]\\") != std::string::npos; }

// The paths a file-name pattern matches, looked up below the system root.
size_t CountMatches(const std::string& pattern) {
  // The root is escaped character by character so glob reads it literally. The pattern that
  // follows is left unescaped, so its own wildcards still apply.
  std::string root = common::SystemRoot();
  std::string escaped;
  for (char c : root) {
    if (std::string("*?[]\\").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  glob_t g{};
  // E.g. root "/sysroot" and pattern "/dev/nvme0n1" gives "/sysroot/dev/nvme0n1". Flags 0 means no
  // GLOB_NOCHECK, so a miss returns a nonzero code.
  int rc = glob((escaped + pattern).c_str(), 0, nullptr, &g);
  // Any nonzero glob result, including no match, counts as zero matches.
  size_t n = rc == 0 ? g.gl_pathc : 0;
  globfree(&g);
  return n;
}

// Completion from candidates not yet used. The directive depends on how many candidates remain
// before prefix filtering: one or none gives kCompNoSpace, two or more give kCompNoFileComp.
common::Completion Directive(std::vector<std::string> remaining, const std::string& to_complete) {
  common::Completion c;
  c.directive = remaining.size() <= 1 ? common::kCompNoSpace : common::kCompNoFileComp;
  c.candidates = common::GetAllMatchedPrefix(remaining, to_complete);
  return c;
}

// ---- physical_drive ----

struct PhysicalDriveCreateOptions {
  // Flag pointers point into the command that owns the flags; they are set in
  // NewCreatePhysicalDriveCmd.
  cli::Flag* dblfwd = nullptr;
  cli::Flag* quiet = nullptr;
  cli::Flag* size = nullptr;
  // Filled by pre-run; the devices and pd_ids vectors always have the same length.
  std::vector<std::string> devices;
  std::vector<int32_t> pd_ids;
  // 0 means no --size was given.
  uint64_t restricted_size = 0;
};

// Requires at least one argument, each starting with a known device prefix. It then checks the
// optional size and expands the arguments into the device list.
Error PhysicalDrivePreRun(PhysicalDriveCreateOptions& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  if (std::string m = common::CheckValidPrefix(DevicePrefixes(), args); !m.empty()) {
    return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  }
  // Reset before parsing so a size from an earlier parse on the same options cannot carry over.
  c.restricted_size = 0;
  if (!c.size->string_value().empty()) {
    uint64_t bytes = 0;
    // ParseByteSize returns a truthy Error on failure, so bad syntax and a size below 100 MiB give
    // the same message.
    if (common::ParseByteSize(c.size->string_value(), &bytes) || bytes < kMinRestrictedSize) {
      return Refuse(cmd, zmoutput::SyntaxError("Size is not valid"));
    }
    c.restricted_size = bytes;
  }
  c.devices.clear();
  // Expansion errors already carry their own status, so they are passed on unchanged.
  if (Error e = ExpandDeviceArgs(args, &c.devices)) return Refuse(cmd, e);
  c.pd_ids.assign(c.devices.size(), -1);  // the service picks the lowest free id
  return Error();
}

// Sends every device in one request, then reports the result for each device.
Error PhysicalDriveRun(PhysicalDriveCreateOptions& c, cli::Command& cmd) {
  ::zmapi::PhysicalDriveCreateRequest req;
  for (const auto& d : c.devices) req.add_nvme_devs(d);
  req.set_door_bell_forward(c.dblfwd->bool_value());
  // Always a new create, never a replace.
  req.set_replace(false);
  for (int32_t id : c.pd_ids) req.add_pd_ids(id);
  req.set_restricted_size(c.restricted_size);
  ::zmapi::PhysicalDriveCreateReply reply;
  Error e;
  {
    // The dots object lives only for this block, so it is destroyed before any result is printed.
    zmoutput::ProgressDots dots(DotsQuiet(*c.quiet));
    e = zmapi::Call(&zmapi::Client::PhysicalDriveCreate, req, &reply);
  }
  // The call failed as a whole: no results for individual devices exist, so only the error is
  // printed.
  if (e) {
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  }
  std::vector<PhysicalDriveCreateResult> results;
  bool failed = false;
  // One result per reply entry. A nonzero code on any entry makes the command a partial failure,
  // but every entry is still listed.
  for (const auto& pd : reply.pds()) {
    results.push_back({pd.reqname(), pd.guid(), pd.code(), pd.error_message(), pd.pd_id()});
    failed = failed || pd.code() != 0;
  }
  Error status = failed ? zmoutput::CommandPartialError("Failed to create some PD(s)") : Error();
  // Both the JSON list and the text printer use the same results vector; the lambda holds
  // references that are valid only during this call.
  zmoutput::OutputCommandResult(cmd, status, PhysicalDriveCreateResultRecord().JsonList(results),
                                [&cmd, &results] { PrintPhysicalDriveCreateResult(cmd, results); });
  return status;
}

// ---- drive_group ----

struct DriveGroupCreateOptions {
  cli::Flag* background = nullptr;
  cli::Flag* force_clean = nullptr;
  cli::Flag* foreground = nullptr;
  cli::Flag* quiet = nullptr;
  ::zmapi::DriveGroupMode mode = ::zmapi::DGM_UNKNOWN;
  std::vector<uint32_t> pd_ids;
  std::string name, description;  // nothing sets them
};

// Requires a mode plus at least one PD id, at most one init flag, and PD ids within 0..31.
Error DriveGroupPreRun(DriveGroupCreateOptions& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::MinArgs(args, 2); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  if (!ParseDriveGroupMode(args[0], &c.mode)) {
    return Refuse(cmd, zmoutput::SyntaxError("Unsupported DG mode %s", args[0]));
  }
  // Each true flag adds 1, e.g. `-b -z` gives 2 and is refused.
  int flags = c.background->bool_value() + c.foreground->bool_value() + c.force_clean->bool_value();
  if (flags >= 2) {
    return Refuse(cmd, zmoutput::SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  }
  c.pd_ids.clear();
  // The arguments after the mode are expanded as ranges, e.g. "0-2 5" becomes 0,1,2,5.
  if (Error e = common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, kMaxPdId, &c.pd_ids)) {
    return Refuse(cmd, zmoutput::SyntaxError("Specified PD ID incorrect: %s", e.message()));
  }
  return Error();
}

// Builds the request from the parsed options and sends it, then outputs the new DG id.
Error DriveGroupRun(DriveGroupCreateOptions& c, cli::Command& cmd) {
  ::zmapi::DriveGroupCreateRequest req;
  for (uint32_t id : c.pd_ids) req.add_pd_ids(id);
  req.set_mode(c.mode);
  ::zmapi::DriveGroupInitType init = ::zmapi::DGIT_DEFAULT;
  if (c.background->bool_value()) {
    init = ::zmapi::DGIT_BACKGROUND;
  } else if (c.foreground->bool_value()) {
    init = ::zmapi::DGIT_FOREGROUND;
  } else if (c.force_clean->bool_value()) {
    init = ::zmapi::DGIT_FORCE_CLEAN;
  }
  req.set_init_type(init);
  req.set_name(c.name);
  req.set_description(c.description);
  // The PD list holds numeric ids, not NQNs.
  req.set_is_nqn(false);
  ::zmapi::DriveGroupCreateReply reply;
  Error e;
  {
    zmoutput::ProgressDots dots(DotsQuiet(*c.quiet));
    e = zmapi::Call(&zmapi::Client::DriveGroupCreate, req, &reply);
  }
  if (e) {
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  }
  // The DG id from the reply is cast to the unsigned type of the result field.
  DriveGroupCreateResult r{static_cast<uint32_t>(reply.dg_id())};
  zmoutput::OutputCommandResult(cmd, Error(), DriveGroupCreateResultRecord().ToJson(r),
                                [&cmd, &r] { PrintDriveGroupCreateResult(cmd, r); });
  return Error();
}

// ---- virtual_drive ----

struct VirtualDriveCreateOptions {
  cli::Flag* force_clean = nullptr;
  // Parsed from the first argument as int32; no range check is made here.
  int32_t dg_id = 0;
  uint64_t size = 0;
  // True when no size argument was given; size is then sent as 0.
  bool all_size = false;
};

// Parses a DG id and an optional size, and refuses a size that parses to zero.
Error VirtualDrivePreRun(VirtualDriveCreateOptions& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  if (Error e = common::ParseInt32(args[0], &c.dg_id)) {
    return Refuse(cmd, zmoutput::SyntaxError("Specified DG ID incorrect format: %s", e.message()));
  }
  c.size = 0;
  // With one argument the whole free space is asked for, e.g. `virtual_drive 0`.
  c.all_size = args.size() == 1;
  if (!c.all_size) {
    // The second argument is a byte size such as "500GB".
    if (Error e = common::ParseByteSize(args[1], &c.size)) {
      return Refuse(cmd, zmoutput::SyntaxError("Specified VD size in incorrect format: %s", e.message()));
    }
    if (c.size == 0) return Refuse(cmd, Error::Status(kCodeZeroSize, "Can not create zero size VD"));
  }
  return Error();
}

// Sends the request without progress dots; this subcommand has no --quiet flag.
Error VirtualDriveRun(VirtualDriveCreateOptions& c, cli::Command& cmd) {
  ::zmapi::VirtualDriveCreateRequest req;
  req.set_dg_id(c.dg_id);
  req.set_size(c.size);
  req.set_all_size(c.all_size);
  req.set_force_clean(c.force_clean->bool_value());
  ::zmapi::VirtualDriveCreateReply reply;
  if (Error e = zmapi::Call(&zmapi::Client::VirtualDriveCreate, req, &reply)) {
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  }
  // The DG id comes from the options and the VD id from the reply.
  VirtualDriveCreateResult r{static_cast<uint32_t>(c.dg_id), static_cast<uint32_t>(reply.vd_id())};
  zmoutput::OutputCommandResult(cmd, Error(), VirtualDriveCreateResultRecord().ToJson(r),
                                [&cmd, &r] { PrintVirtualDriveCreateResult(cmd, r); });
  return Error();
}

}  // namespace

// Function-local static: built on the first call, and the same object is returned after that.
const zmoutput::Record<PhysicalDriveCreateResult>& PhysicalDriveCreateResultRecord() {
  using R = PhysicalDriveCreateResult;
  static const zmoutput::Record<R> r{zmoutput::Field("RequestedDevice", "", &R::RequestedDevice),
                                     zmoutput::Field("", "", &R::Guid),
                                     zmoutput::Field("ErrorCode", "", &R::ErrorCode),
                                     zmoutput::Field("ErrorMessage", "", &R::ErrorMessage),
                                     zmoutput::Field("PdId", "", &R::PdId)};
  return r;
}

const zmoutput::Record<DriveGroupCreateResult>& DriveGroupCreateResultRecord() {
  static const zmoutput::Record<DriveGroupCreateResult> r{
      zmoutput::Field("DgId", "", &DriveGroupCreateResult::DgId)};
  return r;
}

const zmoutput::Record<VirtualDriveCreateResult>& VirtualDriveCreateResultRecord() {
  static const zmoutput::Record<VirtualDriveCreateResult> r{
      zmoutput::Field("DgId", "", &VirtualDriveCreateResult::DgId),
      zmoutput::Field("VdId", "", &VirtualDriveCreateResult::VdId)};
  return r;
}

// Prints one line per result, failures included, in the order of the reply.
void PrintPhysicalDriveCreateResult(const cli::Command& cmd, const std::vector<PhysicalDriveCreateResult>& results) {
  for (const auto& r : results) {
    if (r.ErrorCode != 0) {
      // A failed entry is printed as an error status, its code and message labelled with the
      // requested device.
      zmoutput::PrintCommandResult(cmd, Error::Status(static_cast<uint32_t>(r.ErrorCode), r.ErrorMessage),
                                   r.RequestedDevice);
      continue;
    }
    // E.g. device "/dev/nvme0n1" with GUID "g1" prints "PD0 (/dev/nvme0n1: g1)"; when the GUID
    // equals the request, it is shown once.
    std::string name = r.Guid == r.RequestedDevice ? r.Guid : r.RequestedDevice + ": " + r.Guid;
    zmoutput::PrintCommandResult(cmd, Error(), "PD%d (%s)", r.PdId, name);
  }
}

void PrintDriveGroupCreateResult(const cli::Command& cmd, const DriveGroupCreateResult& r) {
  zmoutput::PrintCommandResult(cmd, Error(), "DG%d", r.DgId);
}

void PrintVirtualDriveCreateResult(const cli::Command& cmd, const VirtualDriveCreateResult& r) {
  // E.g. DG 0 with VD 2 prints "DG0/VD2".
  zmoutput::PrintCommandResult(cmd, Error(), "DG%d/VD%d", r.DgId, r.VdId);
}

// Built once from zemra::kLevelTable. Each table mode number is cast straight to the API enum, so
// the two numberings must agree.
const std::vector<std::pair<std::string, ::zmapi::DriveGroupMode>>& DriveGroupModes() {
  static const std::vector<std::pair<std::string, ::zmapi::DriveGroupMode>> modes = [] {
    std::vector<std::pair<std::string, ::zmapi::DriveGroupMode>> m;
    for (const zemra::LevelFacts& f : zemra::kLevelTable)
      m.emplace_back(f.name, static_cast<::zmapi::DriveGroupMode>(f.mode));
    return m;
  }();
  return modes;
}

// Accepts the table name exactly, or the same name fully lowercased; mixed case such as "Raid5" is
// refused. *mode is written only on success.
bool ParseDriveGroupMode(const std::string& text, ::zmapi::DriveGroupMode* mode) {
  for (const auto& [name, m] : DriveGroupModes()) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (text == name || text == lower) {
      *mode = m;
      return true;
    }
  }
  return false;
}

const std::vector<std::string>& DevicePrefixes() {
  static const std::vector<std::string> p = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.", kWinDiskPrefix};
  return p;
}

// Each argument is expanded with ExpandRangeArg, with /dev/nvme as the ranged prefix and indices
// 0..127. The first error stops the whole expansion.
Error ExpandDeviceArgs(const std::vector<std::string>& args, std::vector<std::string>* devices) {
  for (const auto& a : args) {
    std::vector<std::string> ids;
    if (Error e = common::ExpandRangeArg({kRangedPrefix}, a, 0, kMaxDeviceId, &ids)) {
      return zmoutput::SyntaxError("%s", e.message());
    }
    for (const auto& id : ids) {
      // Only local device paths are checked on disk; nqn., uuid. and Windows identifiers pass as
      // given.
      if (StartsWith(id, "/dev/nvme") || StartsWith(id, "/dev/sd")) {
        // Exactly one match is needed: no match means the device is missing, and more than one
        // means the argument matched several paths.
        if (CountMatches(id) != 1) return zmoutput::GeneralError("Device does not exist: %s", id);
        // The service takes a device path, never a pattern.
        if (HasPatternCharacters(id)) {
          return zmoutput::SyntaxError("Device path holds pattern characters: %s", id);
        }
      }
      devices->push_back(id);
    }
  }
  return Error();
}

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd() {
  // A full example path for the help text only.
  std::string devpath = std::string(kWinDiskPrefix) +
                        "&prod_product#1&12345678&1&123456#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  auto c = cli::NewCommand("physical_drive <nqn or devpath>...", {"pd"}, "Create a physical drive",
                           "Create a physical drive.",
                           cli::Examples({{"Create a PD by nqn", std::string("zemractl create physical_drive ") + kExampleNQN},
                                          {"Create a PD by device path", "zemractl create physical_drive " + devpath},
                                          {"Create two PDs by nqn and device path",
                                           std::string("zemractl create physical_drive ") + kExampleNQN + " " + devpath}}));
  // Shared by both lambdas, so the struct pre-run fills is the one run reads, and it lives as long
  // as the command.
  auto opts = std::make_shared<PhysicalDriveCreateOptions>();
  // Pointers to flags the command owns; valid for the command's lifetime.
  opts->dblfwd = &c->AddBoolFlag("dblfwd", "f", false, "Door Bell Forwarding");
  opts->quiet = &c->AddBoolFlag("quiet", "q", false, "Disable printing of dots");
  opts->size = &c->AddStringFlag("size", "s", "", "specify restricted size for pd");
  // The size flag works but is left out of the help output.
  opts->size->set_hidden(true);
  c->pre_run = [opts](cli::Command& cmd, const cli::Args& a) { return PhysicalDrivePreRun(*opts, cmd, a); };
  c->run = [opts](cli::Command& cmd, const cli::Args&) { return PhysicalDriveRun(*opts, cmd); };
  // Offers available NVMe devices that were not already typed.
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    return Directive(common::RemoveExistArgs(zmapi::GetAvailableNVMes(), args), to_complete);
  };
  return c;
}

std::unique_ptr<cli::Command> NewCreateDriveGroupCmd() {
  auto c = cli::NewCommand(
      "drive_group <Mode> <PD_ID>...", {"dg"}, "Create a drive group", "Create a drive group.",
      "  # Create a RAID10 DG with PD0 and PD1\n    zemractl create drive_group RAID10 0 1\n\n"
      "  # Create a RAID5 DG with PD0, 1, 2 and 5\n    zemractl create drive_group RAID5 0 1 2 5\n"
      "    or\n    zemractl create drive_group RAID5 0-2 5\n\n"
      "Mode:\n  RAID0, RAID1, RAID10, RAID5, RAID6");
  auto opts = std::make_shared<DriveGroupCreateOptions>();
  opts->background = &c->AddBoolFlag("background-init", "b", false, "Background initialization");
  opts->force_clean = &c->AddBoolFlag("force-clean", "f", false, "Ignore initialization(Danger)");
  opts->foreground = &c->AddBoolFlag("foreground-init", "z", false, "Foreground initialization(Write Zeros)");
  opts->quiet = &c->AddBoolFlag("quiet", "q", false, "Disable printing of dots");
  c->pre_run = [opts](cli::Command& cmd, const cli::Args& a) { return DriveGroupPreRun(*opts, cmd, a); };
  c->run = [opts](cli::Command& cmd, const cli::Args&) { return DriveGroupRun(*opts, cmd); };
  // The first argument completes mode names. Later arguments complete existing PD ids, leaving out
  // those given after the mode.
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    if (args.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, mode] : DriveGroupModes()) names.push_back(name);
      return common::Completion{common::GetAllMatchedPrefix(names, to_complete), common::kCompNoFileComp};
    }
    return Directive(common::RemoveExistArgs(zmapi::GetExistPDIDs(), cli::Args(args.begin() + 1, args.end())),
                     to_complete);
  };
  return c;
}

std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd() {
  auto c = cli::NewCommand("virtual_drive <DG_ID> [size]", {"vd"}, "Create a virtual drive",
                           "Create a virtual drive.",
                           cli::Examples({{"Create a VD with all DG0's free size", "zemractl create virtual_drive 0"},
                                          {"Create a 500GB VD on DG0", "zemractl create virtual_drive 0 500GB"}}));
  auto opts = std::make_shared<VirtualDriveCreateOptions>();
  opts->force_clean = &c->AddBoolFlag("force-clean", "f", false, "Ignore initialization");
  // The DG id plus an optional size; a third argument is refused.
  c->max_args = 2;
  c->pre_run = [opts](cli::Command& cmd, const cli::Args& a) { return VirtualDrivePreRun(*opts, cmd, a); };
  c->run = [opts](cli::Command& cmd, const cli::Args&) { return VirtualDriveRun(*opts, cmd); };
  c->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& to_complete) {
    if (args.empty()) {
      return common::Completion{common::GetAllMatchedPrefix(zmapi::GetExistDGIDs(), to_complete),
                                common::kCompNoFileComp};
    }
    // After the DG id, a single empty candidate is offered and file completion is turned off.
    return common::Completion{{""}, common::kCompNoFileComp};
  };
  return c;
}

// Parent command. CommonCheck is set as its persistent pre-run, and the three subcommands are
// attached in the order they appear in help.
std::unique_ptr<cli::Command> NewCreateCmd() {
  auto c = cli::NewCommand(
      "create", {"c", "cre", "crt"}, "Create a RAID component", "Create a RAID component.",
      cli::Examples({{std::string("Create a physical drive from ") + kExampleNQN,
                      std::string("zemractl create physical_drive ") + kExampleNQN},
                     {"Create a RAID0 drive group of PD0 and PD1.", "zemractl create drive_group RAID0 0 1"},
                     {"Create a 10GB virtual drive from DG0.", "zemractl create virtual_drive 0 10G"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewCreatePhysicalDriveCmd());
  c->AddCommand(NewCreateDriveGroupCmd());
  c->AddCommand(NewCreateVirtualDriveCmd());
  return c;
}

}  // namespace zemractl::create
