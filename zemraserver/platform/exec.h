// External commands and sleeping.
#pragma once

#include <string>

namespace zemra {

// Runs a command line (no shell) and collects its standard output into
// `out`. Answers 0 when the command ran and exited with 0, -40 when it cannot
// be started, -5 when it ran but exited with a non-zero status (the output is
// still collected). `exit_code`, when given, receives the status.
int os_exec(const std::string& command_line, std::string& out, int* exit_code = nullptr);

void os_sleep(int seconds);
void os_msleep(int milliseconds);

}  // namespace zemra
