// Command lines the simulated host answers in place of running programs.
//
// CreateProcessA never starts a program of this machine. It asks, in order,
// the command handlers that modules added (for commands whose answer depends
// on host state) and then the table in machine.json:
//
//   "commands": [
//     {"command": "dmsetup remove vd0", "stdout": "", "exit_code": 0},
//     {"prefix": "typeperf ", "stdout": "...", "exit_code": 1},
//     {"prefix": "badcmd", "start_error": 2}
//   ]
//
// The first entry whose "command" equals the command line, or whose "prefix"
// starts it, answers. A command line nothing answers cannot be started
// (ERROR_FILE_NOT_FOUND). Every command line is journalled as "CreateProcess"
// with its answer; the fault op "CreateProcess" matches the command line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

struct CommandResult {
  std::string stdout_text;
  uint32_t exit_code = 0;
  uint32_t start_error = 0;  // non-zero: the process cannot be started
};

using CommandHandler =
    std::function<std::optional<CommandResult>(Host& host, const std::string& command_line)>;

void add_command_handler(CommandHandler handler);

// What the host answers for a command line (handlers, then the table).
std::optional<CommandResult> answer_command(Host& host, const std::string& command_line);

}  // namespace hostsim
