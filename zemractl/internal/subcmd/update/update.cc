/*
 * Builds `update mount_dependency`, which brings the systemd drop-ins that bind mount units to
 * zemra.service in line with /etc/fstab. Pre-run rejects any arguments and reads the depended
 * mount points into a result that it shares with run. Run updates the drop-ins, reloads systemd
 * and reports the added and removed mount points, as JSON or as lines.
 */
#include "zemractl/internal/subcmd/update/update.h"

#include "zemractl/internal/subcmd/update/mount_dependency.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/record.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/process.h"

namespace zemractl::update {
namespace {

// UpdateMountDependencyResult; an empty list is written as null.
const zmoutput::Record<MountDependencyResult>& ResultRecord() {
  // Built once. WriteErrors is not one of its fields, so write failures reach JSON output only
  // through the command's error.
  static const zmoutput::Record<MountDependencyResult> r{
      zmoutput::Field("DependedMountPoints", "", &MountDependencyResult::DependedMountPoints),
      zmoutput::Field("RemovedDependencies", "", &MountDependencyResult::RemovedDependencies)};
  return r;
}

void PrintUpdateMountDependency(const cli::Command& cmd, const MountDependencyResult& r) {
  for (size_t i = 0; i < r.DependedMountPoints.size(); ++i) {
    // WriteErrors is indexed in step with DependedMountPoints; a missing or empty entry means the
    // drop-in was written.
    Error e = i < r.WriteErrors.size() && !r.WriteErrors[i].empty() ? Error::Plain(r.WriteErrors[i]) : Error();
    zmoutput::PrintCommandResult(cmd, e, "Added mount point: %s", r.DependedMountPoints[i]);
  }
  for (const auto& mp : r.RemovedDependencies) {
    zmoutput::PrintCommandResult(cmd, Error(), "Removed mount point: %s", mp);
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewUpdateCmd() {
  auto c = cli::NewCommand("update", {"u", "up"}, "Update system config", "Update system config",
                           "    zemractl update mount_dependency");
  c->persistent_pre_run = zmutils::CommonCheck;
  auto md = cli::NewCommand("mount_dependency", {}, "Update mount dependency systemd config files",
                            "Update mount dependency systemd config files");
  md->valid_args_function = [](cli::Command&, const cli::Args&, const std::string&) {
    return common::Completion{{}, common::kCompNoFileComp};
  };
  auto result = std::make_shared<MountDependencyResult>();
  // Resets the shared result first so an earlier invocation's lists do not carry over. Fstab is
  // read here, so a bad fstab fails before any drop-in is touched.
  md->pre_run = [result](cli::Command& cmd, const cli::Args& args) -> Error {
    *result = MountDependencyResult();
    if (!args.empty()) {
      Error e = zmoutput::SyntaxError("Requires no argument");
      zmoutput::OutputCommandResult(cmd, e);
      return e;
    }
    if (Error e = DependedMountPoints(&result->DependedMountPoints)) {
      zmoutput::OutputCommandResult(cmd, e);
      return e;
    }
    return Error();
  };
  md->run = [result](cli::Command& cmd, const cli::Args&) -> Error {
    UpdateDropIns(result.get());
    Error err;
    common::ProcessResult r;
    // The reload runs even when some drop-ins failed to write, so removals and the writes that
    // succeeded still take effect.
    Error run = common::RunProcess("systemctl", {"daemon-reload"}, true, &r);
    if (run.ok() && r.exit_status != 0) run = Error::Plain("systemctl daemon-reload: " + common::ExitText(r));
    size_t failed = 0;
    for (const auto& w : result->WriteErrors) failed += w.empty() ? 0 : 1;
    // A drop-in that was not written or a reload that failed leaves the
    // mounts unbound: that is no success.
    if (run) {
      // A reload failure takes precedence; the count of write failures is reported only when the
      // reload succeeded.
      err = zmoutput::CommandPartialError("%s", run.message());
    } else if (failed) {
      err = zmoutput::CommandPartialError("Failed to write %d mount dependency file(s)", failed);
    }
    zmoutput::OutputCommandResult(cmd, err, ResultRecord().ToJson(*result),
                                  [&cmd, result] { PrintUpdateMountDependency(cmd, *result); });
    return err;
  };
  c->AddCommand(std::move(md));
  return c;
}

}  // namespace zemractl::update
