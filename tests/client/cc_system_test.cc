// The consistency-check commands of the real zemractl against the scripted
// test server: exit status, result line and the requests the server got.
#include <gtest/gtest.h>

#include "tests/client/run_client.h"

namespace {

using zemra_test::ClientRun;

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

struct CCCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err_line;               // the first line on standard error
  std::vector<std::string> requests;  // what the server received
  friend void PrintTo(const CCCase& c, std::ostream* os) { *os << c.name; }
};

using CCClient = zemra_test::ClientFolder;

class CCTest : public zemra_test::ClientFolder, public ::testing::WithParamInterface<CCCase> {};

TEST_P(CCTest, StatusLineAndRequests) {
  const CCCase& c = GetParam();
  int port = StartTestServer();
  std::vector<std::string> args = c.args;
  args.push_back("--daemon-port");
  args.push_back(std::to_string(port));
  ClientRun r = Client(args, {{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(StartsWith(r.err, c.err_line + "\n")) << r.err;
  if (c.status == 3) EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_EQ(Requests(), c.requests);
  EXPECT_EQ(r.out, "");
}

const char kSetOk[] = "Set consistency check successfully.";
const char kSetFail[] = "Set consistency check failed: ";

INSTANTIATE_TEST_SUITE_P(
    Client, CCTest,
    ::testing::Values(
        CCCase{"daily", {"set", "cc", "schedule_mode", "daily", "2022/05/01", "13"}, 0, kSetOk,
               {"CCSetScheduleMode mode: CCS_DAILY base_epoch: 1651402800"}},
        CCCase{"off", {"set", "consistency_check", "schedule_mode", "off"}, 0, kSetOk, {"CCSetScheduleMode "}},
        CCCase{"feb30", {"set", "cc", "schedule_mode", "daily", "2023/02/30", "0"}, 3,
               std::string(kSetFail) + "Invalid date: 2023/02/30", {}},
        CCCase{"month13", {"set", "cc", "schedule_mode", "daily", "2023/13/01", "0"}, 3,
               std::string(kSetFail) + "Invalid month: 13", {}},
        CCCase{"hour24", {"set", "cc", "schedule_mode", "weekly", "2023/12/01", "24"}, 3,
               std::string(kSetFail) + "Invalid hour: 24", {}},
        CCCase{"off_with_date", {"set", "cc", "schedule_mode", "off", "2022/05/01", "13"}, 3,
               std::string(kSetFail) + "Need exactly 2 arguments", {}},
        CCCase{"too_few", {"set", "cc", "schedule_mode"}, 3,
               std::string(kSetFail) + "Requires at least 2 argument(s)", {}},
        CCCase{"unknown_setting", {"set", "cc", "speed", "high"}, 3,
               std::string(kSetFail) + "Unknown consistency check config: speed", {}},
        CCCase{"policy", {"set", "cc", "policy", "auto_fix"}, 0, kSetOk, {"CCSetPolicy policy: CCP_AUTO_FIX"}},
        CCCase{"bad_policy", {"set", "cc", "policy", "fix"}, 3,
               std::string(kSetFail) + "Unknown consistency check policy: fix", {}},
        CCCase{"excluded_none", {"set", "cc", "excluded_dgs", "none"}, 0, kSetOk, {"CCSetExcludedDGs "}},
        CCCase{"excluded_ranges", {"set", "cc", "excluded_dgs", "0-1", "3", "1"}, 0, kSetOk,
               {"CCSetExcludedDGs dg_ids: 0 dg_ids: 1 dg_ids: 3"}},
        // "none" among other words is an id like any other: not a number.
        CCCase{"none_and_id", {"set", "cc", "excluded_dgs", "none", "1"}, 2,
               std::string(kSetFail) + "parsing \"none\": invalid syntax", {}},
        CCCase{"excluded_range_error", {"set", "cc", "excluded_dgs", "4"}, 2,
               std::string(kSetFail) + "Out of range: Min=0, Max=3, Input=4", {}},
        CCCase{"start_all", {"start", "cc", "manual_task"}, 0, "Start consistency check successfully.",
               {"CCStartManualTask "}},
        CCCase{"start_policy", {"start", "cc", "manual_task", "-p", "auto_fix", "2", "3"}, 0,
               "Start consistency check successfully.",
               {"CCStartManualTask dg_ids: 2 dg_ids: 3 policy: CCP_AUTO_FIX"}},
        CCCase{"start_dg4", {"start", "cc", "manual_task", "4"}, 3,
               "Start consistency check failed: Invalid DG IDs: Out of range: Min=0, Max=3, Input=4", {}},
        CCCase{"start_other_task", {"start", "cc", "auto_task"}, 3,
               "Start consistency check failed: only manual_task supported", {}},
        CCCase{"start_bad_policy", {"start", "cc", "manual_task", "--policy", "none"}, 3,
               "Start consistency check failed: Unknown consistency check policy: none", {}},
        CCCase{"start_no_args", {"start", "cc"}, 3, "Start consistency check failed: Requires at least 1 argument(s)",
               {}},
        CCCase{"stop", {"stop", "cc", "current_task"}, 0, "Stop consistency check successfully.",
               {"CCStopCurrentTask "}},
        CCCase{"stop_manual", {"stop", "cc", "manual_task"}, 3,
               "Stop consistency check failed: only current_task supported", {}},
        CCCase{"stop_two", {"stop", "cc", "current_task", "x"}, 3,
               "Stop consistency check failed: Requires exactly 1 argument(s)", {}}));

TEST_F(CCClient, ServiceRefusalIsTheExitCode) {
  int port = StartTestServer({{"ZEMRA_TEST_CC_CODE", "5"},
                              {"ZEMRA_TEST_CC_MESSAGE", "Failed to stop current CC: No running CC task."}});
  ClientRun r = Client({"stop", "cc", "current_task", "--daemon-port", std::to_string(port)});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Stop consistency check failed: Failed to stop current CC: No running CC task.\n");

  r = Client({"start", "cc", "manual_task", "--daemon-port", std::to_string(port), "--format", "json"});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.out.find("\"ErrorCode\": 5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"Result\": null"), std::string::npos) << r.out;
}

TEST_F(CCClient, ServiceCheckComesBeforeTheArguments) {
  // A service that answers Ping wrongly counts as down: code 9, nothing sent.
  int port = StartTestServer({{"ZEMRA_TEST_BAD_PING", "1"}});
  ClientRun r = Client({"set", "cc", "schedule_mode", "daily", "2023/02/30", "0", "--daemon-port",
                        std::to_string(port)});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Set consistency check failed: ZEMRA service is not running\n");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CCClient, CompletionOffersTheWordsOfEachPosition) {
  struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"set", "cc", ""}, "schedule_mode\npolicy\nexcluded_dgs\n:4\n"},
      {{"set", "cc", "schedule_mode", "d"}, "daily\n:4\n"},
      {{"set", "cc", "policy", ""}, "stop_on_error\nauto_fix\n:4\n"},
      {{"set", "cc", "policy", "auto_fix", ""}, ":4\n"},
      {{"start", "cc", "m"}, "manual_task\n:4\n"},
      {{"stop", "cc", ""}, "current_task\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__completeNoDesc"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ClientRun r = Client(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << c.words.back();
  }
}

}  // namespace
