// create physical_drive, drive_group and virtual_drive against the scripted
// service: what reaches the user and what the service is sent.
#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

using nlohmann::json;

// The machine's device nodes: /dev/nvme0 ... /dev/nvme3, /dev/nvme0n1, /dev/sda.
class CreateTest : public CommandTest {
 protected:
  // Drives the create command for physical drives, drive groups and virtual drives through tabled
  // cases and two direct tests. SetUp builds a fake device tree under the fixture's temporary
  // directory and points ZEMRA_SYSTEM_ROOT at it, so device-path checks see only the six nodes it
  // writes. The JSON builders give the exact request each command must send. Each table row pairs
  // command arguments and a scripted service reply with the expected exit status, standard output,
  // standard error and request list, and Check is given the whole row. The direct tests cover the
  // progress dots and shell completion, which need several runs or the Complete helper.
  void SetUp() override {
    CommandTest::SetUp();
    // Nodes live under dir_/linux/dev so that, with the root set below, a path such as /dev/nvme5
    // is looked for here; no nvme5 file is made, so the MissingDevice row gets status 9.
    fs::path dev = dir_ / "linux" / "dev";
    fs::create_directories(dev);
    // Empty regular files are enough, since the rows depend only on each node existing. Nothing is
    // literally named /dev/nvme*, and that row fails as a missing device rather than as a pattern.
    for (const char* n : {"nvme0", "nvme1", "nvme2", "nvme3", "nvme0n1", "sda"}) std::ofstream(dev / n) << "";
    // Device paths are resolved under this root, so the rows do not depend on the host's own /dev.
    env_["ZEMRA_SYSTEM_ROOT"] = (dir_ / "linux").string();
  }
};

// Builds the PhysicalDriveCreate request the client must send: devices in the order typed,
// duplicates included, one -1 in pd_ids per device, and restricted_size as a decimal byte-count
// string. With no --size it is "0"; --size 100MiB gives 100 × 1048576 = 104857600. dblfwd mirrors
// -f, as in the NqnNamesItselfOnce row.
json PdCreate(std::vector<std::string> devs, bool dblfwd = false, const std::string& size = "0") {
  std::vector<int> ids(devs.size(), -1);
  return {{"method", "PhysicalDriveCreate"},
          {"request",
           {{"nvme_devs", devs},
            {"door_bell_forward", dblfwd},
            {"replace", false},
            {"pd_ids", ids},
            {"restricted_size", size},
            {"uuid", "0"},
            {"no_metadata", false}}}};
}

// Wraps per-drive records in the form the scripted service replies with: keyed by method name, the
// body under "reply" and the records under "pds".
json PdReply(const std::vector<json>& pds) { return {{"PhysicalDriveCreate", {{"reply", {{"pds", pds}}}}}}; }
// One per-drive record. A code of 0 prints as success; the failing record in SomeRefusedIs1001 has
// pd_id -1 and an empty guid, and its line names the requested device, /dev/nvme3, together with
// error_message.
json Pd(int id, const std::string& req, const std::string& guid, int code = 0, const std::string& msg = "") {
  return {{"pd_id", id}, {"guid", guid}, {"code", code}, {"error_message", msg}, {"reqname", req}};
}

// Builds the DriveGroupCreate request. The mode is the typed name upper-cased behind DGM_ (raid10
// gives DGM_RAID10), and ids are the expanded list with repeats dropped: 0-2, 5, 2 gives 0,1,2,5,
// unlike create pd, which keeps duplicates. init stays DGIT_DEFAULT unless -b, -z or --force-clean
// picks another.
json DgCreate(std::vector<int> ids, const std::string& mode, const std::string& init = "DGIT_DEFAULT") {
  return {{"method", "DriveGroupCreate"},
          {"request",
           {{"name", ""}, {"pd_ids", ids}, {"is_nqn", false}, {"mode", mode}, {"description", ""}, {"init_type", init}}}};
}

