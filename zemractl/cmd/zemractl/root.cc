/*
 * Builds the zemractl root command and the two steps around it. NewRootCmd gives the root three
 * persistent global flags, hooks that check and log the command line, set the daemon port and
 * close the connection afterwards, and the subcommands in registration order. CheckFirstArg
 * refuses a command line whose first word after any global flags names no known command.
 * ExecuteCommandLine turns the executed command's error into the exit code, and FlagParseError
 * shapes flag-parse failures into invalid-argument errors.
 */
#include "zemractl/cmd/zemractl/root.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "zemractl/internal/subcmd/completion/completion.h"
#include "zemractl/internal/subcmd/create/create.h"
#include "zemractl/internal/subcmd/delete/delete.h"
#include "zemractl/internal/subcmd/describe/describe.h"
#include "zemractl/internal/subcmd/edit/edit.h"
#include "zemractl/internal/subcmd/icreate/icreate.h"
#include "zemractl/internal/subcmd/list/list.h"
#include "zemractl/internal/subcmd/replace/replace.h"
#include "zemractl/internal/subcmd/restore/restore.h"
#include "zemractl/internal/subcmd/set/set.h"
#include "zemractl/internal/subcmd/start/start.h"
#include "zemractl/internal/subcmd/stop/stop.h"
#include "zemractl/internal/subcmd/update/update.h"
#include "zemractl/internal/subcmd/version/version.h"
#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/internal/zmlog/zmlog.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/pkg/common/settings.h"
#include "zemractl/pkg/common/version.h"
#include "zemraserver/common/log_text.h"

namespace zemractl {
namespace {

constexpr const char kRootLong[] =
    "Welcome to Vazerazuro Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n"
    "  # Create physical drives from each NVMe drive:\n"
    "    zemractl icreate pd\n"
    "\n"
    "  # Create a RAID5 drive group:\n"
    "    zemractl create dg RAID5 0-2\n"
    "\n"
    "  # Create virtual drive on drive group:\n"
    "    zemractl create vd 0\n"
    "\n"
    "  # List virtual drive information to find the corresponding device path:\n"
    "    zemractl list vd\n";

}  // namespace

// Each argument is escaped on its own and the results are joined by single blanks, so {"a", "b\n"}
// gives "a b\\n"; an empty argv gives an empty string.
std::string LogLineOfArgs(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ' ';
    // A control character would let an argument start a forged log line.
    // Backslashes stay as they are: Windows paths keep their usual form.
    line += zemra::escape_control_chars(argv[i]);
  }
  return line;
}

// Integer-conversion failures on one of the command's own flags are cut at the first colon, so
// "invalid argument \"x\" for \"-c, --count\" flag: parsing ..." becomes the part before ":
// parsing"; an inherited flag such as --daemon-port is not in cmd's LocalFlags and keeps the full
// text.
Error FlagParseError(cli::Command& cmd, const cli::FlagFailure& failure) {
  std::string text = failure.message;
  if (failure.int_conversion) {
    // A command's own integer flag shows only the part before the converter's
    // explanation; inherited flags keep the whole text.
    for (cli::Flag* f : cmd.LocalFlags()) {
      if (failure.message.find(f->name()) != std::string::npos) {
        text = failure.message.substr(0, failure.message.find(':'));
      }
    }
  }
  // The invalid-argument code is what makes ExecuteCommandLine print the command's usage after the
  // result line written here.
  Error e = Error::Status(zmoutput::kCodeInvalidArgument, text);
  zmoutput::OutputCommandResult(cmd, e);
  return e;
}

