/*
 * Builds `stop consistency_check current_task`, which asks the service to stop its running
 * consistency check. Pre-run accepts only the single word current_task and prints an error only
 * when it refuses. Run sends an empty request and prints the outcome.
 */
#include "zemractl/internal/subcmd/stop/stop.h"

#include "zemractl/internal/subcmd/set/cc.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"

namespace zemractl::stop {

std::unique_ptr<cli::Command> NewStopCmd() {
  auto c = cli::NewCommand("stop", {}, "Stop the current task of a component", "Stop the current task of a component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  auto cc = cli::NewCommand("consistency_check current_task", {"cc"}, "Stop current consistency check task",
                            "Stop current consistency check task",
                            cli::Examples({{"Stop the running consistency check", "zemractl stop consistency_check current_task"}}));
  // The one word offered for completion.
  cc->valid_args = {"current_task"};
  cc->pre_run = [](cli::Command& cmd, const cli::Args& args) -> Error {
    Error e;
    if (std::string m = common::ExactArgs(args, 1); !m.empty()) {
      e = zmoutput::SyntaxError("%s", m);
    } else if (args[0] != "current_task") {
      e = zmoutput::SyntaxError("only current_task supported");
    }
    if (e) zmoutput::OutputCommandResult(cmd, e);
    return e;
  };
  cc->run = [](cli::Command& cmd, const cli::Args&) -> Error {
    ::zmapi::Void reply;
    // The stop call carries no parameters.
    Error e = zmapi::Call(&zmapi::Client::CCStopCurrentTask, ::zmapi::Void(), &reply);
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  };
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::stop