// Builds the VirtualDriveCreate request. size is a decimal byte-count string; with no size
// argument it is "0" and all_size is true, as the AllFreeSpace row shows. force mirrors -f.
json VdCreate(int dg, const std::string& size, bool all, bool force = false) {
  return {{"method", "VirtualDriveCreate"},
          {"request",
           {{"name", ""}, {"dg_id", dg}, {"size", size}, {"all_size", all}, {"description", ""}, {"force_clean", force}}}};
}

// Used as both the requested name and the guid in the NqnNamesItselfOnce row; when the two match,
// the success line shows the name once, "PD2 (name)", instead of "(device: guid)".
const char kNqn0[] = "nqn.2024-01.io.zemra:sim:nvme0";

// Each instantiated row is handed to Check, so a new case only needs a table entry.
TEST_P(CreateTest, Case) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    PhysicalDrive, CreateTest,
    ::testing::Values(
        CommandCase{"RangeExpandsToFourDevices",
                    {"create", "pd", "/dev/nvme0-3", "-q"},
                    PdReply({Pd(0, "/dev/nvme0", "nqn.a"), Pd(1, "/dev/nvme1", "nqn.b"), Pd(2, "/dev/nvme2", "nqn.c"),
                             Pd(3, "/dev/nvme3", "nqn.d")}),
                    0,
                    "",
                    "Create physical drive successfully.\n"
                    "Create physical drive PD0 (/dev/nvme0: nqn.a) successfully.\n"
                    "Create physical drive PD1 (/dev/nvme1: nqn.b) successfully.\n"
                    "Create physical drive PD2 (/dev/nvme2: nqn.c) successfully.\n"
                    "Create physical drive PD3 (/dev/nvme3: nqn.d) successfully.\n",
                    json::array({PdCreate({"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme3"})})},
        CommandCase{"DuplicatesAreKept", {"create", "pd", "/dev/nvme1", "/dev/nvme1", "-q"}, nullptr, 0, "",
                    "Create physical drive successfully.\n", json::array({PdCreate({"/dev/nvme1", "/dev/nvme1"})})},
        CommandCase{"NqnNamesItselfOnce",
                    {"create", "physical_drive", kNqn0, "/dev/nvme0n1", "/dev/sda", "-q", "-f"},
                    PdReply({Pd(2, kNqn0, kNqn0)}),
                    0,
                    "",
                    std::string("Create physical drive successfully.\nCreate physical drive PD2 (") + kNqn0 +
                        ") successfully.\n",
                    json::array({PdCreate({kNqn0, "/dev/nvme0n1", "/dev/sda"}, true)})},
        CommandCase{"SomeRefusedIs1001",  // 1001 as the shell sees it: 233
                    {"create", "pd", "/dev/nvme0", "/dev/nvme3", "-q"},
                    PdReply({Pd(0, "/dev/nvme0", "nqn.a"), Pd(-1, "/dev/nvme3", "", 9, "PD is busy")}),
                    233,
                    "",
                    "Create physical drive failed: Failed to create some PD(s)\n"
                    "Create physical drive PD0 (/dev/nvme0: nqn.a) successfully.\n"
                    "Create physical drive /dev/nvme3 failed: PD is busy\n",
                    json::array({PdCreate({"/dev/nvme0", "/dev/nvme3"})})},
        CommandCase{"RestrictedSizeOf100MiB", {"create", "pd", "nqn.x", "-q", "--size", "100MiB"}, nullptr, 0, "",
                    "Create physical drive successfully.\n", json::array({PdCreate({"nqn.x"}, false, "104857600")})},
        CommandCase{"RestrictedSizeOf99MiBRefused", {"create", "pd", "nqn.x", "-s", "99MiB"}, nullptr, 3, "",
                    "Create physical drive failed: Size is not valid\nUsage:", json::array()},
        CommandCase{"RestrictedSizeOf100MBRefused", {"create", "pd", "nqn.x", "-s", "100MB"}, nullptr, 3, "",
                    "Create physical drive failed: Size is not valid\nUsage:", json::array()},
        CommandCase{"RestrictedSizeNotASize", {"create", "pd", "nqn.x", "-s", "lots"}, nullptr, 3, "",
                    "Create physical drive failed: Size is not valid\n", json::array()},
        CommandCase{"NoArgument", {"create", "pd"}, nullptr, 3, "",
                    "Create physical drive failed: Requires at least 1 argument(s)\nUsage:\n  zemractl create "
                    "physical_drive <nqn or devpath>... [flags]",
                    json::array()},
        CommandCase{"UnknownPrefix", {"create", "pd", "nqn.x", "sda"}, nullptr, 3, "",
                    "Create physical drive failed: Invalid prefix: sda (Expects: [/dev/nvme /dev/sd nqn. uuid. "
                    "\\\\?\\scsi#disk&ven_nvme])\n",
                    json::array()},
        CommandCase{"RangeAbove127", {"create", "pd", "/dev/nvme200"}, nullptr, 3, "",
                    "Create physical drive failed: Out of range: Min=0, Max=127, Input=200\nUsage:", json::array()},
        CommandCase{"MissingDevice", {"create", "pd", "/dev/nvme0", "/dev/nvme5"}, nullptr, 9, "",
                    "Create physical drive failed: Device does not exist: /dev/nvme5\n", json::array()},
        CommandCase{"PatternMatchingSeveral", {"create", "pd", "/dev/nvme*"}, nullptr, 9, "",
                    "Create physical drive failed: Device does not exist: /dev/nvme*\n", json::array()},
        CommandCase{"PatternMatchingOneIsNotSent", {"create", "pd", "/dev/nvme0n?"}, nullptr, 3, "",
                    "Create physical drive failed: Device path holds pattern characters: /dev/nvme0n?\nUsage:",
                    json::array()},
        CommandCase{"ServiceRefuses", {"create", "pd", "nqn.x", "-q"},
                    {{"PhysicalDriveCreate", {{"code", 9}, {"message", "Service not ready"}}}}, 9, "",
                    "Create physical drive failed: Service not ready\n", json::array({PdCreate({"nqn.x"})})},
        CommandCase{"JsonRecordWithoutGuid",
                    {"create", "pd", "/dev/nvme0", "/dev/nvme3", "--format", "json"},
                    PdReply({Pd(0, "/dev/nvme0", "nqn.a"), Pd(-1, "/dev/nvme3", "", 9, "PD <busy>")}),
                    233,
                    "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to create some PD(s)\",\n"
                    "    \"Result\": [\n        {\n            \"RequestedDevice\": \"/dev/nvme0\",\n"
                    "            \"ErrorCode\": 0,\n            \"ErrorMessage\": \"\",\n            \"PdId\": 0\n"
                    "        },\n        {\n            \"RequestedDevice\": \"/dev/nvme3\",\n"
                    "            \"ErrorCode\": 9,\n            \"ErrorMessage\": \"PD \\u003cbusy\\u003e\",\n"
                    "            \"PdId\": -1\n        }\n    ]\n}\n",
                    "Create physical drive failed: Failed to create some PD(s)\n",
                    json::array({PdCreate({"/dev/nvme0", "/dev/nvme3"})})},
        CommandCase{"JsonEmptyReplyIsAnEmptyList", {"create", "pd", "nqn.x", "--format", "json"}, nullptr, 0,
                    "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n",
                    "Create physical drive successfully.\n", json::array({PdCreate({"nqn.x"})})}),
    CaseName);

