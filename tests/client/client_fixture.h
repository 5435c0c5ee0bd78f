// The fixture of the client's system tests: runs the real zemractl binary
// against the scripted test server (test_server_main.cc) and reads back the
// requests the server received.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zemractl_test {

namespace fs = std::filesystem;

struct RunResult {
  std::string out, err;
  int status = -1;  // exit status as the shell sees it (8 bits)
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zemractl_sys_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pf_ = dir_ / "pf";
    fs::create_directories(pf_ / "Vazerazuro" / "bin");
    env_["ProgramFiles"] = pf_.string();
  }
  void TearDown() override {
    for (pid_t pid : servers_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> Env(const std::map<std::string, std::string>& extra) {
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
              const fs::path& out, const fs::path& err) {
    std::vector<std::string> env = Env(extra);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    return rc == 0 ? pid : -1;
  }

  // Waits for a program; one still running after 60 s has hung: it is killed
  // and the test fails with the program's name instead of stalling the run.
  static bool WaitBounded(pid_t pid, int* st) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      pid_t got = waitpid(pid, st, WNOHANG);
      if (got == pid) return true;
      if (got < 0) return false;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, st, 0);
        ADD_FAILURE() << "program " << pid << " hung and was killed";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  RunResult RunProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& extra = {}) {
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    pid_t pid = Spawn(argv, extra, out, err);
    RunResult r;
    int st = 0;
    if (pid > 0 && WaitBounded(pid, &st) && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // Runs a program with `input` on its standard input.
  RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& extra = {}) {
    fs::path in = dir_ / "stdin";
    std::ofstream(in, std::ios::trunc) << input;
    stdin_path_ = in;
    RunResult r = RunProgram(argv, extra);
    stdin_path_ = "/dev/null";
    return r;
  }

  // Runs zemractl with these arguments; `input`, when given, is its standard
  // input (otherwise it reads /dev/null).
  RunResult Run(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {},
                const std::string& input = "") {
    args.insert(args.begin(), ZEMRACTL_BIN);
    return input.empty() ? RunProgram(args, extra) : RunWithInput(args, input, extra);
  }

  // Starts the test server and answers its port once it accepts
  // connections. The server takes a port the system gives it and says which
  // (a port picked here and handed over could be taken by another program
  // in between); waits for that, or for the server to end.
  int StartServer(const std::map<std::string, std::string>& extra = {}) {
    const std::string name = "server" + std::to_string(servers_.size());
    const fs::path out = dir_ / (name + ".out"), err = dir_ / (name + ".err");
    pid_t pid = Spawn({TEST_SERVER_BIN, "debug", "-p", "0"}, extra, out, err);
    if (pid <= 0) return 0;
    servers_.push_back(pid);
    const std::string said = "listening on ";
    for (;;) {
      const std::string text = ReadFile(out);
      const size_t at = text.find(said);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        return std::stoi(text.substr(at + said.size()));
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        servers_.pop_back();
        ADD_FAILURE() << "the test server ended: " << ReadFile(err);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A service that answers Ping wrongly: the client treats it as down at
  // once, whatever other programs of the service's name run on the machine
  // (a port where nothing listens would cost the 3 s dial bound whenever
  // another test's server runs).
  std::string DownServicePort() { return std::to_string(StartServer({{"ZEMRA_TEST_BAD_PING", "1"}})); }

  // The installed service program of the version fallback.
  void InstallServiceProgram() {
    fs::create_symlink(TEST_SERVER_BIN, pf_ / "Vazerazuro" / "bin" / "zemra_server");
  }
  void InstallScript(const std::string& body) {
    fs::path p = pf_ / "Vazerazuro" / "bin" / "zemra_server";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path LogFile() const { return pf_ / "Vazerazuro" / "logs" / "zemractl.log"; }

  // ---- the scripted service ----

  // Starts the scripted server once per test; answers the --daemon-port value.
  std::string ServicePort() {
    if (service_port_.empty()) {
      service_port_ = std::to_string(StartServer({{"ZEMRA_TEST_SCRIPT", ScriptFile().string()},
                                                  {"ZEMRA_TEST_RECORD", RecordFile().string()}}));
    }
    return service_port_;
  }
  fs::path ScriptFile() const { return dir_ / "script.json"; }
  fs::path RecordFile() const { return dir_ / "requests.jsonl"; }
  // Sets the answers of the scripted server (read at every request).
  void Script(const nlohmann::json& script) { std::ofstream(ScriptFile()) << script.dump(); }
  // The requests received since the last call, as {"method", "request"}.
  std::vector<nlohmann::json> TakeRequests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(RecordFile());
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    }
    in.close();
    std::ofstream(RecordFile(), std::ios::trunc);
    return out;
  }
  // Runs zemractl against the scripted service (the --daemon-port is added
  // at the end), with `input` on its standard input.
  RunResult RunOnService(std::vector<std::string> args, const std::string& input = "",
                         const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), ZEMRACTL_BIN);
    args.push_back("--daemon-port");
    args.push_back(ServicePort());
    return RunWithInput(args, input, extra);
  }
  // A completion request against the scripted service: the candidates and
  // the directive line, as the shell scripts read them.
  std::string Complete(const std::vector<std::string>& words) {
    std::vector<std::string> args = {ZEMRACTL_BIN, "__completeNoDesc", "--daemon-port", ServicePort()};
    args.insert(args.end(), words.begin(), words.end());
    return RunProgram(args).out;
  }

  fs::path dir_, pf_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> servers_;
  std::string service_port_;
  fs::path stdin_path_ = "/dev/null";
};

inline bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// One command line against the scripted service: what it must print, its
// exit status as the shell sees it, and the requests it must send.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  nlohmann::json script;  // answers of the service (null: empty replies)
  int status;
  std::string out;       // standard output, exactly
  std::string err;       // standard error starts with this ("" = must be empty)
  nlohmann::json requests;  // the requests after Ping, as [{"method", "request"}]; null: not checked
  std::string input = "";   // standard input
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class CommandTest : public ClientTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  void Check(const CommandCase& c) {
    Script(c.script.is_null() ? nlohmann::json::object() : c.script);
    RunResult r = RunOnService(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(StartsWith(r.err, c.err)) << r.err;
    }
    if (!c.requests.is_null()) {
      std::vector<nlohmann::json> got = TakeRequests();
      EXPECT_EQ(nlohmann::json(got), c.requests) << nlohmann::json(got).dump(1);
    }
  }
};

inline std::string CaseName(const ::testing::TestParamInfo<CommandCase>& i) { return i.param.name; }

}  // namespace zemractl_test
