#include "zemractl/internal/subcmd/start/start.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::start {

std::unique_ptr<cli::Command> NewStartCmd() {
  auto c = cli::NewCommand("start", {}, "Start a task of a component", "Start a task of a component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  auto cc = cli::NewCommand("consistency_check manual_task", {"cc"}, "Start consistency check manually",
                            "Start consistency check manually",
                            cli::Examples({{"Check DG2 and DG3 now and fix what is found",
                                            "zemractl start consistency_check manual_task -p auto_fix 2 3"}}) +
                                "\n\nPolicies:\n  stop_on_error, auto_fix");
  cc->AddStringFlag("policy", "p", "", "Specify CC policy");
  cc->valid_args = {"manual_task"};
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::start
