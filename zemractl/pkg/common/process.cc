/*
 * Runs a program through posix_spawn with standard input from /dev/null and standard output, and
 * optionally standard error, on a pipe. It reads the pipe to its end, then reaps the child and
 * records how it ended. ExitText turns that record into a short message.
 */
#include "zemractl/pkg/common/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace zemractl::common {

Error RunProcess(const std::string& program, const std::vector<std::string>& args,
                 bool merge_stderr, ProcessResult* result) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the child; the dup2 onto descriptor 1 makes a copy
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Plain(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the read loop would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns the error number instead of setting errno.
    return Error::Plain("fork/exec " + program + ": " + std::strerror(rc));
  }

  result->output.clear();
  char buf[4096];
  while (true) {
    // Reads until end of file; a read interrupted by a signal is retried.
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result->output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  // An interrupted wait is retried, so the child is always reaped on success.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Plain(std::string("wait: ") + std::strerror(errno));
  }
  result->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result->term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return Error();
}

std::string ExitText(const ProcessResult& r) {
  if (r.exit_status >= 0) return "exit status " + std::to_string(r.exit_status);
  // strsignal's name has its first letter lowered, to match "signal: killed".
  std::string name = r.term_signal > 0 ? strsignal(r.term_signal) : "unknown signal";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

}  // namespace zemractl::common
