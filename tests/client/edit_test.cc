// edit drive_group, physical_drive and config, and replace physical_drive,
// against the scripted service.
#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

using nlohmann::json;

// Drives edit, edit config and replace through tabled cases and direct tests against a scripted
// service. The builders produce the exact requests expected: PdEdit, DgEdit and Replace carry ids
// and typed values, while SedEdit nests each identifier's key under range_key entry "0" of a
// CT_SED ConfigEdit. An edit pd whose id list parses first sends DriveGroupListID, and its reply,
// built by Dgs, decides which hotspare group ids are allowed. The direct tests read SED keys from
// a file or standard input, check that keys never reach the log or error text, and check that
// replace accepts its eight device prefixes.
json PdEdit(int id, const std::string& attr, const std::string& val) {
  return {{"method", "PhysicalDriveEdit"}, {"request", {{"pd_id", id}, {"attr", attr}, {"val", val}}}};
}
// Only some attributes are checked in the client (rescue_mode accepts only on); other values, such
// as rebuild_speed low for an unknown group, are sent as typed for the service to judge.
json DgEdit(int id, const std::string& attr, const std::string& val) {
  return {{"method", "DriveGroupEdit"}, {"request", {{"dg_id", id}, {"attr", attr}, {"val", val}}}};
}
// Expected first request of edit pd once its id list parses, even for marker or an unknown
// attribute; BadIdList and TwoArguments send nothing at all.
const json kListDgIds = {{"method", "DriveGroupListID"}, {"request", json::object()}};
// Scripted DriveGroupListID reply; hotspare group ids are checked against these ids.
json Dgs(std::vector<int> ids) { return {{"DriveGroupListID", {{"reply", {{"dg_ids", ids}}}}}}; }
// nlohmann objects keep their keys sorted, so the order of entries in keys does not affect the
// comparison.
json SedEdit(const json& keys) {
  json map = json::object();
  // {"nqn.x": "s3 cret"} becomes key_map {"nqn.x": {"range_key": {"0": "s3 cret"}}}.
  for (const auto& [id, key] : keys.items()) map[id] = {{"range_key", {{"0", key}}}};
  return {{"method", "ConfigEdit"}, {"request", {{"type", "CT_SED"}, {"sed_conf", {{"key_map", map}}}}}};
}
// new_dev_id carries the device string exactly as typed, whichever accepted prefix it has.
json Replace(int old_pd, const std::string& dev) {
  return {{"method", "PhysicalDriveReplace"}, {"request", {{"old_pd", old_pd}, {"new_dev_id", dev}}}};
}

// No SetUp of its own: no device nodes and no ZEMRA_SYSTEM_ROOT are set, and replace still accepts
// /dev paths.
class EditTest : public CommandTest {};
// Each row runs through Check, as in CreateTest.
TEST_P(EditTest, Case) { Check(GetParam()); }

