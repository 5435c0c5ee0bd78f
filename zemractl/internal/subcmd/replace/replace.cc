/*
 * Builds the "replace" command and its "physical_drive" subcommand, which asks the service to swap
 * one physical drive for a new device. The subcommand's pre_run requires exactly two arguments. It
 * parses the old PD ID as a 32-bit integer, tests the new device identifier against
 * NewDevicePrefixes and stores both in an options object it shares with run. Run sends them in one
 * PhysicalDriveReplace request and prints the outcome; the parent's persistent_pre_run runs
 * CommonCheck before either.
 */
#include "zemractl/internal/subcmd/replace/replace.h"

#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"

namespace zemractl::replace {
namespace {

struct PhysicalDriveReplaceOptions {
  int32_t old_pd = 0;
  std::string new_dev;
};

// Prints the error as the command's result and hands it back, so each check in PreRun can refuse
// in one return statement.
Error Refuse(const cli::Command& cmd, Error e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

Error PreRun(PhysicalDriveReplaceOptions& c, cli::Command& cmd, const cli::Args& args) {
  if (std::string m = common::ExactArgs(args, 2); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  if (Error e = common::ParseInt32(args[0], &c.old_pd)) {
    return Refuse(cmd, zmoutput::SyntaxError("Specified incorrect PD ID format: %s", e.message()));
  }
  // The check gets the whole prefix list and the one identifier; a non-empty message is the
  // refusal text.
  if (std::string m = common::CheckValidPrefix(NewDevicePrefixes(), {args[1]}); !m.empty()) {
    return Refuse(cmd, zmoutput::SyntaxError("%s", m));
  }
  c.new_dev = args[1];
  return Error();
}

Error Run(PhysicalDriveReplaceOptions& c, cli::Command& cmd) {
  ::zmapi::PhysicalDriveReplaceRequest req;
  req.set_old_pd(c.old_pd);
  req.set_new_dev_id(c.new_dev);
  Error e = zmapi::Call(&zmapi::Client::PhysicalDriveReplace, req);
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

std::unique_ptr<cli::Command> NewReplacePhysicalDriveCmd() {
  auto c = cli::NewCommand("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", {"pd"},
                           "Replace a physical drive", "Replace a physical drive",
                           cli::Examples({{"Replace PD0 with /dev/nvme1", "zemractl replace physical_drive 0 /dev/nvme1"}}));
  // Both lambdas capture one options object, so the values PreRun stores are the ones Run sends;
  // run relies on pre_run having filled it.
  auto opts = std::make_shared<PhysicalDriveReplaceOptions>();
  c->pre_run = [opts](cli::Command& cmd, const cli::Args& a) { return PreRun(*opts, cmd, a); };
  c->run = [opts](cli::Command& cmd, const cli::Args&) { return Run(*opts, cmd); };
  return c;
}

}  // namespace

// Built once, on the first call, and returned by reference.
const std::vector<std::string>& NewDevicePrefixes() {
  static const std::vector<std::string> p = {"/dev/nvme", "/dev/sd", "zemra.blk:", "t10.",
                                             "naa.",      "nqn.",    "uuid.",      "eui."};
  return p;
}

std::unique_ptr<cli::Command> NewReplaceCmd() {
  auto c = cli::NewCommand("replace", {"rep"}, "Replace a RAID component", "Replace RAID component.",
                           cli::Examples({{"Replace a physical drive.",
                                           "zemractl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewReplacePhysicalDriveCmd());
  return c;
}

}  // namespace zemractl::replace
