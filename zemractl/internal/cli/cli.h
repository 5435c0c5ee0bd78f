// The client's command-line parser: nested commands with aliases, local and
// persistent flags, per-command hooks, generated help and usage texts, and the
// hidden completion requests that the shell scripts send.
//
// Run order of one command line (ExecuteC):
//   1. find the command from the words, parse the flags (errors go to the
//      nearest flag-error handler);
//   2. -h/--help, or a command without a run step and without words left:
//      print its help, succeed; a word left that names no subcommand is
//      refused ("Unknown command <word>", code 3);
//   3. more arguments than max_args are refused; the argument check;
//   4. the nearest persistent pre-run hook (this command, then its parents);
//   5. the own pre-run step; 6. the run step;
//   7. on success the nearest persistent post-run hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zemractl/pkg/common/args.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::cli {

using Args = std::vector<std::string>;

// What a program started from the desktop shell (a double-click, so no
// console) shows before it ends with exit code 1.
inline constexpr const char kDesktopShellNotice[] =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
inline constexpr auto kDesktopShellPause = std::chrono::seconds(5);

// The program name of this process's parent ("" when it cannot be read).
std::string ParentProgramName();
// True for the desktop shell's program name ("explorer.exe").
bool IsDesktopShell(const std::string& parent_program);

// The status code of a refused command word (the client's invalid-argument
// code).
inline constexpr uint32_t kUnknownCommandCode = 3;

// The hidden commands of completion requests.
inline constexpr const char* kCompleteCmd = "__complete";
inline constexpr const char* kCompleteNoDescCmd = "__completeNoDesc";

enum class FlagType { kBool, kString, kInt32, kStringSlice };

class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage, FlagType type)
      : name_(std::move(name)), shorthand_(std::move(shorthand)), usage_(std::move(usage)),
        type_(type) {}

  const std::string& name() const { return name_; }
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagType type() const { return type_; }
  bool changed() const { return changed_; }
  bool hidden() const { return hidden_; }
  void set_hidden(bool h) { hidden_ = h; }
  // The values shell completion offers for the flag (none: the shell's default).
  const std::vector<std::string>& completion_values() const { return completion_values_; }
  Flag& set_completion_values(std::vector<std::string> v) {
    completion_values_ = std::move(v);
    return *this;
  }

  bool bool_value() const { return bool_value_; }
  const std::string& string_value() const { return string_value_; }
  int32_t int_value() const { return int_value_; }
  const std::vector<std::string>& list_value() const { return list_value_; }

  void SetDefault(bool v) { bool_value_ = v; default_text_ = v ? "true" : "false"; }
  void SetDefault(std::string v) { string_value_ = v; default_text_ = std::move(v); }
  void SetDefault(int32_t v) { int_value_ = v; default_text_ = std::to_string(v); }
  void SetDefaultList() { default_text_ = "[]"; }

  // Sets the value from its text. On a conversion failure answers the parser's
  // message; *int_conversion tells a failed signed-integer conversion.
  Error Set(const std::string& text, bool* int_conversion);

  // "-d, --dg-id" or "--format": how messages name the flag.
  std::string DisplayName() const;
  std::string TypeName() const;
  bool DefaultIsZero() const;
  const std::string& default_text() const { return default_text_; }

 private:
  std::string name_, shorthand_, usage_;
  FlagType type_;
  bool hidden_ = false;
  bool changed_ = false;
  bool bool_value_ = false;
  std::string string_value_;
  int32_t int_value_ = 0;
  std::vector<std::string> list_value_;
  std::vector<std::string> completion_values_;
  std::string default_text_;
};

// What a flag-error handler is given.
struct FlagFailure {
  std::string message;
  bool int_conversion = false;  // a failed conversion to a signed integer
};

class Command;
using Hook = std::function<Error(Command&, const Args&)>;
using FlagErrorHandler = std::function<Error(Command&, const FlagFailure&)>;
using CompletionFunc =
    std::function<common::Completion(Command&, const Args&, const std::string& to_complete)>;

class Command {
 public:
  std::string use;          // first word is the name
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;
  bool disable_flags_in_use_line = false;
  std::vector<std::string> valid_args;  // offered by completion
  // The most positional arguments the command takes (-1: no limit). More are
  // refused before any hook runs, through the nearest flag-error handler.
  int max_args = -1;

  Hook args_check;
  Hook persistent_pre_run;
  Hook pre_run;
  Hook run;
  Hook persistent_post_run;
  FlagErrorHandler flag_error_handler;  // inherited by subcommands
  CompletionFunc valid_args_function;
  // Root only: runs before a completion function is asked.
  std::function<void(Command&)> before_completion;
  // Root only: the parent's program name, and the pause after the desktop
  // shell notice (tests replace them).
  std::function<std::string()> parent_program = ParentProgramName;
  std::chrono::milliseconds desktop_shell_pause = kDesktopShellPause;

  Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  Command* parent() const { return parent_; }
  Command* Root();
  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  std::vector<const Command*> SortedCommands() const;  // by name
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasAvailableSubCommands() const;

  // Flags of this command alone; persistent ones are inherited.
  Flag& AddBoolFlag(const std::string& name, const std::string& shorthand, bool def,
                    const std::string& usage, bool persistent = false);
  Flag& AddStringFlag(const std::string& name, const std::string& shorthand, std::string def,
                      const std::string& usage, bool persistent = false);
  Flag& AddInt32Flag(const std::string& name, const std::string& shorthand, int32_t def,
                     const std::string& usage, bool persistent = false);
  Flag& AddStringSliceFlag(const std::string& name, const std::string& shorthand,
                           const std::string& usage, bool persistent = false);

  // The flag of that name as this command sees it (own, persistent, inherited).
  Flag* LookupFlag(const std::string& name);
  Flag* LookupShorthand(char c);
  // Flags defined on this command itself (not inherited), the help flag included.
  std::vector<Flag*> LocalFlags();
  std::vector<Flag*> InheritedFlags();

  std::string CommandPath() const;
  std::string UseLine() const;
  std::string UsageString();
  std::string HelpString();

  // Runs a command line (the words after the program name) from this root.
  // Started from the desktop shell, it shows the notice on `err`, pauses and
  // ends the process with exit code 1 before any command runs.
  struct Outcome {
    Command* command = nullptr;  // the command that ran or was tried
    Error error;
  };
  Outcome ExecuteC(const Args& args, std::ostream& out, std::ostream& err);

 private:
  Command* FindNext(const std::string& word);
  Command* Find(const Args& args, Args* rest);
  Error Execute(const Args& args, std::ostream& out);
  Error ParseFlags(const Args& args, Args* positional, FlagFailure* failure);
  void RunCompletion(const Args& args, bool with_desc, std::ostream& out, std::ostream& err);
  Flag& AddFlag(std::unique_ptr<Flag> f, bool persistent);
  void EnsureHelpFlag();

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> local_flags_;
  std::vector<std::unique_ptr<Flag>> persistent_flags_;
  std::vector<std::string> positional_;
};

// "Completion ended with directive: ..." text of a directive.
std::string DirectiveText(unsigned directive);

}  // namespace zemractl::cli

namespace zemractl::cli {

// A command with its texts; aliases may be empty.
inline std::unique_ptr<Command> NewCommand(std::string use, std::vector<std::string> aliases,
                                           std::string short_help, std::string long_help,
                                           std::string example = "") {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->aliases = std::move(aliases);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  c->example = std::move(example);
  return c;
}

// Help examples: "  # comment" then "    command line", an empty line between.
std::string Examples(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace zemractl::cli