// Drive group rows. Mode names must be all upper or all lower case: raid10 is accepted, Raid10 is
// refused. The three init flags are mutually exclusive, PD ids above 31 are refused, and a service
// error code such as 9 becomes the exit status. JSON output carries the new group under
// Result.DgId.
INSTANTIATE_TEST_SUITE_P(
    DriveGroup, CreateTest,
    ::testing::Values(
        CommandCase{"RangesAndDuplicates", {"create", "dg", "RAID5", "0-2", "5", "2", "-q"},
                    {{"DriveGroupCreate", {{"reply", {{"dg_id", 0}}}}}}, 0, "",
                    "Create drive group successfully.\nCreate drive group DG0 successfully.\n",
                    json::array({DgCreate({0, 1, 2, 5}, "DGM_RAID5")})},
        CommandCase{"LowerCaseMode", {"create", "drive_group", "raid10", "0", "1", "-q"},
                    {{"DriveGroupCreate", {{"reply", {{"dg_id", 2}}}}}}, 0, "",
                    "Create drive group successfully.\nCreate drive group DG2 successfully.\n",
                    json::array({DgCreate({0, 1}, "DGM_RAID10")})},
        CommandCase{"MixedCaseModeRefused", {"create", "dg", "Raid10", "0", "1"}, nullptr, 3, "",
                    "Create drive group failed: Unsupported DG mode Raid10\nUsage:", json::array()},
        CommandCase{"BackgroundInit", {"create", "dg", "RAID0", "0", "-b", "-q"}, nullptr, 0, "",
                    "Create drive group successfully.\n", json::array({DgCreate({0}, "DGM_RAID0", "DGIT_BACKGROUND")})},
        CommandCase{"ForegroundInit", {"create", "dg", "RAID1", "0,1", "-z", "-q"}, nullptr, 0, "",
                    "Create drive group successfully.\n",
                    json::array({DgCreate({0, 1}, "DGM_RAID1", "DGIT_FOREGROUND")})},
        CommandCase{"ForceClean", {"create", "dg", "RAID6", "0-3", "--force-clean", "-q"}, nullptr, 0, "",
                    "Create drive group successfully.\n",
                    json::array({DgCreate({0, 1, 2, 3}, "DGM_RAID6", "DGIT_FORCE_CLEAN")})},
        CommandCase{"InitFlagsExclusive", {"create", "dg", "RAID5", "0-2", "-b", "-f"}, nullptr, 3, "",
                    "Create drive group failed: Invalid init flag: -b -z -f are mutually exclusive\nUsage:",
                    json::array()},
        CommandCase{"PdIdAbove31", {"create", "dg", "RAID1", "0", "32"}, nullptr, 3, "",
                    "Create drive group failed: Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32\n",
                    json::array()},
        CommandCase{"OneArgument", {"create", "dg", "RAID1"}, nullptr, 3, "",
                    "Create drive group failed: Requires at least 2 argument(s)\n", json::array()},
        CommandCase{"ServiceRefuses", {"create", "dg", "RAID5", "0", "1", "-q"},
                    {{"DriveGroupCreate", {{"code", 9}, {"message", "PD1 is in DG0"}}}}, 9, "",
                    "Create drive group failed: PD1 is in DG0\n", json::array({DgCreate({0, 1}, "DGM_RAID5")})},
        CommandCase{"Json", {"create", "dg", "RAID0", "3", "--format", "json"},
                    {{"DriveGroupCreate", {{"reply", {{"dg_id", 3}}}}}}, 0,
                    "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"DgId\": 3\n    }\n}\n",
                    "Create drive group successfully.\n", json::array({DgCreate({3}, "DGM_RAID0")})}),
    CaseName);

