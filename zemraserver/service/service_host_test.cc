/*
 * Unit tests for three host pieces, each checked against its own table or call sequence. The
 * command-line parser is checked against rows of arguments with the expected action, the port, and
 * whether a refusal text is set. The driver's CPU count is checked as clamped. The ShutdownCleaner
 * list is checked to run callbacks newest first, each once, to drop them on dismiss, and to run
 * leftovers at destruction.
 */
#include "zemraserver/service/service_host.h"

#include <gtest/gtest.h>

#include "zemraserver/service/server_run.h"
#include "zemraserver/common/shutdown_cleaner.h"

namespace zemra {
namespace {

// Rows cover case-blind words and "-p" alone or after "debug". A missing or refused port keeps the
// default 50056, and unknown words such as "start" or "installer" fall back to the dispatcher.
TEST(EntryCommand, Table) {
  struct Case {
    std::vector<std::string> args;
    EntryAction action;
    int port;
    // Only whether a refusal text exists is compared, never its wording.
    bool port_error;
  } cases[] = {
      {{}, EntryAction::kDispatcher, 50056, false},
      {{"install"}, EntryAction::kInstall, 50056, false},
      {{"InStAlL"}, EntryAction::kInstall, 50056, false},
      {{"UNINSTALL"}, EntryAction::kUninstall, 50056, false},
      {{"-v"}, EntryAction::kVersion, 50056, false},
      {{"-V"}, EntryAction::kVersion, 50056, false},
      {{"debug"}, EntryAction::kDebug, 50056, false},
      {{"DeBuG"}, EntryAction::kDebug, 50056, false},
      {{"debug", "-p", "6001"}, EntryAction::kDebug, 6001, false},
      {{"debug", "-P", "x"}, EntryAction::kDebug, 50056, true},
      {{"-p", "6000"}, EntryAction::kDispatcher, 6000, false},
      {{"-P", "65535"}, EntryAction::kDispatcher, 65535, false},
      {{"-p"}, EntryAction::kDispatcher, 50056, false},
      {{"-p", "x"}, EntryAction::kDispatcher, 50056, true},
      {{"-p", "0"}, EntryAction::kDispatcher, 50056, true},
      {{"-p", "65536"}, EntryAction::kDispatcher, 50056, true},
      {{"-p", "-1"}, EntryAction::kDispatcher, 50056, true},
      {{"-p", "+80"}, EntryAction::kDispatcher, 50056, true},
      {{"-p", "80x"}, EntryAction::kDispatcher, 50056, true},
      {{"-p", ""}, EntryAction::kDispatcher, 50056, true},
      {{"-p", "99999999999999999999"}, EntryAction::kDispatcher, 50056, true},
      {{"start"}, EntryAction::kDispatcher, 50056, false},
      {{"installer"}, EntryAction::kDispatcher, 50056, false},
  };
  for (auto& c : cases) {
    std::string name;
    // Builds a label such as "[-p][x]" so a failing row names its arguments; an empty argument
    // shows as "[]".
    for (auto& a : c.args) name += "[" + a + "]";
    EntryCommand cmd = parse_entry_command(c.args);
    EXPECT_EQ(cmd.action, c.action) << name;
    EXPECT_EQ(cmd.port, c.port) << name;
    EXPECT_EQ(!cmd.port_error.empty(), c.port_error) << name << " " << cmd.port_error;
  }
}

TEST(ServerRun, CpuCountIsLimitedTo128) {
  const std::pair<int, unsigned> cases[] = {{1, 1}, {8, 8}, {128, 128}, {129, 128}, {4096, 128},
                                            {-5, 128}, {0, 0}};
  // Per the table, 129 and 4096 give 128, -5 also gives 128, and 0 stays 0.
  for (auto [cpus, want] : cases) EXPECT_EQ(cpunr_from_driver(cpus), want) << cpus;
}

TEST(ShutdownCleaner, RunsLastRegisteredFirstOnce) {
  std::vector<int> order;
  {
    ShutdownCleaner c;
    for (int i = 1; i <= 3; ++i) c.add([&order, i] { order.push_back(i); });
    c.run_all();
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    // run_all empties the list, so the callback added next is the only one left for the
    // destructor.
    EXPECT_EQ(c.size(), 0u);
    c.add([&order] { order.push_back(4); });
  }  // destruction runs what is left
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
}

TEST(ShutdownCleaner, DismissCallsNothing) {
  int calls = 0;
  {
    ShutdownCleaner c;
    c.add([&] { ++calls; });
    c.dismiss();
  }
  EXPECT_EQ(calls, 0);
}

TEST(ShutdownCleaner, ThrowingCallbackLeavesTheRest) {
  std::vector<int> order;
  ShutdownCleaner c;
  c.add([&] { order.push_back(1); });
  c.add([] { throw std::runtime_error("boom"); });
  c.add([&] { order.push_back(3); });
  // The throwing callback runs after 3 and stops run_all, so 1 stays queued, which is why size is
  // 1.
  EXPECT_THROW(c.run_all(), std::runtime_error);
  EXPECT_EQ(order, (std::vector<int>{3}));
  EXPECT_EQ(c.size(), 1u);
  c.run_all();  // the mutex was released; the rest runs
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace zemra
