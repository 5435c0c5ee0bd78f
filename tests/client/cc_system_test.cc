// The consistency-check commands of the real zemractl against the scripted
// test server: exit status, result line and the requests the server got.
#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

using nlohmann::json;

// Local times are those of a fixed zone rule (CET/CEST), so the epochs below
// hold on any machine.
class CCTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The POSIX rule makes CET UTC+1 and CEST UTC+2 between the last Sundays of March and October.
    // The daily case's 2022/05/01 13:00 therefore falls in CEST, which is 11:00 UTC: 1651363200 +
    // 39600 = 1651402800, the expected base_epoch. Because env_ overrides the inherited
    // environment in Env, the host's own zone cannot change the result.
    env_["TZ"] = "CET-1CEST,M3.5.0,M10.5.0/3";
  }
};

// Builds the expected record of one command: a one-element array holding {"method", "request"}.
// Check compares this with the whole list read back by TakeRequests, so one extra request would
// fail the case.
json Req(const char* method, json request) { return json::array({{{"method", method}, {"request", request}}}); }

// This is an empty array, not null. Check still reads the record, so a refused command must leave
// no request in it, not merely print the right error.
const json kNone = json::array();
const char kSetOk[] = "Set consistency check successfully.\n";
// This is a std::string, not a char array, so that kSetFail + "..." concatenates; two string
// literals cannot be added.
const std::string kSetFail = "Set consistency check failed: ";

// Check scripts the server, runs zemractl with --daemon-port appended, and then compares four
// things: status, stdout exactly, stderr by prefix, and the requests.
TEST_P(CCTest, Command) { Check(GetParam()); }