// Physical drive rows. 0-2,2 expands to 0,1,2,2, and each id gets its own request, repeats kept. A
// scripted array answers calls in order, an empty object counting as success, so only PD1 fails;
// text output lists successes, then failures. Hotspare values are checked against the listed
// groups and joined with commas: 0-1 and 2 give "0,1,2" when groups 0, 1 and 2 exist, and global
// drops whatever follows. With no groups scripted, only none and global are allowed.
INSTANTIATE_TEST_SUITE_P(
    PhysicalDrive, EditTest,
    ::testing::Values(
        CommandCase{"OneRequestPerIdRepeatsKept", {"edit", "pd", "0-2,2", "marker", "bad"}, nullptr, 0, "",
                    "Edit physical drive successfully.\nEdit physical drive PD0 successfully.\n"
                    "Edit physical drive PD1 successfully.\nEdit physical drive PD2 successfully.\n"
                    "Edit physical drive PD2 successfully.\n",
                    json::array({kListDgIds, PdEdit(0, "marker", "bad"), PdEdit(1, "marker", "bad"),
                                 PdEdit(2, "marker", "bad"), PdEdit(2, "marker", "bad")})},
        CommandCase{"SomeRefusedIs1001",
                    {"edit", "physical_drive", "0-2", "marker", "offline"},
                    {{"PhysicalDriveEdit", {json::object(), {{"code", 9}, {"message", "PD1 is busy"}}, json::object()}}},
                    233,
                    "",
                    "Edit physical drive failed: Failed to edit some PDs.\nEdit physical drive PD0 successfully.\n"
                    "Edit physical drive PD2 successfully.\nEdit physical drive PD1 failed: PD1 is busy\n",
                    json::array({kListDgIds, PdEdit(0, "marker", "offline"), PdEdit(1, "marker", "offline"),
                                 PdEdit(2, "marker", "offline")})},
        CommandCase{"SomeRefusedJson",
                    {"edit", "pd", "0-2", "locating", "start", "--format", "json"},
                    {{"PhysicalDriveEdit", {json::object(), {{"code", 5}, {"message", "PD1 not found"}}, json::object()}}},
                    233,
                    "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to edit some PDs.\",\n"
                    "    \"Result\": {\n        \"SuccessfulPdIds\": [\n            0,\n            2\n        ],\n"
                    "        \"FailedPdIds\": [\n            {\n                \"Id\": 1,\n"
                    "                \"ErrorCode\": 5,\n                \"ErrorMessage\": \"PD1 not found\"\n"
                    "            }\n        ]\n    }\n}\n",
                    "Edit physical drive failed: Failed to edit some PDs.\n",
                    nullptr},
        CommandCase{"AllFineJsonHasNullFailures", {"edit", "pd", "3", "marker", "good", "--format", "json"}, nullptr, 0,
                    "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
                    "        \"SuccessfulPdIds\": [\n            3\n        ],\n        \"FailedPdIds\": null\n    }\n}\n",
                    "Edit physical drive successfully.\n", nullptr},
        CommandCase{"HotspareListRewritten", {"edit", "pd", "0", "hotspare", "0-1", "2"}, Dgs({0, 1, 2}), 0, "",
                    "Edit physical drive successfully.\nEdit physical drive PD0 successfully.\n",
                    json::array({kListDgIds, PdEdit(0, "hotspare", "0,1,2")})},
        CommandCase{"HotspareOfMissingGroupRefused", {"edit", "pd", "0", "hotspare", "0-1", "2"}, Dgs({0, 1}), 3, "",
                    "Edit physical drive failed: Invalid hotspare value: 2 (Expects: [none global 0 1])\nUsage:",
                    json::array({kListDgIds})},
        CommandCase{"HotspareAbove3Refused", {"edit", "pd", "0", "hotspare", "5"}, Dgs({0, 1}), 3, "",
                    "Edit physical drive failed: Invalid hotspare value: 5 (Expects: [none global 0 1])\n",
                    json::array({kListDgIds})},
        // The top of the id range: DG3 exists, a range reaching DG4 is refused.
        CommandCase{"HotspareRangePastDg3Refused", {"edit", "pd", "0", "hotspare", "3-4"}, Dgs({0, 1, 2, 3}), 3, "",
                    "Edit physical drive failed: Invalid hotspare value: 3-4", json::array({kListDgIds})},
        CommandCase{"HotspareGlobalIgnoresTheRest", {"edit", "pd", "4", "hotspare", "global", "1"}, Dgs({0, 1}), 0, "",
                    "Edit physical drive successfully.\n", json::array({kListDgIds, PdEdit(4, "hotspare", "global")})},
        CommandCase{"HotspareWithoutGroupsRefused", {"edit", "pd", "0", "hotspare", "0"}, nullptr, 3, "",
                    "Edit physical drive failed: Invalid hotspare value: 0 (Expects: [none global])\n",
                    json::array({kListDgIds})},
        CommandCase{"UnknownAttribute", {"edit", "pd", "0", "color", "red"}, nullptr, 3, "",
                    "Edit physical drive failed: Unknown attribute: color (Expects: [hotspare locating marker])\n",
                    json::array({kListDgIds})},
        CommandCase{"BadIdList", {"edit", "pd", "0,,1", "marker", "bad"}, nullptr, 3, "",
                    "Edit physical drive failed: Specified PD ID incorrect format: parsing \"\": invalid syntax\n",
                    json::array()},
        CommandCase{"LeftoverValueRefused", {"edit", "pd", "0", "marker", "bad", "extra"}, nullptr, 3, "",
                    "Edit physical drive failed: Unexpected argument(s): extra (marker takes one value)\nUsage:",
                    json::array({kListDgIds})},
        CommandCase{"TwoArguments", {"edit", "pd", "0", "marker"}, nullptr, 3, "",
                    "Edit physical drive failed: Requires at least 3 argument(s)\nUsage:\n  zemractl edit "
                    "physical_drive <PD_ID> <Attribute> <Value> [flags]",
                    json::array()}),
    CaseName);

