#include "zemractl/internal/subcmd/set/set.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::set {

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
  cc->valid_args = {"schedule_mode", "policy", "excluded_dgs"};
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::set