// The expected stderr is only a prefix, so cases ending in "Usage:" pin the message and the start
// of the usage text. In excluded_ranges, "0-1", "3" and "1" give [0, 1, 3]: the range expands, and
// the repeated 1 appears once. In service_code and the start/stop failures, the code the script
// answers becomes the exit status. In json_record, the record goes to stdout while the message
// still goes to stderr.
INSTANTIATE_TEST_SUITE_P(
    Client, CCTest,
    ::testing::Values(
        CommandCase{"daily", {"set", "cc", "schedule_mode", "daily", "2022/05/01", "13"}, nullptr, 0, "", kSetOk,
                    Req("CCSetScheduleMode", {{"mode", "CCS_DAILY"}, {"base_epoch", "1651402800"}})},
        CommandCase{"off", {"set", "consistency_check", "schedule_mode", "off"}, nullptr, 0, "", kSetOk,
                    Req("CCSetScheduleMode", {{"mode", "CCS_OFF"}, {"base_epoch", "0"}})},
        CommandCase{"feb30", {"set", "cc", "schedule_mode", "daily", "2023/02/30", "0"}, nullptr, 3, "",
                    kSetFail + "Invalid date: 2023/02/30\nUsage:", kNone},
        CommandCase{"month13", {"set", "cc", "schedule_mode", "daily", "2023/13/01", "0"}, nullptr, 3, "",
                    kSetFail + "Invalid month: 13\nUsage:", kNone},
        CommandCase{"hour24", {"set", "cc", "schedule_mode", "weekly", "2023/12/01", "24"}, nullptr, 3, "",
                    kSetFail + "Invalid hour: 24\nUsage:", kNone},
        CommandCase{"off_with_date", {"set", "cc", "schedule_mode", "off", "2022/05/01", "13"}, nullptr, 3, "",
                    kSetFail + "Need exactly 2 arguments\n", kNone},
        CommandCase{"too_few", {"set", "cc", "schedule_mode"}, nullptr, 3, "",
                    kSetFail + "Requires at least 2 argument(s)\n", kNone},
        CommandCase{"unknown_setting", {"set", "cc", "speed", "high"}, nullptr, 3, "",
                    kSetFail + "Unknown consistency check config: speed\n", kNone},
        CommandCase{"policy", {"set", "cc", "policy", "auto_fix"}, nullptr, 0, "", kSetOk,
                    Req("CCSetPolicy", {{"policy", "CCP_AUTO_FIX"}})},
        CommandCase{"bad_policy", {"set", "cc", "policy", "fix"}, nullptr, 3, "",
                    kSetFail + "Unknown consistency check policy: fix\n", kNone},
        CommandCase{"excluded_none", {"set", "cc", "excluded_dgs", "none"}, nullptr, 0, "", kSetOk,
                    Req("CCSetExcludedDGs", {{"dg_ids", json::array()}})},
        CommandCase{"excluded_ranges", {"set", "cc", "excluded_dgs", "0-1", "3", "1"}, nullptr, 0, "", kSetOk,
                    Req("CCSetExcludedDGs", {{"dg_ids", {0, 1, 3}}})},
        // "none" among other words is an id like any other: not a number, and
        // the expansion's error has no status code.
        CommandCase{"none_and_id", {"set", "cc", "excluded_dgs", "none", "1"}, nullptr, 2, "",
                    kSetFail + "parsing \"none\": invalid syntax\n", kNone},
        CommandCase{"excluded_range_error", {"set", "cc", "excluded_dgs", "4"}, nullptr, 2, "",
                    kSetFail + "Out of range: Min=0, Max=3, Input=4\n", kNone},
        CommandCase{"service_code", {"set", "cc", "policy", "stop_on_error"},
                    {{"CCSetPolicy", {{"code", 9}, {"message", "CC config is locked"}}}}, 9, "",
                    kSetFail + "CC config is locked\n", Req("CCSetPolicy", {{"policy", "CCP_STOP_ON_ERROR"}})},
        CommandCase{"start_all", {"start", "cc", "manual_task"}, nullptr, 0, "",
                    "Start consistency check successfully.\n",
                    Req("CCStartManualTask", {{"dg_ids", json::array()}, {"policy", "CCP_NONE"}})},
        CommandCase{"start_policy", {"start", "cc", "manual_task", "-p", "auto_fix", "2", "3"}, nullptr, 0, "",
                    "Start consistency check successfully.\n",
                    Req("CCStartManualTask", {{"dg_ids", {2, 3}}, {"policy", "CCP_AUTO_FIX"}})},
        CommandCase{"start_running", {"start", "cc", "manual_task", "0"},
                    {{"CCStartManualTask",
                      {{"code", 6}, {"message", "Failed to start manual CC: Another CC task is running."}}}},
                    6, "", "Start consistency check failed: Failed to start manual CC: Another CC task is running.\n",
                    Req("CCStartManualTask", {{"dg_ids", {0}}, {"policy", "CCP_NONE"}})},
        CommandCase{"start_dg4", {"start", "cc", "manual_task", "4"}, nullptr, 3, "",
                    "Start consistency check failed: Invalid DG IDs: Out of range: Min=0, Max=3, Input=4\n", kNone},
        CommandCase{"start_other_task", {"start", "cc", "auto_task"}, nullptr, 3, "",
                    "Start consistency check failed: only manual_task supported\n", kNone},
        CommandCase{"start_bad_policy", {"start", "cc", "manual_task", "--policy", "none"}, nullptr, 3, "",
                    "Start consistency check failed: Unknown consistency check policy: none\n", kNone},
        CommandCase{"start_no_args", {"start", "cc"}, nullptr, 3, "",
                    "Start consistency check failed: Requires at least 1 argument(s)\n", kNone},
        CommandCase{"stop", {"stop", "cc", "current_task"}, nullptr, 0, "", "Stop consistency check successfully.\n",
                    Req("CCStopCurrentTask", json::object())},
        CommandCase{"stop_none_running", {"stop", "cc", "current_task"},
                    {{"CCStopCurrentTask", {{"code", 5}, {"message", "Failed to stop current CC: No running CC task."}}}},
                    5, "", "Stop consistency check failed: Failed to stop current CC: No running CC task.\n",
                    Req("CCStopCurrentTask", json::object())},
        CommandCase{"stop_manual", {"stop", "cc", "manual_task"}, nullptr, 3, "",
                    "Stop consistency check failed: only current_task supported\n", kNone},
        CommandCase{"stop_two", {"stop", "cc", "current_task", "x"}, nullptr, 3, "",
                    "Stop consistency check failed: Requires exactly 1 argument(s)\n", kNone},
        CommandCase{"json_record", {"start", "cc", "manual_task", "--format", "json"},
                    {{"CCStartManualTask", {{"code", 5}, {"message", "Failed to start manual CC: No suitable DGs for CC."}}}},
                    5,
                    "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"Failed to start manual CC: No suitable DGs for "
                    "CC.\",\n    \"Result\": null\n}\n",
                    "Start consistency check failed: Failed to start manual CC: No suitable DGs for CC.\n",
                    Req("CCStartManualTask", {{"dg_ids", json::array()}, {"policy", "CCP_NONE"}})}),
    CaseName);

// 2023/02/30 is an invalid date, yet the command fails with status 9 and the service message, not
// with status 3 and "Invalid date". This shows the service is checked before the arguments are
// parsed.
TEST_F(ClientTest, CCServiceCheckComesBeforeTheArguments) {
  // A service that answers Ping wrongly counts as down: code 9, nothing sent.
  const std::string port = DownServicePort();
  // --daemon-port comes after the positional words; it is still taken as the flag, not as a date
  // or hour.
  RunResult r = Run({"set", "cc", "schedule_mode", "daily", "2023/02/30", "0", "--daemon-port", port});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Set consistency check failed: ZEMRA service is not running on port " + port + "\n");
}

// Each case prints the candidates one per line, followed by the ":4" directive line. Once the
// policy word is filled, nothing is offered. These runs pass no --daemon-port and start no
// scripted server.
TEST_F(ClientTest, CCCompletionOffersTheWordsOfEachPosition) {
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
    // The partial word is the last argument; "" asks for every candidate at that position.
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    // Tagging a failure with the partial word tells which case failed, because the cases share one
    // loop.
    EXPECT_EQ(r.out, c.out) << c.words.back();
  }
}

}  // namespace
}  // namespace zemractl_test
