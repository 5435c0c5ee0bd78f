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

// Builds the whole command tree. `argv` is the full command line, the
// program path first (the root's pre-run hook logs it).
std::unique_ptr<cli::Command> NewRootCmd(std::vector<std::string> argv);

// True when the command line may be executed: no arguments, or a first
// argument that is a command word, an alias or a completion request.
bool CheckFirstArg(cli::Command& root, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

// The flag-error handler of every command.
Error FlagParseError(cli::Command& cmd, const cli::FlagFailure& failure);

// Runs the command line and answers the exit code (0 or the error's code).
int ExecuteCommandLine(cli::Command& root, const std::vector<std::string>& args);

}  // namespace zemractl