// Drive group rows: rescue_mode is checked in the client and only on passes, while a missing group
// is reported by the service, whose code 5 becomes the exit status. There must be exactly three
// arguments, and a non-numeric id fails parsing before any request.
INSTANTIATE_TEST_SUITE_P(
    DriveGroup, EditTest,
    ::testing::Values(
        CommandCase{"Sent", {"edit", "dg", "0", "rebuild_speed", "high"}, nullptr, 0, "",
                    "Edit drive group successfully.\n", json::array({DgEdit(0, "rebuild_speed", "high")})},
        CommandCase{"ValueRefusedInTheClient", {"edit", "dg", "0", "rescue_mode", "off"}, nullptr, 3, "",
                    "Edit drive group failed: Invalid rescue_mode value: off (Expects: [on])\nUsage:", json::array()},
        CommandCase{"UnknownGroupIsTheServicesCall", {"edit", "drive_group", "7", "rebuild_speed", "low"},
                    {{"DriveGroupEdit", {{"code", 5}, {"message", "DG7 not found"}}}}, 5, "",
                    "Edit drive group failed: DG7 not found\n", json::array({DgEdit(7, "rebuild_speed", "low")})},
        CommandCase{"NotExactlyThree", {"edit", "dg", "0", "rebuild_speed", "low", "x"}, nullptr, 3, "",
                    "Edit drive group failed: Requires exactly 3 argument(s)\n", json::array()},
        CommandCase{"IdNotANumber", {"edit", "dg", "a", "rebuild_speed", "low"}, nullptr, 3, "",
                    "Edit drive group failed: Specified DG ID incorrect format: parsing \"a\": invalid syntax\n",
                    json::array()}),
    CaseName);

// Config rows. The eighth field is standard input: the prompt goes to standard output and the
// trailing newline is dropped, so "s3 cret\n" sends "s3 cret" with its blank and "\n" sends an
// empty key, while no input at all fails with status 3. nqn., t10. and naa. identifiers pass;
// eui.1 is refused with status 9. sed takes one identifier, or file plus exactly one path.
INSTANTIATE_TEST_SUITE_P(
    Config, EditTest,
    ::testing::Values(
        CommandCase{"KeyTypedAtThePrompt", {"edit", "config", "sed", "nqn.x"}, nullptr, 0, "Enter Key: ",
                    "Edit config successfully.\n", json::array({SedEdit({{"nqn.x", "s3 cret"}})}), "s3 cret\n"},
        CommandCase{"EmptyKeyIsAKey", {"edit", "conf", "sed", "t10.y"}, nullptr, 0, "Enter Key: ",
                    "Edit config successfully.\n", json::array({SedEdit({{"t10.y", ""}})}), "\n"},
        CommandCase{"NoKeyReadable", {"edit", "config", "sed", "naa.z"}, nullptr, 3, "Enter Key: ",
                    "Edit config failed: Failed to read key\nUsage:", json::array()},
        CommandCase{"InvalidGuid", {"edit", "config", "sed", "eui.1"}, nullptr, 9, "",
                    "Edit config failed: Invalid GUID: eui.1\n", json::array()},
        CommandCase{"UnknownConfig", {"edit", "config", "led", "led.yaml"}, nullptr, 5, "",
                    "Edit config failed: Unknown config:  led\n", json::array()},
        CommandCase{"NoConfigName", {"edit", "config"}, nullptr, 3, "",
                    "Edit config failed: Requires at least 1 argument(s)\n", json::array()},
        CommandCase{"SedAlone", {"edit", "config", "sed"}, nullptr, 3, "",
                    "Edit config failed: Requires at least 2 argument(s)\n", json::array()},
        CommandCase{"FileWithoutName", {"edit", "config", "sed", "file"}, nullptr, 3, "",
                    "Edit config failed: Requires exactly 3 argument(s)\n", json::array()},
        CommandCase{"TwoIdentifiers", {"edit", "config", "sed", "nqn.a", "nqn.b"}, nullptr, 3, "",
                    "Edit config failed: Requires exactly 2 argument(s)\n", json::array()},
        CommandCase{"ServiceRefuses", {"edit", "config", "sed", "nqn.x"},
                    {{"ConfigEdit", {{"code", 9}, {"message", "SED drive not found"}}}}, 9, "Enter Key: ",
                    "Edit config failed: SED drive not found\n", json::array({SedEdit({{"nqn.x", "k"}})}), "k\n"}),
    CaseName);