// Virtual drive rows, tracing the size parser: 1,000MB drops the comma to 1000000000; 1.5GiB is
// 1.5 × 1073741824 = 1610612736; 4.35GB lands exactly on 4350000000; 10G without the B is 10 ×
// 10^9. A leading blank or NaN is a syntax error, an unknown unit lists the accepted ones, and an
// explicit 0 is refused with status 14 before any request. A failing JSON run still prints a
// record, with Result null.
INSTANTIATE_TEST_SUITE_P(
    VirtualDrive, CreateTest,
    ::testing::Values(
        CommandCase{"AllFreeSpace", {"create", "vd", "0"}, {{"VirtualDriveCreate", {{"reply", {{"vd_id", 1}}}}}}, 0, "",
                    "Create virtual drive successfully.\nCreate virtual drive DG0/VD1 successfully.\n",
                    json::array({VdCreate(0, "0", true)})},
        CommandCase{"CommaThousands", {"create", "virtual_drive", "1", "1,000MB"}, nullptr, 0, "",
                    "Create virtual drive successfully.\nCreate virtual drive DG1/VD0 successfully.\n",
                    json::array({VdCreate(1, "1000000000", false)})},
        CommandCase{"BinaryUnitsAndForceClean", {"create", "vd", "0", "1.5GiB", "-f"}, nullptr, 0, "",
                    "Create virtual drive successfully.\n", json::array({VdCreate(0, "1610612736", false, true)})},
        CommandCase{"ExtraArgumentIsRefused", {"create", "vd", "1", "1GB", "extra"}, nullptr, 3, "",
                    "Create virtual drive failed: Unexpected argument(s): extra (virtual_drive takes at most 2)\n"
                    "Usage:",
                    json::array()},
        CommandCase{"SizeNotANumberIsNamed", {"create", "vd", "0", "NaN"}, nullptr, 3, "",
                    "Create virtual drive failed: Specified VD size in incorrect format: parsing \"NaN\": invalid "
                    "syntax\n",
                    json::array()},
        CommandCase{"SizeWithBlankIsNamed", {"create", "vd", "0", " 1GB"}, nullptr, 3, "",
                    "Create virtual drive failed: Specified VD size in incorrect format: parsing \" 1GB\": invalid "
                    "syntax\n",
                    json::array()},
        CommandCase{"ExactDecimal", {"create", "vd", "0", "4.35GB"}, nullptr, 0, "",
                    "Create virtual drive successfully.\n", json::array({VdCreate(0, "4350000000", false)})},
        CommandCase{"ZeroSizeIs14", {"create", "vd", "0", "0"}, nullptr, 14, "",
                    "Create virtual drive failed: Can not create zero size VD\n", json::array()},
        CommandCase{"DgIdNotANumber", {"create", "vd", "x"}, nullptr, 3, "",
                    "Create virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax\n"
                    "Usage:",
                    json::array()},
        CommandCase{"BadUnit", {"create", "vd", "0", "12XB"}, nullptr, 3, "",
                    "Create virtual drive failed: Specified VD size in incorrect format: unhandled size name: xb (valid units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out)\n",
                    json::array()},
        CommandCase{"NoArgument", {"create", "vd"}, nullptr, 3, "",
                    "Create virtual drive failed: Requires at least 1 argument(s)\n", json::array()},
        CommandCase{"ServiceRefuses", {"create", "vd", "7", "1G"},
                    {{"VirtualDriveCreate", {{"code", 5}, {"message", "DG7 not found"}}}}, 5, "",
                    "Create virtual drive failed: DG7 not found\n", json::array({VdCreate(7, "1000000000", false)})},
        CommandCase{"Json", {"create", "vd", "0", "10G", "--format", "json"},
                    {{"VirtualDriveCreate", {{"reply", {{"vd_id", 2}}}}}}, 0,
                    "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"DgId\": 0,\n"
                    "        \"VdId\": 2\n    }\n}\n",
                    "Create virtual drive successfully.\n", json::array({VdCreate(0, "10000000000", false)})},
        CommandCase{"JsonFailureHasNullResult", {"create", "vd", "0", "0", "--format", "json"}, nullptr, 14,
                    "{\n    \"ErrorCode\": 14,\n    \"ErrorMessage\": \"Can not create zero size VD\",\n"
                    "    \"Result\": null\n}\n",
                    "Create virtual drive failed: Can not create zero size VD\n", json::array()}),
    CaseName);

