// icreate physical_drive, drive_group and virtual_drive with the answers on
// standard input (not a terminal: the questions read plain lines).
#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

using nlohmann::json;

// Builds one NVMe entry as the scripted NVMeDriveList answer carries it. The capacity string is
// 2^40 bytes, which the menu shows as 1.0 TiB. The model's trailing spaces are trimmed in the
// menu, and the key "binded" is spelled as the reply carries it.
json Nvme(const std::string& nqn, const std::string& path, int numa, bool bound = false) {
  return {{"nqn", nqn}, {"dev_path", path}, {"model", "Sim NVMe  "}, {"capacity", "1099511627776"},
          {"binded", bound}, {"numa_node", numa}};
}
// The scripted listing holds four drives. nqn.c has NUMA node -1, which the menu shows as N/A.
// nqn.d is already bound, so it never appears among kNvmeMenu's three options. The outer key is
// the method name the server answers.
const json kNvmes = {{"NVMeDriveList",
                      {{"reply",
                        {{"nvme_drives",
                          {Nvme("nqn.a", "/dev/nvme0", 0), Nvme("nqn.b", "/dev/nvme1", 1), Nvme("nqn.c", "/dev/nvme2", -1),
                           Nvme("nqn.d", "/dev/nvme3", 1, true)}}}}}}};
// The listing request the client must send, with an empty request object; every physical-drive
// case expects it first.
const json kListNvme = {{"method", "NVMeDriveList"}, {"request", json::object()}};
// Menu positions follow the order of the eligible drives in the reply, not their device numbers,
// and the bound nqn.d is absent.
const char kNvmeMenu[] =
    "? Choose one or more NVMe devices:\n"
    "  0) NUMA:0, Device Path:/dev/nvme0, NQN/WWID:nqn.a, Model:Sim NVMe, Capacity:1.0 TiB\n"
    "  1) NUMA:1, Device Path:/dev/nvme1, NQN/WWID:nqn.b, Model:Sim NVMe, Capacity:1.0 TiB\n"
    "  2) NUMA:N/A, Device Path:/dev/nvme2, NQN/WWID:nqn.c, Model:Sim NVMe, Capacity:1.0 TiB\n"
    "Answer (numbers, empty for none): ";

// The expected PhysicalDriveCreate request. It has one pd_ids entry of -1 per chosen device, so
// the two lists always have the same length, and it sends the size and uuid as the string "0".
json PdCreate(std::vector<std::string> devs) {
  return {{"method", "PhysicalDriveCreate"},
          {"request",
           {{"nvme_devs", devs}, {"door_bell_forward", false}, {"replace", false},
            {"pd_ids", std::vector<int>(devs.size(), -1)}, {"restricted_size", "0"}, {"uuid", "0"},
            {"no_metadata", false}}}};
}

// Returns a copy of the base script with b's keys added; a key present in both takes b's value,
// because update merges only the top level of a JSON object. The shared constants stay unchanged
// because a is taken by value.
json Script(json a, const json& b) {
  a.update(b);
  return a;
}

// The free physical drives scripted for the drive-group cases. The expected menu shows 2000000
// sectors as 1.0 GB and 4000000 as 2.0 GB, which matches 512-byte sectors in decimal units, and
// the model "M " appears trimmed.
const json kFreePds = {{"PhysicalDriveList",
                        {{"reply",
                          {{"physical_drives",
                            {{{"pd_id", 0}, {"guid", "nqn.a"}, {"model", "M "}, {"sector_num", "2000000"}},
                             {{"pd_id", 4}, {"guid", "nqn.e"}, {"model", "M"}, {"sector_num", "4000000"}}}}}}}}};
