// The program's root command, the first-argument check and the way a
// command's error becomes the exit code.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zemractl/internal/cli/cli.h"

namespace zemractl {

inline constexpr int32_t kDefaultPort = 50056;
inline constexpr int kUnknownCommandExit = 3;
// The longest command-line argument the client sends on.
inline constexpr size_t kMaxArgumentBytes = 4096;

// The command line as the log shows it: the arguments joined by blanks, with
// control characters escaped (\n, \r, \t, \xNN).
std::string LogLineOfArgs(const std::vector<std::string>& argv);

// Builds the whole command tree. `argv` is the full command line, the
// program path first (the root's pre-run hook logs it).
std::unique_ptr<cli::Command> NewRootCmd(std::vector<std::string> argv);

// True when the command line may be executed: no arguments, or a first
// argument (after any global flags: --format, --daemon-port, --verbosity)
// that is a command word, an alias, the help flag or a completion request. A refused command line ends with kUnknownCommandExit.
bool CheckFirstArg(cli::Command& root, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

// The flag-error handler of every command.
Error FlagParseError(cli::Command& cmd, const cli::FlagFailure& failure);

// Runs the command line and answers the exit code (0 or the error's code).
int ExecuteCommandLine(cli::Command& root, const std::vector<std::string>& args);

}  // namespace zemractl
