/*
 * Builds the `completion` subcommand, which writes a shell-completion script for bash, zsh or fish
 * to standard output. args_check accepts exactly one argument, and it must be one of valid_args.
 * run then asks the cli library for that shell's script, built around the root command's name, and
 * prints it.
 */
#include "zemractl/internal/subcmd/completion/completion.h"

#include <algorithm>

#include "zemractl/internal/cli/completion_scripts.h"
#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::completion {
namespace {

// Long help text for the command: how to load the generated script once or for every session in
// each supported shell.
constexpr const char kLongHelp[] = R"(To load completions:

Bash:

  $ source <(zemractl completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ zemractl completion bash > /etc/bash_completion.d/zemractl
  # macOS:
  $ zemractl completion bash > /usr/local/etc/bash_completion.d/zemractl

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ zemractl completion zsh > "${fpath[1]}/_zemractl"

  # You will need to start a new shell for this setup to take effect.

fish:

  $ zemractl completion fish | source

  # To load completions for each session, execute once:
  $ zemractl completion fish > ~/.config/fish/completions/zemractl.fish
)";

}  // namespace

// Returns a new command each call; the caller takes ownership through the unique_ptr.
std::unique_ptr<cli::Command> NewCompletionCmd() {
  // The use line names the three shells itself, so flags are left out of it by the next line.
  auto c = cli::NewCommand("completion [bash|zsh|fish]", {}, "Generate completion script", kLongHelp);
  c->disable_flags_in_use_line = true;
  // The list args_check checks against; run tests the same three names.
  c->valid_args = {"bash", "zsh", "fish"};
  // Exactly one of the shells; anything else is said, with code 3 and the
  // usage, instead of ending without a word.
  c->args_check = [](cli::Command& cmd, const cli::Args& args) -> Error {
    // Zero or two arguments, e.g. `completion bash zsh`, fail here with a count of 2 before the
    // name check.
    if (args.size() != 1) {
      return zmoutput::PrintSyntaxError(cmd, "Requires exactly one shell (bash, zsh or fish), received %d argument(s)",
                                        static_cast<int>(args.size()));
    }
    // Only exact, case-sensitive matches pass: "Bash" is refused.
    if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), args[0]) == cmd.valid_args.end()) {
      return zmoutput::PrintSyntaxError(cmd, "Unsupported shell %s (expects bash, zsh or fish)", args[0]);
    }
    return Error();
  };
  c->run = [](cli::Command& cmd, const cli::Args& args) -> Error {
    // Name of the root command, so the script registers completion for whatever the program is
    // called.
    const std::string prog = cmd.Root()->Name();
    std::string script;
    // Once args_check has passed, exactly one of these three tests matches.
    if (args[0] == "bash") script = cli::BashCompletionScript(prog);
    if (args[0] == "zsh") script = cli::ZshCompletionScript(prog);
    if (args[0] == "fish") script = cli::FishCompletionScript(prog);
    // Flushed so the whole script reaches a pipe, as in `source <(...)`, before the command
    // returns.
    zmoutput::Out() << script << std::flush;
    return Error();
  };
  return c;
}

}  // namespace zemractl::completion
