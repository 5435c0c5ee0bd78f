// Running a program and collecting its output. The program is started
// directly (no shell), so no argument can change what runs.
#pragma once

#include <string>
#include <vector>

#include "zemractl/pkg/common/error.h"

namespace zemractl::common {

struct ProcessResult {
  std::string output;  // standard output, and standard error when merged
  int exit_status = -1;  // the exit status, or -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, else 0
};

// How a program that did not end well is reported: "exit status 1",
// "signal: killed".
std::string ExitText(const ProcessResult& r);

// Starts `program` (a path, or a name looked up in PATH when it holds no
// "/") with `args`, waits for it and collects its output. A program that
// cannot be started is a plain error; its exit status is left to the caller.
Error RunProcess(const std::string& program, const std::vector<std::string>& args,
                 bool merge_stderr, ProcessResult* result);

}  // namespace zemractl::common
