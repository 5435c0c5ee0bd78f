// The questions on a real terminal (a pseudo-terminal): menus answered with
// keys, the SED key read with echo off, and the terminal's settings back as
// they were after every way out, Ctrl-C included.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

using nlohmann::json;

class TerminalTest : public ClientTest {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    ClientTest::TearDown();
  }

  // Starts zemractl on a new terminal; the test keeps both ends open, so it
  // can read the terminal's settings after the program has ended.
  void Start(std::vector<std::string> args) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    args.insert(args.begin(), ZEMRACTL_BIN);
    args.push_back("--daemon-port");
    args.push_back(ServicePort());
    std::vector<std::string> env = Env({});
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      std::vector<char*> a, e;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }

  // Reads the terminal until `text` has appeared (10 s at most).
  bool WaitFor(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, static_cast<size_t>(n));
      }
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Waits for the program to end; its exit status. What it wrote last can
  // still be on its way through the terminal when it has ended (the kernel
  // moves a terminal's output on later): read that with WaitFor.
  int Wait() {
    int st = 0;
    // Drain what the program still writes so it never blocks on a full terminal;
    // a program still running after 20 s has hung and is killed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(child_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) kill(child_, SIGKILL);
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[512];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) screen_.append(buf, static_cast<size_t>(n));
      }
    }
    child_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  termios Settings() {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

  int master_ = -1, slave_ = -1;
  pid_t child_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

TEST_F(TerminalTest, KeyIsReadWithEchoOff) {
  Script(json::object());
  Start({"edit", "config", "sed", "nqn.x"});
  ASSERT_TRUE(WaitFor("Enter Key: ")) << screen_;
  EXPECT_EQ(Settings().c_lflag & ECHO, 0u);
  Type("pty-secret\r");
  EXPECT_EQ(Wait(), 0) << screen_;
  EXPECT_TRUE(WaitFor("Edit config successfully.")) << screen_;
  EXPECT_EQ(screen_.find("pty-secret"), std::string::npos) << screen_;
  EXPECT_NE(Settings().c_lflag & ECHO, 0u);
  std::vector<json> got = TakeRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["request"]["sed_conf"]["key_map"]["nqn.x"]["range_key"]["0"], "pty-secret");
}

TEST_F(TerminalTest, CtrlCAtTheKeyRestoresEcho) {
  Script(json::object());
  Start({"edit", "config", "sed", "nqn.x"});
  ASSERT_TRUE(WaitFor("Enter Key: ")) << screen_;
  EXPECT_EQ(Settings().c_lflag & ECHO, 0u);
  Type("\x03");
  EXPECT_EQ(Wait(), 3) << screen_;
  EXPECT_TRUE(WaitFor("Edit config failed: Failed to read key")) << screen_;
  termios t = Settings();
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  EXPECT_NE(t.c_lflag & ICANON, 0u);
  EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(TerminalTest, MenusAnsweredWithKeys) {
  Script({{"PhysicalDriveList",
           {{"reply",
             {{"physical_drives",
               {{{"pd_id", 0}, {"guid", "nqn.a"}, {"sector_num", "2000000"}},
                {{"pd_id", 4}, {"guid", "nqn.e"}, {"sector_num", "2000000"}},
                {{"pd_id", 5}, {"guid", "nqn.f"}, {"sector_num", "2000000"}}}}}}}},
          {"DriveGroupCreate", {{"reply", {{"dg_id", 2}}}}}});
  Start({"icreate", "dg"});
  ASSERT_TRUE(WaitFor("> RAID0")) << screen_;
  EXPECT_EQ(Settings().c_lflag & (ECHO | ICANON), 0u);  // keys, not lines
  Type("\x1b[B\x1b[Bj\r");                               // down three times: RAID5
  ASSERT_TRUE(WaitFor("? Drive group RAID mode: RAID5")) << screen_;
  ASSERT_TRUE(WaitFor("[ ]  PD ID:5")) << screen_;
  Type(" \x1b[B\x1b[B \x1b[A\r");  // check PD0 and PD5
  ASSERT_TRUE(WaitFor("(y/N)")) << screen_;
  EXPECT_NE(Settings().c_lflag & ECHO, 0u);  // a plain line again
  Type("y\r");
  EXPECT_EQ(Wait(), 0) << screen_;
  EXPECT_TRUE(WaitFor("Icreate drive group DG2 successfully.")) << screen_;
  std::vector<json> got = TakeRequests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["request"]["pd_ids"], json::array({0, 5}));
  EXPECT_EQ(got[1]["request"]["mode"], "DGM_RAID5");
}

TEST_F(TerminalTest, CtrlCInAMenuRestoresTheTerminal) {
  Script(json::object());
  Start({"icreate", "dg"});
  ASSERT_TRUE(WaitFor("> RAID0")) << screen_;
  Type("\x03");
  EXPECT_EQ(Wait(), 2) << screen_;
  EXPECT_TRUE(WaitFor("Icreate drive group failed: interrupt")) << screen_;
  termios t = Settings();
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  EXPECT_NE(t.c_lflag & ICANON, 0u);
  EXPECT_NE(t.c_lflag & ISIG, 0u);
  EXPECT_TRUE(TakeRequests().empty());
}

}  // namespace
}  // namespace zemractl_test
