/*
 * Tests for the delete command that run the CLI in-process against a fake service and a saved md
 * config, then check the exit code, the error stream, the JSON output and the requests the fake
 * recorded. SetUp clears the shared fake before each test, so the request counts cover only that
 * test. Tests with several phases clear it again between phases. The cases cover refused
 * arguments, partial failures reported as 1001, drive groups split between the service and the md
 * config, the descending VD order, the SED "all" confirmation prompt, and how event dates and
 * counts become request fields.
 */
#include "zemractl/internal/subcmd/delete/delete.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "zemractl/internal/mdutil/md_fixture_test_util.h"
#include "zemractl/internal/subcmd/list/fake_service_test_util.h"

namespace zemractl::del {
namespace {

using testing::FakeService;
using testing::RunCli;
using Doc = nlohmann::ordered_json;

// With no newline, find returns npos and substr keeps the whole string, so a one-line message
// compares as is.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The fake service is reached through FakeServiceEnv and is shared by every test, so SetUp must
// clear its canned replies, failures and recorded requests. md_ seeds the md config that DG and PD
// commands above the service range read.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override { svc().Clear(); }
  FakeService& svc() { return testing::FakeServiceEnv::Get().service(); }
  mdutil::testing::MDFixture md_;
};

// Copies a repeated proto field into a vector so it can be compared with a literal list in
// EXPECT_EQ.
template <typename R>
std::vector<uint32_t> Ids(const R& field) {
  return std::vector<uint32_t>(field.begin(), field.end());
}

// Arguments refused before anything is sent.
TEST_F(DeleteTest, RefusedArguments) {
  // Code 3 marks argument errors and code 9 marks targets that exist but may not be deleted this
  // way. PD ids in the 9 message keep input order ("33 1 32" lists "33,32"). "-e -1" counts as if
  // no option were given, while "-2" is refused as negative.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"pd"}, 3, "Delete physical drive failed: Requires at least 1 argument(s)"},
      {{"pd", "30-33"}, 9, "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please delete the DG directly."},
      {{"pd", "33", "1", "32"}, 9, "Delete physical drive failed: Cannot delete imported bootable PD: 33,32, please delete the DG directly."},
      {{"pd", "34"}, 3, "Delete physical drive failed: Specified PD ID in incorrect format: Out of range: Min=0, Max=33, Input=34"},
      {{"dg", "0-2", "5"}, 3, "Delete drive group failed: Specified DG ID incorrect: Out of range: Min=0, Max=4, Input=5"},
      {{"dg"}, 3, "Delete drive group failed: Requires at least 1 argument(s)"},
      {{"vd", "0"}, 3, "Delete virtual drive failed: Requires at least 2 argument(s)"},
      {{"vd", "4", "0"}, 9, "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG directly."},
      {{"vd", "5", "0"}, 9, "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG directly."},
      {{"vd", "8", "0"}, 3, "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"8\": value out of range"},
      {{"vd", "x", "0"}, 3, "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"vd", "0", "1-x"}, 3, "Delete virtual drive failed: Specified VD ID in incorrect format: 1-x"},
      // A reversed range names nothing: refused, never "deleted" with nothing sent.
      {{"vd", "0", "4-3"}, 3, "Delete virtual drive failed: Specified VD ID in incorrect format: 4-3"},
      {{"config"}, 3, "Delete config failed: Requires at least 1 argument(s)"},
      {{"config", "led", "x"}, 3, "Delete config failed: Requires exactly 1 argument(s)"},
      {{"config", "sed"}, 3, "Delete config failed: Requires exactly 2 argument(s)"},
      {{"config", "sed", "abc"}, 3, "Delete config failed: Invalid GUID: abc"},
      {{"config", "bogus"}, 3, "Delete config failed: Config not found: bogus"},
      {{"event"}, 3, "Delete event failed: Requires at least 1 argument(s)"},
      {{"event", "-e", "-1"}, 3, "Delete event failed: Requires at least 1 argument(s)"},
      {{"event", "-e", "-2"}, 3, "Delete event failed: Argument 'max_entries' cannot be negative"},
      {{"event", "-d", "2022/05"}, 3, "Delete event failed: Failed to parse date: 2022/05"},
      {{"event", "-d", "2022/x/01"}, 3, "Delete event failed: Failed to parse date: 2022/x/01"},
      {{"event", "-e", "5", "x"}, 3, "Delete event failed: Unexpected argument(s): x (event takes at most 0)"},
  };
  // Each case is prefixed with "delete" so that only the subcommand and its arguments are listed
  // in the table.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"delete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCli(args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(FirstLine(r.err), c.err);
    // Usage text is printed exactly for code 3, so the refusals with code 9 must come without it.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.code == 3) << r.err;
  }
  // Checked once after the loop: none of the refused cases may have reached the service.
  EXPECT_TRUE(svc().Methods().empty());
}

