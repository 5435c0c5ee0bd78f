#include "zemractl/internal/subcmd/stop/stop.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::stop {

std::unique_ptr<cli::Command> NewStopCmd() {
  auto c = cli::NewCommand("stop", {}, "Stop the current task of a component", "Stop the current task of a component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  auto cc = cli::NewCommand("consistency_check current_task", {"cc"}, "Stop current consistency check task",
                            "Stop current consistency check task",
                            cli::Examples({{"Stop the running consistency check", "zemractl stop consistency_check current_task"}}));
  cc->valid_args = {"current_task"};
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::stop