// The listing asks only for free drives that are in no drive group (dg_id -1).
const json kListFreePds = {{"method", "PhysicalDriveList"}, {"request", {{"dg_id", -1}, {"all", false}, {"free", true}}}};
// The RAID question comes before the drive listing, so it is printed even when the listing fails
// or is empty.
const char kRaidMenu[] = "? Drive group RAID mode:\n  0) RAID0\n  1) RAID1\n  2) RAID10\n  3) RAID5\n  4) RAID6\nAnswer (number): ";
// Option 1 is PD ID 4: the answers pick menu positions, and the request carries the PD IDs behind
// those positions.
const char kPdMenu[] =
    "? Choose one or more physical drives:\n  0) PD ID:0, NQN/WWID:nqn.a, Model:M, Capacity:1.0 GB\n"
    "  1) PD ID:4, NQN/WWID:nqn.e, Model:M, Capacity:2.0 GB\nAnswer (numbers, empty for none): ";
// The expected DriveGroupCreate request. The mode is the enum name, so menu answer 3 gives
// "DGM_RAID5".
json DgCreate(std::vector<int> ids, const std::string& mode) {
  return {{"method", "DriveGroupCreate"},
          {"request",
           {{"name", ""}, {"pd_ids", ids}, {"is_nqn", false}, {"mode", mode}, {"description", ""},
            {"init_type", "DGIT_DEFAULT"}}}};
}

// One RAID5 group. The expected texts read block counts as 4096-byte blocks: 1000000 blocks show
// as 4.1 GB, and the 1000 free blocks make the 4096000-byte default size.
const json kDgs = {{"DriveGroupList",
                    {{"reply",
                      {{"drive_groups",
                        {{{"dg_id", 0}, {"mode", "DGM_RAID5"}, {"vd_num", 1}, {"block_num", "1000000"},
                          {"free_block_num", "1000"}, {"used_block_num", "999000"}}}}}}}}};
// The group listing asks for all groups and sends an empty dg_ids array.
const json kListDgs = {{"method", "DriveGroupList"}, {"request", {{"dg_ids", json::array()}, {"all", true}}}};
const char kDgMenu[] =
    "? Select drive group:\n  0) DG ID: 0, Mode: DGM_RAID5, VD Num: 1, Capacity: 4.1 GB, Free: 4.1 MB, Used: 4.1 GB\n"
    "Answer (number): ";
// The chosen option is echoed on the result stream, with the group ID after it, before the outcome
// line.
const char kDgChosen[] = "{DG ID: 0, Mode: DGM_RAID5, VD Num: 1, Capacity: 4.1 GB, Free: 4.1 MB, Used: 4.1 GB 0}\n";

// Each parameter is one CommandCase run through the fixture's Check, and CaseName names the
// instances.
class ICreateTest : public CommandTest {};
TEST_P(ICreateTest, Case) { Check(GetParam()); }