// The reply lists only the failure. Every other requested id counts as a success, printed in
// request order, with the failures after them. One failure turns the exit code into 1001.
TEST_F(DeleteTest, PhysicalDrivesWithOneFailure) {
  ::zmapi::PhysicalDriveDeleteReply reply;
  auto* f = reply.add_failed_pds();
  f->set_id(1);
  f->set_code(9);
  f->set_error_message("PD1 is in use");
  svc().Reply("PhysicalDriveDelete", reply);
  auto r = RunCli({"delete", "pd", "0-2", "1"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.err,
            "Delete physical drive failed: Failed to delete some PDs.\n"
            "Delete physical drive PD0 successfully.\n"
            "Delete physical drive PD2 successfully.\n"
            "Delete physical drive PD1 failed: PD1 is in use\n");
  auto reqs = svc().Requests<::zmapi::PhysicalDriveDeleteRequest>("PhysicalDriveDelete");
  ASSERT_EQ(reqs.size(), 1u);
  // "0-2" and "1" expand to 0,1,2,1. The repeated 1 is sent only once, and ids keep the order they
  // first appear.
  EXPECT_EQ(Ids(reqs[0].pd_ids()), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(reqs[0].replace());
  // The canned reply is still in place. Only PD1 is requested and it fails, so SuccessfulPdIds is
  // empty. In json mode the error stream carries only the summary line and no per-drive lines.
  auto j = RunCli({"delete", "pd", "1", "--format", "json"});
  EXPECT_EQ(j.err, "Delete physical drive failed: Failed to delete some PDs.\n");
  EXPECT_EQ(Doc::parse(j.out).dump(),
            R"({"ErrorCode":1001,"ErrorMessage":"Failed to delete some PDs.","Result":{"SuccessfulPdIds":[],)"
            R"("FailedPdIds":[{"Id":1,"ErrorCode":9,"ErrorMessage":"PD1 is in use"}]}})");
}

// DG4 holds PD32 in the md config. Ids 3, 1 and 2 go to the service in one request, with the
// repeated 1 dropped. DG4 is removed from the md config, and its PD entry goes with it.
TEST_F(DeleteTest, DriveGroupsServiceThenMd) {
  ::zmapi::MDConfig c;
  (*c.mutable_dg_map())[4].set_id(4);
  (*(*c.mutable_dg_map())[4].mutable_pds())[32] = "nqn.a";
  (*c.mutable_pd_map())[32].set_id(32);
  md_.SaveConfig(c);
  auto r = RunCli({"delete", "dg", "3,1", "1-2", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Delete drive group successfully.\n"
            "Delete drive group DG3 successfully.\n"
            "Delete drive group DG1 successfully.\n"
            "Delete drive group DG2 successfully.\n"
            "Delete drive group DG4 successfully.\n");
  auto reqs = svc().Requests<::zmapi::DriveGroupDeleteRequest>("DriveGroupDelete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Ids(reqs[0].dg_ids()), (std::vector<uint32_t>{3, 1, 2}));
  ::zmapi::MDConfig after;
  // LoadMDConfig returns an error value that is empty on success, so ASSERT_FALSE means the load
  // worked.
  ASSERT_FALSE(mdutil::LoadMDConfig(&after));
  EXPECT_EQ(after.dg_map_size(), 0);
  EXPECT_EQ(after.pd_map_size(), 0);

  // DG4 is gone now: the md delete alone, no request, 1001 with its line.
  svc().Clear();
  auto again = RunCli({"delete", "dg", "4"});
  EXPECT_EQ(again.code, 1001);
  EXPECT_EQ(again.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG4 failed: DG4 not found\n");
  EXPECT_TRUE(svc().Methods().empty());
  auto j = RunCli({"delete", "dg", "4", "--format", "json"});
  EXPECT_EQ(Doc::parse(j.out)["Result"].dump(),
            R"({"SuccessfulDgIds":[],"FailedDgIds":[{"Id":4,"ErrorCode":5,"ErrorMessage":"DG4 not found"}]})");
}

// The service call runs first. When it fails as a whole, the exit code comes from its status
// (FAILED_PRECONDITION gives 9), and the md part never runs, so DG4 survives.
TEST_F(DeleteTest, DriveGroupWholeCallFailureLeavesMdAlone) {
  ::zmapi::MDConfig c;
  (*c.mutable_dg_map())[4].set_id(4);
  md_.SaveConfig(c);
  svc().Fail("DriveGroupDelete", grpc::StatusCode::FAILED_PRECONDITION, "busy");
  auto r = RunCli({"delete", "dg", "0", "4"});
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "Delete drive group failed: busy\n");
  ::zmapi::MDConfig after;
  ASSERT_FALSE(mdutil::LoadMDConfig(&after));
  EXPECT_EQ(after.dg_map_size(), 1);
}

// The ids are given as 1,3,2 but sent and reported in descending order 3,2,1. --force sets the
// force field.
TEST_F(DeleteTest, VirtualDrivesSentDescending) {
  auto r = RunCli({"delete", "vd", "0", "1", "3", "2", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Delete virtual drive successfully.\n"
            "Delete virtual drive DG0/VD3 successfully.\n"
            "Delete virtual drive DG0/VD2 successfully.\n"
            "Delete virtual drive DG0/VD1 successfully.\n");
  auto reqs = svc().Requests<::zmapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dg_id(), 0u);
  EXPECT_EQ(Ids(reqs[0].vd_ids()), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_TRUE(reqs[0].force());

  svc().Clear();
  ::zmapi::VirtualDriveDeleteReply reply;
  for (uint32_t id : {5, 0}) {
    auto* f = reply.add_failed_vds();
    f->set_id(id);
    f->set_code(5);
    f->set_error_message("VD" + std::to_string(id) + " not found");
  }
  svc().Reply("VirtualDriveDelete", reply);
  // "--" ends option parsing so that "-1" is read as the DG id. It is sent as a uint32 and wraps
  // to 4294967295. The failed VDs are reported in reply order, 5 before 0.
  auto all = RunCli({"delete", "vd", "--format", "json", "--", "-1", "0", "5"});
  EXPECT_EQ(all.code, 1001) << all.err;
  EXPECT_EQ(Doc::parse(all.out)["Result"].dump(),
            R"({"DgId":4294967295,"SuccessfulVdIds":[],"FailedVdIds":[{"Id":5,"ErrorCode":5,"ErrorMessage":"VD5 not found"},)"
            R"({"Id":0,"ErrorCode":5,"ErrorMessage":"VD0 not found"}]})");
  reqs = svc().Requests<::zmapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dg_id(), 4294967295u);
  EXPECT_FALSE(reqs[0].force());
}

// The prompt goes to the output stream and the answer is read from input. A trailing CRLF is
// accepted. The phrase must otherwise match exactly, and "all" is sent as sed_req flags 1.
TEST_F(DeleteTest, AllSedKeysNeedTheConfirmationPhrase) {
  auto ok = RunCli({"delete", "config", "sed", "all"}, "HHBQDIBVXQRHVTFF\r\n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "Do you really want to delete all SED key?\nRepeat HHBQDIBVXQRHVTFF to continue: ");
  EXPECT_EQ(ok.err, "Delete config successfully.\n");
  auto reqs = svc().Requests<::zmapi::ConfigDeleteRequest>("ConfigDelete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].type(), ::zmapi::CT_SED);
  EXPECT_EQ(reqs[0].sed_req().flags(), 1u);

  svc().Clear();
  // A lowercase answer, a leading space and empty input are each refused with code 3, and nothing
  // is sent.
  for (const char* answer : {"hhbqdibvxqrhvtff\n", " HHBQDIBVXQRHVTFF\n", ""}) {
    auto bad = RunCli({"delete", "config", "sed", "all"}, answer);
    EXPECT_EQ(bad.code, 3);
    EXPECT_EQ(FirstLine(bad.err), "Delete config failed: Input text does not match HHBQDIBVXQRHVTFF");
  }
  EXPECT_TRUE(svc().Methods().empty());

  // A single GUID is sent as sed_req.guid with flags 0. The "conf" alias reaches the same
  // subcommand, and an LED request carries no sed_req.
  auto one = RunCli({"delete", "config", "sed", "nqn.2014-08.org.nvmexpress:uuid:aa"});
  EXPECT_EQ(one.code, 0);
  reqs = svc().Requests<::zmapi::ConfigDeleteRequest>("ConfigDelete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].sed_req().guid(), "nqn.2014-08.org.nvmexpress:uuid:aa");
  EXPECT_EQ(reqs[0].sed_req().flags(), 0u);
  auto led = RunCli({"delete", "conf", "led"});
  EXPECT_EQ(led.code, 0);
  reqs = svc().Requests<::zmapi::ConfigDeleteRequest>("ConfigDelete");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].type(), ::zmapi::CT_LED);
  EXPECT_FALSE(reqs[1].has_sed_req());
}

TEST_F(DeleteTest, EventsByDateAndCount) {
  // Dates are parsed in local time, so TZ is pinned to UTC to make the expected epochs fixed
  // midnight values.
  setenv("TZ", "UTC", 1);
  tzset();
  // "-e" alone sends epoch 0 with that count. "-d" alone sends the day's epoch with entries -1.
  // Both together send both.
  ASSERT_EQ(RunCli({"delete", "event", "-e", "0"}).code, 0);
  ASSERT_EQ(RunCli({"delete", "ev", "-d", "2022/05/20"}).code, 0);
  ASSERT_EQ(RunCli({"delete", "ev", "-d", "2022/13/01", "-e", "10"}).code, 0);
  auto reqs = svc().Requests<::zmapi::EventDeleteRequest>("EventDelete");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].epoch(), 0);
  EXPECT_EQ(reqs[0].entries(), 0);
  EXPECT_EQ(reqs[1].epoch(), 1653004800);
  EXPECT_EQ(reqs[1].entries(), -1);
  EXPECT_EQ(reqs[2].epoch(), 1672531200);  // month 13: January 2023
  EXPECT_EQ(reqs[2].entries(), 10);
}

}  // namespace
}  // namespace zemractl::del