// The hooks below capture references to Flag objects; AddFlag stores each Flag behind a
// unique_ptr, so those references stay valid for as long as the returned root lives.
std::unique_ptr<cli::Command> NewRootCmd(std::vector<std::string> argv) {
  auto root = cli::NewCommand("zemractl", {}, "", kRootLong);
  cli::Command* r = root.get();
  cli::Flag& verbosity = r->AddBoolFlag("verbosity", "", false, "output verbosity", true);
  cli::Flag& format = r->AddStringFlag("format", "", "default", "output format <default|json>", true)
                          .set_completion_values({"default", "json"});
  cli::Flag& port = r->AddInt32Flag("daemon-port", "", kDefaultPort, "ZEMRA Daemon Port", true);
  // The lambda reads the flag when it is called, so it sees the value parsed from the command line
  // rather than the default.
  common::BindSetting(common::kFormatKey, [&format] { return format.string_value(); });

  // Execute runs only the nearest persistent pre-run hook on the path to the root, so a subcommand
  // that sets its own hook does not reach this one through the parser.
  r->persistent_pre_run = [&verbosity, &port, argv](cli::Command& cmd, const cli::Args&) -> Error {
    // No identifier, size or file name comes near this; a longer argument
    // would only come back as a transport error from the service.
    for (size_t i = 1; i < argv.size(); ++i) {
      // Index 0 is the program path and is never length-checked.
      if (argv[i].size() <= kMaxArgumentBytes) continue;
      Error e = zmoutput::SyntaxError("Argument %d (\"%s...\") is too long: %d bytes, at most %d", static_cast<int>(i),
                                      LogLineOfArgs({argv[i].substr(0, 24)}), argv[i].size(), kMaxArgumentBytes);
      zmoutput::OutputCommandResult(cmd, e);
      return e;
    }
    // The log level is raised before the command line is logged, so that line is written under the
    // chosen level.
    if (verbosity.bool_value() || std::string(common::kBuildMode) == "debug") {
      zmlog::SetFileLogLvl(zmlog::Level::kDebug);
    }
    zmlog::FileInfof("%s", LogLineOfArgs(argv));
    // A true result from SetPort rejects the port; the process exits with 1 here instead of
    // returning an error code through ExecuteCommandLine.
    if (zmapi::SetPort(port.int_value())) {
      zmoutput::PrintGeneralError(cmd, "Invalid ZEMRA daemon port");
      std::exit(1);
    }
    return Error();
  };
  // A bare "zemractl" prints the help and succeeds.
  r->run = [](cli::Command& cmd, const cli::Args&) -> Error {
    zmoutput::Out() << cmd.HelpString() << std::flush;
    return Error();
  };
  // Execute calls this only after run returned no error, so a failed command leaves the connection
  // to the process exit.
  r->persistent_post_run = [](cli::Command&, const cli::Args&) -> Error {
    zmapi::CloseConnection();
    return Error();
  };
  r->flag_error_handler = FlagParseError;
  // Completion functions may contact the service, so the port from --daemon-port is applied first;
  // a rejected port is ignored here.
  r->before_completion = [&port](cli::Command&) { (void)zmapi::SetPort(port.int_value()); };

  // This order is the order of commands() that tree_test checks; help listings and the
  // first-argument check use SortedCommands, which sorts by name.
  r->AddCommand(create::NewCreateCmd());
  r->AddCommand(icreate::NewICreateCmd());
  r->AddCommand(list::NewListCmd());
  r->AddCommand(version::NewVersionCmd());
  r->AddCommand(describe::NewDescribeCmd());
  r->AddCommand(del::NewDeleteCmd());
  r->AddCommand(edit::NewEditCmd());
  r->AddCommand(replace::NewReplaceCmd());
  r->AddCommand(completion::NewCompletionCmd());
  r->AddCommand(update::NewUpdateCmd());
  r->AddCommand(restore::NewRestoreCmd());
  r->AddCommand(set::NewSetCmd());
  r->AddCommand(start::NewStartCmd());
  r->AddCommand(stop::NewStopCmd());
  return root;
}

bool CheckFirstArg(cli::Command& root, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  if (args.empty()) return true;
  // The global flags may come before the command words as well: the first
  // word after them is the one checked.
  size_t first = 0;
  // A global flag takes one argument when it is boolean or carries "=value", otherwise two;
  // {"--verbosity", "--daemon-port", "6000", "ls"} moves first from 0 to 1 to 3, and "ls" is
  // checked. An unknown or abbreviated flag such as "--bogus" or "--fo" stops the skipping and is
  // itself checked, so it is refused.
  while (first < args.size() && args[first].rfind("--", 0) == 0 && args[first].size() > 2) {
    const std::string name = args[first].substr(2, args[first].find('=') - 2);
    const cli::Flag* f = nullptr;
    for (cli::Flag* g : root.LocalFlags())
      if (g->name() == name && name != "help") f = g;
    if (!f) break;
    const bool inline_value = args[first].find('=') != std::string::npos;
    first += (f->type() == cli::FlagType::kBool || inline_value) ? 1 : 2;
  }
  // A line made only of global flags is accepted.
  if (first >= args.size()) return true;
  // Matching is exact and case-sensitive: "LIST", "crea" and "-v" are refused.
  std::vector<std::string> words = {cli::kCompleteCmd, cli::kCompleteNoDescCmd, "-h", "--help"};
  for (const cli::Command* c : root.SortedCommands()) {
    words.push_back(c->Name());
    words.insert(words.end(), c->aliases.begin(), c->aliases.end());
  }
  for (const auto& w : words) {
    if (args[first] == w) return true;
  }
  out << "Unknown command " << args[first] << "\n" << std::flush;
  err << root.UsageString() << std::flush;
  return false;
}

// The usage is added only for invalid-argument errors of a resolved command; every other code
// returns with nothing more written to Err.
int ExecuteCommandLine(cli::Command& root, const std::vector<std::string>& args) {
  cli::Command::Outcome o = root.ExecuteC(args, zmoutput::Out(), zmoutput::Err());
  if (o.error.ok()) return 0;
  uint32_t code = zmoutput::ExtractCodeMessage(o.error).first;
  if (code == zmoutput::kCodeInvalidArgument && o.command) {
    zmoutput::Err() << o.command->UsageString() << std::flush;
  }
  return static_cast<int>(code);
}

}  // namespace zemractl