// An empty pick cancels with status 1 before any confirmation, and only the listing is sent. "2,
// 0" shows that positions may be separated by commas or spaces; the request lists them in menu
// order, nqn.a before nqn.c, and "yes" confirms. With --numa-node 1 only nqn.b remains, renumbered
// 0, and an empty confirmation means no. Answer 5 is rejected and asked again. One refused drive
// (pd_id -1, code 9) gives status 233, which is 1001 in the 8 bits an exit status keeps.
INSTANTIATE_TEST_SUITE_P(
    PhysicalDrive, ICreateTest,
    ::testing::Values(
        CommandCase{"EmptyPickCancelsWithoutConfirmation", {"icreate", "pd"}, kNvmes, 1, kNvmeMenu,
                    "Icreate physical drive failed: operation canceled\n", json::array({kListNvme}), "\n"},
        CommandCase{"ChosenDrivesAreCreated",
                    {"ic", "pd"},
                    Script(kNvmes, {{"PhysicalDriveCreate",
                                     {{"reply",
                                       {{"pds",
                                         {{{"pd_id", 0}, {"guid", "nqn.a"}, {"reqname", "nqn.a"}},
                                          {{"pd_id", 1}, {"guid", "nqn.c"}, {"reqname", "nqn.c"}}}}}}}}}),
                    0,
                    std::string(kNvmeMenu) + "? Create new physical drive now? (y/N) ",
                    "Icreate physical drive PD0 (nqn.a) successfully.\nIcreate physical drive PD1 (nqn.c) successfully.\n",
                    json::array({kListNvme, PdCreate({"nqn.a", "nqn.c"})}),
                    "2, 0\nyes\n"},
        CommandCase{"NumaFilterAndBoundDrivesLeftOut",
                    {"icreate", "pd", "--numa-node", "1"},
                    kNvmes,
                    1,
                    "? Choose one or more NVMe devices:\n"
                    "  0) NUMA:1, Device Path:/dev/nvme1, NQN/WWID:nqn.b, Model:Sim NVMe, Capacity:1.0 TiB\n"
                    "Answer (numbers, empty for none): ? Create new physical drive now? (y/N) ",
                    "Icreate physical drive failed: operation canceled\n",
                    json::array({kListNvme}),
                    "0\n\n"},
        CommandCase{"NoEligibleDrive", {"icreate", "pd", "-n", "7"}, kNvmes, 1, "",
                    "Icreate physical drive failed: No available NVMe drives\n", json::array({kListNvme})},
        CommandCase{"SomeRefusedIs1001",
                    {"icreate", "pd"},
                    Script(kNvmes, {{"PhysicalDriveCreate",
                                     {{"reply",
                                       {{"pds",
                                         {{{"pd_id", 0}, {"guid", "nqn.a"}},
                                          {{"pd_id", -1}, {"guid", "nqn.b"}, {"code", 9}, {"error_message", "busy"}}}}}}}}}),
                    233,
                    std::string(kNvmeMenu) + "Not an option: 5\nAnswer (numbers, empty for none): "
                                             "? Create new physical drive now? (y/N) ",
                    "Icreate physical drive PD0 (nqn.a) successfully.\nIcreate physical drive nqn.b failed: busy\n"
                    "Icreate physical drive failed: Failed to create some PDs\n",
                    json::array({kListNvme, PdCreate({"nqn.a", "nqn.b"})}),
                    "5\n0 1\ny\n"},
        // The end of input cancels: no "EOF", no usage.
        CommandCase{"InputEndsBeforeAnAnswer", {"icreate", "pd"}, kNvmes, 1, kNvmeMenu,
                    "Icreate physical drive failed: operation canceled (end of input)\n", json::array({kListNvme}), ""}),
    CaseName);

// "3" picks RAID5, and "1,0" sends PD IDs 4 and 0 as {0, 4}, in menu order. An empty pick still
// reaches the confirmation: an uppercase Y confirms, and the request goes out with no drives. No
// DriveGroupCreate answer is scripted there, and DG0 is reported. An empty confirmation cancels
// with status 1. With no listing scripted, the status is 2 and the message appears on both
// streams. A failed listing passes its code 14 on as the exit status.
INSTANTIATE_TEST_SUITE_P(
    DriveGroup, ICreateTest,
    ::testing::Values(
        CommandCase{"ModeDrivesConfirm",
                    {"icreate", "dg", "--format", "json"},  // the JSON format changes nothing here
                    Script(kFreePds, {{"DriveGroupCreate", {{"reply", {{"dg_id", 1}}}}}}),
                    0,
                    std::string(kRaidMenu) + kPdMenu + "? Create new drive group now? (y/N) ",
                    "Icreate drive group DG1 successfully.\n",
                    json::array({kListFreePds, DgCreate({0, 4}, "DGM_RAID5")}),
                    "3\n1,0\ny\n"},
        CommandCase{"EmptyChoiceStillAsksAndSends", {"icreate", "drive_group"}, kFreePds, 0,
                    std::string(kRaidMenu) + kPdMenu + "? Create new drive group now? (y/N) ",
                    "Icreate drive group DG0 successfully.\n",
                    json::array({kListFreePds, DgCreate({}, "DGM_RAID1")}), "1\n\nY\n"},
        CommandCase{"DefaultAnswerIsNo", {"icreate", "dg"}, kFreePds, 1,
                    std::string(kRaidMenu) + kPdMenu + "? Create new drive group now? (y/N) ",
                    "Icreate drive group failed: operation canceled\n", json::array({kListFreePds}), "0\n0\n\n"},
        CommandCase{"NoFreeDrive", {"icreate", "dg"}, nullptr, 2,
                    std::string(kRaidMenu) + "please provide options to select from\n",
                    "Icreate drive group failed: please provide options to select from\n",
                    json::array({kListFreePds}), "0\n"},
        CommandCase{"ListingFails", {"icreate", "dg"}, {{"PhysicalDriveList", {{"code", 14}, {"message", "down"}}}}, 14,
                    kRaidMenu, "List physical drive failed: down\nIcreate drive group failed: down\n",
                    json::array({kListFreePds}), "0\n"}),
    CaseName);

