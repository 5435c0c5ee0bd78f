// The real zemra_server in system tests: where the program is, a free
// loopback port for it, and a child process that ends with its test.
// A test program defines ZEMRA_SERVER_BIN_PATH; ZEMRA_SERVER_BIN overrides it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zemra_test {

inline std::string server_bin() {
  const char* b = std::getenv("ZEMRA_SERVER_BIN");
  if (b && *b) return b;
  return ZEMRA_SERVER_BIN_PATH;
}

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// A child process, killed when it is still running at the end.
struct Proc {
  pid_t pid = -1;

  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  Proc(Proc&& o) noexcept : pid(o.pid) { o.pid = -1; }
  Proc& operator=(Proc&& o) noexcept {
    if (this != &o) {
      stop();
      pid = o.pid;
      o.pid = -1;
    }
    return *this;
  }
  ~Proc() { stop(); }

  // Exit code, or -1000 - signal; -2000 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        pid = -1;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        return -1000 - WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > end) return -2000;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Kills the process if it still runs.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// The install folder the programs find under `root`/pf (ProgramFiles), with
// the folders the service expects in it.
inline std::filesystem::path make_install_folder(const std::filesystem::path& root) {
  const std::filesystem::path install = root / "pf" / "Vazerazuro";
  for (const char* d : {"conf", "logs", "l10n", "bin"}) std::filesystem::create_directories(install / d);
  return install;
}

// Polls `cond` every 20 ms for at most `limit`; true once it holds.
inline bool until(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Starts zemra_server with `args` on the simulated host in `root`/host, its
// install folder under `root`/pf; its standard output goes to `root`/out.txt.
// `in_child` runs in the new process just before the program starts.
inline Proc start_server(const std::filesystem::path& root, const std::vector<std::string>& args,
                         const std::function<void()>& in_child = {}) {
  const std::string host = (root / "host").string();
  const std::string pf = (root / "pf").string();
  const std::string out = (root / "out.txt").string();
  std::vector<std::string> all{server_bin()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Proc p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::setenv("ZEMRA_HOST", host.c_str(), 1);
    ::setenv("ProgramFiles", pf.c_str(), 1);
    if (in_child) in_child();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return p;
}

}  // namespace zemra_test
