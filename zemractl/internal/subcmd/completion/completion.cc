#include "zemractl/internal/subcmd/completion/completion.h"

#include <algorithm>

#include "zemractl/internal/cli/completion_scripts.h"
#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::completion {
namespace {

constexpr const char kLongHelp[] = R"(To load completions:

Bash:

  $ source <(yourprogram completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram
  # macOS:
  $ yourprogram completion bash > /usr/local/etc/bash_completion.d/yourprogram

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ yourprogram completion zsh > "${fpath[1]}/_yourprogram"

  # You will need to start a new shell for this setup to take effect.

fish:

  $ yourprogram completion fish | source

  # To load completions for each session, execute once:
  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish
)";

}  // namespace

std::unique_ptr<cli::Command> NewCompletionCmd() {
  auto c = cli::NewCommand("completion [bash|zsh|fish]", {}, "Generate completion script", kLongHelp);
  c->disable_flags_in_use_line = true;
  c->valid_args = {"bash", "zsh", "fish"};
  // The parser's own check: exactly one of the valid arguments. Its plain
  // error ends the run with code 2 and prints nothing.
  c->args_check = [](cli::Command& cmd, const cli::Args& args) -> Error {
    if (args.size() != 1) {
      return Error::Plain("accepts 1 arg(s), received " + std::to_string(args.size()));
    }
    if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), args[0]) == cmd.valid_args.end()) {
      return Error::Plain("invalid argument \"" + args[0] + "\" for \"" + cmd.CommandPath() + "\"");
    }
    return Error();
  };
  c->run = [](cli::Command& cmd, const cli::Args& args) -> Error {
    const std::string prog = cmd.Root()->Name();
    std::string script;
    if (args[0] == "bash") script = cli::BashCompletionScript(prog);
    if (args[0] == "zsh") script = cli::ZshCompletionScript(prog);
    if (args[0] == "fish") script = cli::FishCompletionScript(prog);
    zmoutput::Out() << script << std::flush;
    return Error();
  };
  return c;
}

}  // namespace zemractl::completion
