#include "hostsim/shared_state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"

namespace hostsim {
namespace {

namespace fs = std::filesystem;

// Runs `fn` in `n` child processes at once, each with its own Host of the
// folder; answers when all have exited well.
template <class Fn>
void in_children(const fs::path& dir, int n, Fn fn) {
  std::vector<pid_t> kids;
  for (int c = 0; c < n; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        auto h = Host::open(dir);
        fn(*h, c);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", c, e.what());
        rc = 1;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Two processes (and this one) change one module and the running machine at
// once: every update is kept.
TEST(SharedState, ConcurrentProcessesLoseNothing) {
  ScopedHost host(basic_machine());
  constexpr int kEach = 300;
  in_children(host.dir(), 2, [](Host& h, int c) {
    for (int i = 0; i < kEach; ++i) {
      h.update_state("counter", [&](json& s) { s["n"] = s.value("n", 0) + 1; });
      h.update_machine([&](json& m) {
        std::string k = std::to_string(c);
        m["tally"][k] = m["tally"].is_object() ? m["tally"].value(k, 0) + 1 : 1;
        m["total"] = m.value("total", 0) + 1;
      });
    }
  });
  EXPECT_EQ(host->load_state("counter")["n"], 2 * kEach);
  json m = host->machine();
  EXPECT_EQ(m["total"], 2 * kEach);
  EXPECT_EQ(m["tally"], (json{{"0", kEach}, {"1", kEach}}));
  // The description stays as create wrote it.
  EXPECT_FALSE(host->description().contains("total"));
  std::ifstream f(host.dir() / "machine.json");
  EXPECT_FALSE(json::parse(f).contains("total"));
}

// Another process's change is seen at this process's next read, however
// close in time: rounds of write-then-read through a pipe, far faster than a
// file-time tick.
TEST(SharedState, ChangeIsSeenAtOnceByAnotherProcess) {
  ScopedHost host(basic_machine());
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  constexpr int kRounds = 200;
  (void)host->view();  // cached before the child starts
  (void)host->state_view("x");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto h = Host::open(host.dir());
    for (int i = 1; i <= kRounds; ++i) {
      char b;
      if (::read(to_child[0], &b, 1) != 1) ::_exit(2);
      h->update_state("x", [&](json& s) { s["v"] = i; });
      h->update_machine([&](json& m) { m["cpu"]["count"] = i; });
      if (::write(to_parent[1], "k", 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  int missed = 0;
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    char b;
    ASSERT_EQ(::read(to_parent[0], &b, 1), 1);
    if (host->state_view("x")->value("v", 0) != i) ++missed;
    if (host->view()->at("cpu").value("count", 0) != i) ++missed;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(missed, 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// Reads of an unchanged module do not touch its file, an update that changes
// nothing writes nothing, and a real change bumps the generations.
TEST(SharedState, NoIdleReadsOrWrites) {
  ScopedHost host(basic_machine());
  SharedState& s = host->shared();
  host->update_state("m", [](json& v) { v["a"] = 1; });
  (void)host->view();
  const uint64_t gen = s.generation(), mod = s.generation("m");
  struct stat before{};
  ASSERT_EQ(::stat((host.dir() / "state/m.json").c_str(), &before), 0);
  const uint64_t reads = s.file_reads(), writes = s.file_writes();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(host->state_view("m")->value("a", 0), 1);
    host->update_state("m", [](json& v) { v["a"] = 1; });
    (void)host->view();
  }
  EXPECT_EQ(s.file_reads(), reads);
  EXPECT_EQ(s.file_writes(), writes);
  EXPECT_EQ(s.generation(), gen);
  struct stat after{};
  ASSERT_EQ(::stat((host.dir() / "state/m.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  host->update_state("m", [](json& v) { v["a"] = 2; });
  EXPECT_EQ(s.generation(), gen + 1);
  EXPECT_EQ(s.generation("m"), mod + 1);
  EXPECT_EQ(host->state_view("m")->value("a", 0), 2);
}

// The view is the description with the changes applied; a change undone
// leaves no trace.
TEST(SharedState, MachineChangesAreAPatchOfTheDescription) {
  json m = basic_machine();
  add_nvme_drive(m, 0, 1 << 20);
  ScopedHost host(m);
  host->update_machine([](json& v) { v["devices"][0]["present"] = false; });
  EXPECT_EQ(host->view()->at("devices")[0]["present"], false);
  EXPECT_FALSE(host->description()["devices"][0].contains("present"));
  host->update_machine([](json& v) { v["devices"][0].erase("present"); });
  EXPECT_EQ(*host->view(), host->description());
  EXPECT_TRUE(host->load_state("machine")["patch"].empty());
}

}  // namespace
}  // namespace hostsim