// The progress dots: on standard output while the request runs, never with
// --quiet, and never with the JSON format (standard output is the record).
TEST_F(CreateTest, ProgressDotsOnlyInTextFormatWithoutQuiet) {
  // The 2500 ms delay keeps the request running long enough for dots to appear; the same script
  // answers all three runs below.
  Script({{"DriveGroupCreate", {{"delay_ms", 2500}, {"reply", {{"dg_id", 1}}}}}});
  RunResult text = RunOnService({"create", "dg", "RAID0", "0"});
  EXPECT_EQ(text.status, 0);
  // Standard output must be non-empty and hold nothing but dots, while the messages go to standard
  // error.
  EXPECT_FALSE(text.out.empty());
  EXPECT_EQ(text.out, std::string(text.out.size(), '.'));
  EXPECT_EQ(text.err, "Create drive group successfully.\nCreate drive group DG1 successfully.\n");
  // Any dot on standard output would break json::parse below, so a successful parse of the whole
  // output shows none were printed in JSON format.
  RunResult js = RunOnService({"create", "dg", "RAID0", "0", "--format", "json"});
  EXPECT_EQ(js.status, 0);
  EXPECT_EQ(json::parse(js.out)["Result"]["DgId"], 1);
  // --quiet leaves standard output empty even with the delay.
  RunResult quiet = RunOnService({"create", "dg", "RAID0", "0", "--quiet"});
  EXPECT_EQ(quiet.out, "");
}

