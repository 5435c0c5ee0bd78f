/*
 * Builds `start consistency_check manual_task`, which asks the service to run a consistency check
 * now on the named drive groups, with an optional policy from the -p flag. Pre-run checks the
 * words and fills a request that it shares with run. Run sends that request and prints the
 * outcome.
 */
#include "zemractl/internal/subcmd/start/start.h"

#include "zemractl/internal/subcmd/set/cc.h"
#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"

namespace zemractl::start {
namespace {

constexpr uint32_t kMaxDgId = 3;

Error Refuse(cli::Command& cmd, const Error& e) {
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

}  // namespace

std::unique_ptr<cli::Command> NewStartCmd() {
  auto c = cli::NewCommand("start", {}, "Start a task of a component", "Start a task of a component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  auto cc = cli::NewCommand("consistency_check manual_task", {"cc"}, "Start consistency check manually",
                            "Start consistency check manually",
                            cli::Examples({{"Check DG2 and DG3 now and fix what is found",
                                            "zemractl start consistency_check manual_task -p auto_fix 2 3"}}) +
                                "\n\nPolicies:\n  stop_on_error, auto_fix");
  // The flag belongs to the command. Pre-run keeps a pointer to it and reads its value when it
  // parses.
  cli::Flag& policy = cc->AddStringFlag("policy", "p", "", "Specify CC policy");
  cc->valid_args_function = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    common::Completion c{{}, common::kCompNoFileComp};
    if (args.empty()) {
      c.candidates = common::GetAllMatchedPrefix({"manual_task"}, typed);
    } else if (args[0] == "manual_task") {
      // After manual_task, offers the existing drive group ids that are not already typed.
      c.candidates = common::GetAllMatchedPrefix(
          common::RemoveExistArgs(zmapi::GetExistDGIDs(), {args.begin() + 1, args.end()}), typed);
    }
    return c;
  };

  auto request = std::make_shared<::zmapi::CCStartManualTaskRequest>();
  cc->pre_run = [request, policy = &policy](cli::Command& cmd, const cli::Args& args) -> Error {
    // Cleared so that ids from an earlier invocation are not added a second time.
    request->Clear();
    if (std::string m = common::MinArgs(args, 1); !m.empty()) return Refuse(cmd, zmoutput::SyntaxError("%s", m));
    if (args[0] != "manual_task") return Refuse(cmd, zmoutput::SyntaxError("only manual_task supported"));
    std::vector<uint32_t> dgs;
    // The words after manual_task are expanded within 0 and kMaxDgId. The expansion's message is
    // prefixed with "Invalid DG IDs: ".
    if (Error e = common::ExpandRangeIdListArgs({args.begin() + 1, args.end()}, 0, kMaxDgId, &dgs)) {
      return Refuse(cmd, zmoutput::SyntaxError("%s", "Invalid DG IDs: " + e.message()));
    }
    for (uint32_t id : dgs) request->add_dg_ids(id);
    ::zmapi::CCPolicy p = ::zmapi::CCP_NONE;
    const std::string& word = policy->string_value();
    // An empty flag leaves the policy at CCP_NONE; a non-empty word must be stop_on_error or
    // auto_fix.
    if (!word.empty() && !set::ParsePolicyWord(word, &p)) {
      return Refuse(cmd, zmoutput::SyntaxError("%s", "Unknown consistency check policy: " + word));
    }
    request->set_policy(p);
    return Error();
  };
  // Sends the request that pre-run built and prints its outcome, whether it succeeded or failed.
  cc->run = [request](cli::Command& cmd, const cli::Args&) -> Error {
    ::zmapi::Void reply;
    Error e = zmapi::Call(&zmapi::Client::CCStartManualTask, *request, &reply);
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  };
  c->AddCommand(std::move(cc));
  return c;
}

}  // namespace zemractl::start
