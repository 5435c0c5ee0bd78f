// Running the real zemractl in a test: a private folder with its install
// folder, standard input from a text, the scripted test server on a free
// port, and the requests that server recorded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_program.h"

// Runs real binaries as child processes inside a fresh temporary folder whose install folder is
// set through ProgramFiles. Client and StartTestServer both go through Spawn, which merges the
// environment and redirects the three standard streams to files. SetUp must run before either of
// them, because it creates the folder and fills env_. TearDown stops every server that was started
// and then removes the folder. Requests reads the file named by ZEMRA_TEST_RECORD.
extern char** environ;

namespace zemra_test {

// The status stays -1 when spawning or waiting fails, or when the child ends by a signal.
struct ClientRun {
  std::string out, err;
  int status = -1;  // the exit status as the shell sees it (8 bits)
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ClientFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zemractl_h22_XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, so tmpl then holds the created folder's name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pf_ = dir_ / "pf";
    std::filesystem::create_directories(pf_ / "Vazerazuro" / "conf");
    env_["ProgramFiles"] = pf_.string();
    env_["ZEMRA_TEST_RECORD"] = (dir_ / "requests.txt").string();
  }
  // Each server gets SIGTERM and is reaped before its folder goes away, and any error from
  // removing the folder is ignored.
  void TearDown() override {
    for (pid_t pid : servers_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Later writes win, so the order is the parent environment, then env_, then extra. For example,
  // a PATH given in extra replaces the inherited one. Inherited entries without '=' are dropped.
  std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_) all[k] = v;
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
  }

  pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
              const std::filesystem::path& in, const std::filesystem::path& out,
              const std::filesystem::path& err) const {
    std::vector<std::string> env = Environment(extra);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reopens descriptors 0, 1 and 2 before exec, and output files are truncated so each
    // capture starts empty.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // The p variant searches PATH when argv[0] has no slash.
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
  }

  // Runs zemractl with these arguments; `input` is its standard input.
  ClientRun Client(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
                   const std::string& input = "") const {
    args.insert(args.begin(), ZEMRACTL_BIN);
    // Every call reuses the same three files, so each run overwrites the previous run's capture.
    std::filesystem::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = Spawn(args, extra, in, out, err);
    ClientRun r;
    int st = 0;
    // Only the low 8 bits of the exit code survive, so exit(256) reads as 0.
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
  }

  // Makes a single loopback connect attempt; if the socket cannot be created, connect fails and
  // this answers false.
  static bool PortOpen(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  // Starts the scripted test server; answers its port once it listens.
  int StartTestServer(const std::map<std::string, std::string>& extra = {}) {
    int port = free_port();
    pid_t pid = Spawn({TEST_SERVER_BIN, "debug", "-p", std::to_string(port)}, extra, "/dev/null",
                      dir_ / "server.out", dir_ / "server.err");
    if (pid > 0) servers_.push_back(pid);
    // Polls at most 400 times at 25 ms, about 10 seconds. The port is returned even if it never
    // opened.
    for (int i = 0; i < 400 && !PortOpen(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(PortOpen(port)) << read_text(dir_ / "server.err");
    return port;
  }

  // The requests the test server received, one line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir_ / "requests.txt"));
    // Gives one entry per line, and a trailing newline adds no empty entry.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::filesystem::path dir_, pf_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> servers_;
};

}  // namespace zemra_test