TEST_F(CreateTest, CompletionOffersModesIdsAndDevices) {
  // Scripts the PD id, DG id and NVMe path lists the completer asks for.
  Script({{"PhysicalDriveListID", {{"reply", {{"pd_ids", {0, 1, 2, 12}}}}}},
          {"DriveGroupListID", {{"reply", {{"dg_ids", {0, 3}}}}}},
          {"NVMeDriveListPath", {{"reply", {{"nvme_paths", {"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"}}}}}}});
  // At the mode position names are filtered by the typed prefix: RAID1 matches both RAID1 and
  // RAID10.
  EXPECT_EQ(Complete({"create", "dg", "RAID1"}), "RAID1\nRAID10\n:4\n");
  // Typed ids are gone; a removal moves the last candidate into its place.
  EXPECT_EQ(Complete({"create", "dg", "RAID1", "0", "1"}), "12\n1\n:4\n");
  // Trace from [0,1,2,12]: removing 0 moves 12 to the front, [12,1,2]; removing 1 moves 2 into its
  // slot, [12,2]; removing 2 leaves 12. In the row above only 0 is typed and the word 1 is the
  // prefix, so [12,1,2] filters to 12 and 1.
  EXPECT_EQ(Complete({"create", "dg", "RAID1", "0", "1", "2", ""}), "12\n:2\n");
  // Paths follow the same rule: removing /dev/nvme0 moves /dev/nvme2 to the front, so nvme2 comes
  // before nvme1.
  EXPECT_EQ(Complete({"create", "pd", "/dev/nvme0", ""}), "/dev/nvme2\n/dev/nvme1\n:4\n");
  // With nvme0 and nvme2 typed, only /dev/nvme1 remains, and it matches the prefix /dev/n.
  EXPECT_EQ(Complete({"create", "pd", "/dev/nvme0", "/dev/nvme2", "/dev/n"}), "/dev/nvme1\n:2\n");
  // The first vd argument offers the drive group ids from DriveGroupListID.
  EXPECT_EQ(Complete({"create", "vd", ""}), "0\n3\n:4\n");
  // After the group id, the size position offers no ids, only an empty line before the last line.
  EXPECT_EQ(Complete({"create", "vd", "0", ""}), "\n:4\n");
}

}  // namespace
}  // namespace zemractl_test