// A size answer of blanks takes the default, the free size of 4096000 bytes. "1.5MB" is read as
// decimal, giving 1500000 bytes. A size of 0 or an unknown unit fails with status 2 before the
// confirmation, and the error names the unit in lower case ("zb"). Running out of input at the
// group or at the size cancels with status 1. With no groups listed, the status is 3, no menu is
// printed, and the usage follows the error.
INSTANTIATE_TEST_SUITE_P(
    VirtualDrive, ICreateTest,
    ::testing::Values(
        CommandCase{"DefaultSizeIsTheFreeSize",
                    {"icreate", "vd"},
                    Script(kDgs, {{"VirtualDriveCreate", {{"reply", {{"vd_id", 2}}}}}}),
                    0,
                    std::string(kDgMenu) + "? Virtual drive size (default: 4.1 MB = 4096000 bytes): ? Create new virtual drive now? (y/N) ",
                    std::string(kDgChosen) + "Icreate virtual drive VD2 in DG0 successfully.\n",
                    json::array({kListDgs,
                                 {{"method", "VirtualDriveCreate"},
                                  {"request",
                                   {{"name", ""}, {"dg_id", 0}, {"size", "4096000"}, {"all_size", false},
                                    {"description", ""}, {"force_clean", false}}}}}),
                    "0\n  \ny\n"},
        CommandCase{"TypedSize",
                    {"icreate", "vd"},
                    kDgs,
                    0,
                    std::string(kDgMenu) + "? Virtual drive size (default: 4.1 MB = 4096000 bytes): ? Create new virtual drive now? (y/N) ",
                    std::string(kDgChosen) + "Icreate virtual drive VD0 in DG0 successfully.\n",
                    json::array({kListDgs,
                                 {{"method", "VirtualDriveCreate"},
                                  {"request",
                                   {{"name", ""}, {"dg_id", 0}, {"size", "1500000"}, {"all_size", false},
                                    {"description", ""}, {"force_clean", false}}}}}),
                    "0\n1.5MB\ny\n"},
        CommandCase{"ZeroSize", {"icreate", "vd"}, kDgs, 2,
                    std::string(kDgMenu) + "? Virtual drive size (default: 4.1 MB = 4096000 bytes): ",
                    std::string(kDgChosen) + "Icreate virtual drive in DG0 failed: VD size MUST greater than 0\n",
                    json::array({kListDgs}), "0\n0\n"},
        CommandCase{"BadSizeText", {"icreate", "vd"}, kDgs, 2,
                    std::string(kDgMenu) + "? Virtual drive size (default: 4.1 MB = 4096000 bytes): ",
                    std::string(kDgChosen) + "Icreate virtual drive in DG0 failed: unhandled size name: zb (valid units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out)\n",
                    json::array({kListDgs}), "0\n3ZB\n"},
        CommandCase{"InputEndsAtTheSize", {"icreate", "vd"}, kDgs, 1,
                    std::string(kDgMenu) + "? Virtual drive size (default: 4.1 MB = 4096000 bytes): ",
                    std::string(kDgChosen) + "Icreate virtual drive in DG0 failed: operation canceled (end of input)\n",
                    json::array({kListDgs}), "0\n"},
        CommandCase{"InputEndsAtTheGroup", {"icreate", "vd"}, kDgs, 1, kDgMenu,
                    "Icreate virtual drive failed: operation canceled (end of input)\n", json::array({kListDgs}), ""},
        CommandCase{"NoDriveGroupIsCode3", {"icreate", "vd"}, nullptr, 3, "",
                    "please provide options to select from\nIcreate virtual drive failed: please provide options to "
                    "select from\nUsage:",
                    json::array({kListDgs}), ""}),
    CaseName);

}  // namespace
}  // namespace zemractl_test
