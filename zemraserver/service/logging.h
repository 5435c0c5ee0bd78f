// The service logger "zemra_server" and the redirected standard output.
//
// On this platform the process's file descriptor 1 stays the real standard
// output (the -v and uninstall texts are read from it); what the service
// sends to its standard output otherwise (the console sink of the logger and
// a few direct prints) goes to zemra_server.stdout.log instead.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zemra {

inline constexpr size_t kLogFileSize = 104857600;
inline constexpr size_t kLogFiles = 7;

// Opens zemra_server.stdout.log in the logs folder (created when missing,
// never truncated) and appends the dated start line. A failed open leaves
// the redirection without a file; nothing is written then.
void redirect_stdout();
// Closes the redirected standard output.
void close_stdout();
// Writes text to the redirected standard output (real stdout when there is
// no redirection, as in tests).
void write_stdout_log(const std::string& text);

// The rotating file sink of the log at `path`: every file it opens (the first
// and each one a rotation starts) is readable by its owner and group only.
std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::string& path, size_t file_size,
                                                        size_t files);

// Builds the logger: console sink (info and above, into the redirected
// standard output) and rotating file sink zemra_server.log (debug and above,
// 7 files of 104,857,600 bytes); flush on info and every 3 s; registered as
// the default logger. A log file that cannot be opened is reported on
// standard error and left out.
std::shared_ptr<spdlog::logger> create_server_logger();
// Stops the periodic flusher and drops every logger.
void shutdown_server_logger();

}  // namespace zemra