TEST_F(EditTest, KeyFileIsSentAndKeysNeverReachTheLog) {
  fs::path keys = dir_ / "keys.txt";
  // The file mixes CRLF endings, an empty line, a blank-only line, a blank after the comma and a
  // repeated identifier; the expected request shows the blanks and empty lines skipped and the
  // later nqn.a key winning.
  std::ofstream(keys) << "nqn.a, first-key\r\n\r\n  \nt10.b,k2\nnqn.a,second-key\n";
  // With an empty script the ConfigEdit call still succeeds, as status 0 shows.
  Script(json::object());
  RunResult r = RunOnService({"edit", "config", "sed", "file", keys.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Edit config successfully.\n");
  EXPECT_EQ(json(TakeRequests()), json::array({SedEdit({{"nqn.a", "second-key"}, {"t10.b", "k2"}})}));
  // A key typed on standard input is checked against the log as well.
  RunResult typed = RunOnService({"edit", "config", "sed", "nqn.x"}, "typed-secret\n");
  EXPECT_EQ(typed.status, 0);
  // The log keeps the command line, file path included, but none of the four keys.
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("edit config sed file " + keys.string()), std::string::npos) << log;
  for (const char* secret : {"first-key", "second-key", "k2", "typed-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(EditTest, KeyFileFaults) {
  Script(json::object());
  // Each case writes a key file and gives the expected error text, with F standing for the file's
  // path.
  struct {
    const char* content;
    std::string message;  // after "Edit config failed: "
  } cases[] = {
      {"nqn.a,k\nnqn.b,k,2\n", "Invalid format in file F, line 2: F"},
      {"nqn.a,k\n \nnqn.b\n", "Invalid format in file F, line 3: F"},
      {"nqn.a, my key\n", "Invalid key in file F, line 1: a key cannot hold blanks: F"},
      {"wwn.a,k\n", "Invalid GUID: wwn.a: F"},
  };
  fs::path f = dir_ / "keys.txt";
  for (const auto& c : cases) {
    // trunc empties the file so that nothing from an earlier case remains.
    std::ofstream(f, std::ios::trunc) << c.content;
    RunResult r = RunOnService({"edit", "config", "sed", "file", f.string()});
    std::string want = c.message;
    // The file's own path may hold an F: search on after each replacement.
    for (size_t p = 0; (p = want.find('F', p)) != std::string::npos; p += f.string().size()) want.replace(p, 1, f.string());
    EXPECT_EQ(r.status, 3) << c.content;
    EXPECT_TRUE(StartsWith(r.err, "Edit config failed: " + want + "\nUsage:")) << r.err;
    EXPECT_EQ(r.err.find("my key"), std::string::npos);  // a key is never shown
  }
  // A missing file fails with status 3, and the open error names the path twice.
  RunResult missing = RunOnService({"edit", "config", "sed", "file", (dir_ / "none").string()});
  EXPECT_EQ(missing.status, 3);
  std::string none = (dir_ / "none").string();
  EXPECT_TRUE(StartsWith(missing.err, "Edit config failed: open " + none + ": no such file or directory: " + none))
      << missing.err;
  // None of the faulty or missing files led to a request.
  EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(EditTest, CompletionOffersIdsAttributesAndValues) {
  Script({{"PhysicalDriveListID", {{"reply", {{"pd_ids", {0, 1}}}}}}, {"DriveGroupListID", {{"reply", {{"dg_ids", {2}}}}}}});
  EXPECT_EQ(Complete({"edit", "pd", ""}), "0\n1\n:4\n");
  // Hotspare values offer none and global, then the group ids from DriveGroupListID, here only 2.
  EXPECT_EQ(Complete({"edit", "pd", "0", "hotspare", ""}), "none\nglobal\n2\n:4\n");
  // The prefix g keeps only global.
  EXPECT_EQ(Complete({"edit", "pd", "0", "hotspare", "g"}), "global\n:2\n");
  EXPECT_EQ(Complete({"edit", "dg", ""}), "2\n:4\n");
  // rebuild_speed values are filtered by prefix too: h gives high.
  EXPECT_EQ(Complete({"edit", "dg", "2", "rebuild_speed", "h"}), "high\n:2\n");
}

// replace physical_drive: the eight accepted prefixes of the new device.
TEST_F(EditTest, ReplaceAcceptsItsEightPrefixes) {
  // Empty script: each replace call succeeds, as every status 0 shows.
  Script(json::object());
  json want = json::array();
  // One device per accepted prefix.
  for (std::string dev : {"/dev/nvme1", "/dev/sdb", "zemra.blk:3", "t10.x", "naa.5000", "nqn.2024-01.a", "uuid.1",
                          "eui.0025"}) {
    RunResult r = RunOnService({"replace", "pd", "0", dev});
    EXPECT_EQ(r.status, 0) << dev << r.err;
    EXPECT_EQ(r.err, "Replace physical drive successfully.\n");
    want.push_back(Replace(0, dev));
  }
  // Requests arrive in run order, one per device, all for old PD 0.
  EXPECT_EQ(json(TakeRequests()), want);
}

// Replace rows. The rep alias works, and the Windows device prefix that create pd accepts is
// refused here with status 3. There must be exactly two arguments, and a service code such as 9
// becomes the exit status while the request still counts as sent.
INSTANTIATE_TEST_SUITE_P(
    Replace, EditTest,
    ::testing::Values(
        CommandCase{"WindowsPathRefused",
                    {"rep", "pd", "1", "\\\\?\\scsi#disk&ven_nvme&prod_x"},
                    nullptr,
                    3,
                    "",
                    "Replace physical drive failed: Invalid prefix: \\\\?\\scsi#disk&ven_nvme&prod_x (Expects: "
                    "[/dev/nvme /dev/sd zemra.blk: t10. naa. nqn. uuid. eui.])\nUsage:",
                    json::array()},
        CommandCase{"OldIdNotANumber", {"replace", "physical_drive", "x", "/dev/nvme1"}, nullptr, 3, "",
                    "Replace physical drive failed: Specified incorrect PD ID format: parsing \"x\": invalid syntax\n",
                    json::array()},
        CommandCase{"OneArgument", {"replace", "pd", "0"}, nullptr, 3, "",
                    "Replace physical drive failed: Requires exactly 2 argument(s)\n", json::array()},
        CommandCase{"ServiceRefuses", {"replace", "pd", "3", "nqn.new"},
                    {{"PhysicalDriveReplace", {{"code", 9}, {"message", "PD3 is not in a DG"}}}}, 9, "",
                    "Replace physical drive failed: PD3 is not in a DG\n", json::array({Replace(3, "nqn.new")})}),
    CaseName);

}  // namespace
}  // namespace zemractl_test
