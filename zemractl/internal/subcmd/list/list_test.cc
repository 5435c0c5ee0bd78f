/*
 * Runs the list command words from the command line down and checks exit code, stderr, stdout and
 * the requests sent. Each test loads canned replies into a fake service shared through a test
 * environment, writes md configuration and device files through an md fixture, then calls RunCli.
 * The ListTest fixture gives every test a UTC clock, an emptied service and a ProgramFiles tree
 * holding the event localisation file. PD, DG and Ev build service messages; the wire helpers
 * hand-write reply bytes, and ParsedReplyResult turns those bytes into the output expected from
 * the generated parser.
 */
#include "zemractl/internal/subcmd/list/list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "zemractl/internal/mdutil/md_fixture_test_util.h"
#include "zemractl/internal/subcmd/list/fake_service_test_util.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/sanitize.h"

namespace zemractl::list {
namespace {

using testing::FakeService;
using testing::RunCli;

// Each test gets a fresh md fixture and ProgramFiles path, but the fake service comes from a
// shared environment and outlives the test, which is why SetUp clears it.
class ListTest : public ::testing::Test {
 protected:
  // TZ must be set before tzset so every printed time ends in "+0000 UTC" and the expected dates
  // hold. The l10n directory must exist before L10n writes into it.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // Without this, replies and recorded requests from an earlier test would answer or be counted
    // in this one.
    svc().Clear();
    pf_ = md_.root() / "pf";
    std::filesystem::create_directories(pf_ / "Vazerazuro" / "l10n");
    // The listing finds its localisation file under this variable; the missing-file test shows the
    // full path as ProgramFiles/Vazerazuro/l10n/en-us.json.
    setenv("ProgramFiles", pf_.c_str(), 1);
  }
  // TZ stays set; only the ProgramFiles path, which points into this test's fixture root, is
  // removed.
  void TearDown() override { unsetenv("ProgramFiles"); }
  // Replies registered here stay in place across several RunCli calls in one test until Clear is
  // called.
  FakeService& svc() { return testing::FakeServiceEnv::Get().service(); }

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next RunCli reads it.
  void L10n(const std::string& json) {
    std::ofstream(pf_ / "Vazerazuro" / "l10n" / "en-us.json") << json;
  }

  // Supplies the temporary root under which md config, namespaces, arrays and output files are
  // written.
  mdutil::testing::MDFixture md_;
  std::filesystem::path pf_;
};

::zmapi::PhysicalDriveAbstract PD(uint32_t id, int32_t dg, const std::string& guid, uint64_t sectors) {
  ::zmapi::PhysicalDriveAbstract p;
  // Builds one service drive whose text fields carry trailing spaces; the table and JSON show them
  // trimmed ("nqn.a", "ZM-1000", "SER0").
  p.set_pd_id(id);
  p.set_dg_id(dg);
  // Drive 2 gets slot -1, which the table prints as N/A; the others get id + 10, so drive 0 shows
  // slot 10.
  p.set_slot_id(id == 2 ? -1 : static_cast<int32_t>(id) + 10);
  p.set_guid(guid + "   ");
  p.set_model("ZM-1000   ");
  p.set_serial("SER" + std::to_string(id) + "  ");
  // Capacity is given in sectors of 512 bytes, as the JSON check shows: 19531250 sectors are
  // 10,000,000,000 B, "10 GB", and 18 sectors are 9216 B, "9.2 kB".
  p.set_sector_num(sectors);
  p.set_state(::zmapi::PDS_ONLINE);
  p.set_devpath("/dev/zd" + std::to_string(id));
  // A NUMA node of -1, as on drive 1, prints as N/A.
  p.set_numa_node(id == 1 ? -1 : 0);
  return p;
}

// Four drives from the service (one rebuilding) and one md drive: the table
// heads its first column with the count, sorts by id and shows the md drive.
TEST_F(ListTest, PhysicalDriveTableMergesMdDrives) {
  ::zmapi::PhysicalDriveListReply reply;
  *reply.add_physical_drives() = PD(3, 0, "nqn.c", 7814037168);
  *reply.add_physical_drives() = PD(0, 0, "nqn.a", 19531250);
  // A rebuild at 375 of 1000 gives "37.50%"; with the group in recovery the status reads
  // "in-progress", and the long state cell wraps onto three table lines.
  auto rb = PD(1, 0, "nqn.b", 1953125);
  rb.set_state(::zmapi::PDS_REBUILD);
  rb.set_rebuild_cur_pos(375);
  rb.set_rebuild_end_pos(1000);
  rb.set_dg_state(::zmapi::DGS_RECOVERY);
  rb.set_rebuilding_dg_id(0);
  *reply.add_physical_drives() = rb;
  *reply.add_physical_drives() = PD(2, -1, "nqn.d", 18);
  svc().Reply("PhysicalDriveList", reply);

  ::zmapi::MDConfig c;
  // An md-only drive group 4 holding drive 32; the guid's leading space and newline are stripped
  // to "nqn.md" in both outputs.
  auto& g = (*c.mutable_dg_map())[4];
  g.set_id(4);
  (*g.mutable_pds())[32] = " nqn.md\n";
  auto& p = (*c.mutable_pd_map())[32];
  p.set_id(32);
  p.set_guid(" nqn.md\n");
  p.set_dg_id(4);
  p.set_model("MDM  ");
  p.set_slot_id("7");
  // md capacity is taken as bytes, not sectors: 1000 prints as "1.0 kB".
  p.set_capacity(1000);
  md_.SaveConfig(c);
  // Ties the md drive's guid to namespace nvme0n1, which gives its "/dev/nvme0n1" path; the md row
  // has no NUMA node and an empty serial.
  md_.Namespace("nvme0n1", "nqn.md");

  auto r = RunCli({"list", "pd"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "List physical drive successfully.\n");
  // Rows are sorted by PD ID although the reply gave 3, 0, 1, 2, and the header count of five
  // includes the md drive.
  EXPECT_EQ(r.out,
            "│───────────│───────│──────────────│──────────│─────────│──────────│─────────│───────────│──────────────│\n"
            "│ PD ID (5) │ DG ID │ DEVICE PATH  │ NQN/WWID │ MODEL   │ CAPACITY │ SLOT ID │ NUMA NODE │ STATE        │\n"
            "│───────────│───────│──────────────│──────────│─────────│──────────│─────────│───────────│──────────────│\n"
            "│ 0         │ 0     │ /dev/zd0     │ nqn.a    │ ZM-1000 │ 10 GB    │ 10      │ 0         │ ONLINE       │\n"
            "│ 1         │ 0     │ /dev/zd1     │ nqn.b    │ ZM-1000 │ 1.0 GB   │ 11      │ N/A       │ REBUILD      │\n"
            "│           │       │              │          │         │          │         │           │ (37.50%      │\n"
            "│           │       │              │          │         │          │         │           │ in-progress) │\n"
            "│ 2         │ N/A   │ /dev/zd2     │ nqn.d    │ ZM-1000 │ 9.2 kB   │ N/A     │ 0         │ ONLINE       │\n"
            "│ 3         │ 0     │ /dev/zd3     │ nqn.c    │ ZM-1000 │ 4.0 TB   │ 13      │ 0         │ ONLINE       │\n"
            "│ 32        │ 4     │ /dev/nvme0n1 │ nqn.md   │ MDM     │ 1.0 kB   │ 7       │           │ ONLINE       │\n"
            "│───────────│───────│──────────────│──────────│─────────│──────────│─────────│───────────│──────────────│\n");
  auto reqs = svc().Requests<::zmapi::PhysicalDriveListRequest>("PhysicalDriveList");
  ASSERT_EQ(reqs.size(), 1u);
  // With no filter the request asks for every drive: no group (-1), all set, free unset.
  EXPECT_EQ(reqs[0].dg_id(), -1);
  EXPECT_TRUE(reqs[0].all());
  EXPECT_FALSE(reqs[0].free());

  auto j = RunCli({"list", "pd", "--format", "json"});
  EXPECT_EQ(j.code, 0);
  auto doc = nlohmann::ordered_json::parse(j.out);
  ASSERT_EQ(doc["Result"].size(), 5u);
  const auto& first = doc["Result"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // JSON keys follow the field order of PhysicalDrive rather than alphabetical order, which is why
  // ordered_json is used to read them.
  EXPECT_EQ(keys, (std::vector<std::string>{"PdId", "DgId", "Devpath", "Guid", "Model", "Serial", "Capacity",
                                            "SlotId", "State", "Progress", "Status", "Numa"}));
  EXPECT_EQ(first["Serial"], "SER0");
  EXPECT_EQ(first["Capacity"], 19531250ull * 512);
  // JSON keeps progress and status apart where the table joins them in one cell.
  EXPECT_EQ(doc["Result"][1]["Progress"], "37.50%");
  EXPECT_EQ(doc["Result"][1]["Status"], "in-progress");
  EXPECT_EQ(doc["Result"][4]["Guid"], "nqn.md");
  EXPECT_EQ(doc["Result"][4]["Serial"], "");
}

// Client-side filters, argument checks that stop before any request is sent, and a broken md
// config.
TEST_F(ListTest, PhysicalDriveFiltersAndMdErrors) {
  ::zmapi::PhysicalDriveListReply reply;
  auto a = PD(0, 0, "nqn.a", 100);
  // Only drive 0 is locating, so --locating keeps just that row.
  a.set_is_locating(true);
  *reply.add_physical_drives() = a;
  *reply.add_physical_drives() = PD(1, 0, "nqn.b", 100);
  svc().Reply("PhysicalDriveList", reply);

  auto loc = RunCli({"list", "pd", "--locating", "--format", "json"});
  auto doc = nlohmann::ordered_json::parse(loc.out);
  ASSERT_EQ(doc["Result"].size(), 1u);
  EXPECT_EQ(doc["Result"][0]["PdId"], 0);

  // No drive sits on NUMA node 1, so the result is an empty array rather than null.
  auto numa = RunCli({"list", "pd", "-n", "1", "--format", "json"});
  EXPECT_EQ(nlohmann::ordered_json::parse(numa.out)["Result"], nlohmann::ordered_json::array());

  // From here on the service has no reply registered.
  svc().Clear();
  // Combining --free with a group is a usage error: exit 3, usage text, and no request sent.
  auto free_dg = RunCli({"list", "pd", "--free", "--dg-id=0"});
  EXPECT_EQ(free_dg.code, 3);
  EXPECT_EQ(free_dg.err.substr(0, free_dg.err.find('\n') + 1),
            "List physical drive failed: Cannot specify DG when listing free PDs\n");
  EXPECT_NE(free_dg.err.find("Usage:"), std::string::npos);
  EXPECT_TRUE(svc().Requests<::zmapi::PhysicalDriveListRequest>("PhysicalDriveList").empty());

  // A named group that is not found ends with exit 5 and no usage text.
  auto dg4 = RunCli({"list", "pd", "--dg-id=4"});
  EXPECT_EQ(dg4.code, 5);
  EXPECT_EQ(dg4.err, "List physical drive failed: DG4 not found\n");

  auto dg5 = RunCli({"list", "pd", "--dg-id=5", "--locating"});
  EXPECT_EQ(dg5.code, 0);
  EXPECT_EQ(dg5.err, "List physical drive successfully.\nNo PDs can be listed\n");
  EXPECT_EQ(dg5.out, "");
  // None of the runs since Clear reached the service.
  EXPECT_TRUE(svc().Methods().empty());

  // An unparseable md config fails the PD listing with exit 9, while the DG listing below still
  // exits 0.
  md_.Write("etc/zemra/zemra_md.conf", "\xff\xff garbage");
  auto bad = RunCli({"list", "pd"});
  EXPECT_EQ(bad.code, 9);
  EXPECT_EQ(bad.err, "List physical drive failed: Failed to load MD config\n");
  // The other listings go on without md objects.
  auto dgs = RunCli({"list", "dg"});
  EXPECT_EQ(dgs.code, 0);

  // A stray positional argument is a usage error, exit 3.
  auto extra = RunCli({"list", "pd", "x"});
  EXPECT_EQ(extra.code, 3);
  EXPECT_EQ(extra.err.substr(0, extra.err.find('\n')), "List physical drive failed: Requires no argument");
}

::zmapi::DriveGroupAbstract DG(int32_t id, ::zmapi::DriveGroupMode mode, int32_t vds, uint64_t blocks) {
  ::zmapi::DriveGroupAbstract g;
  // A quarter of the blocks (rounded down) are free and the rest used. The tables imply 4096-byte
  // blocks: 1000 blocks are 4,096,000 B, "4.1 MB"; 250 free are "1.0 MB"; 750 used are "3.1 MB".
  g.set_dg_id(id);
  g.set_mode(mode);
  g.set_vd_num(vds);
  g.set_block_num(blocks);
  g.set_free_block_num(blocks / 4);
  g.set_used_block_num(blocks - blocks / 4);
  g.set_state(::zmapi::DGS_OPTIMAL);
  return g;
}

TEST_F(ListTest, DriveGroupTableOfThreeRows) {
  ::zmapi::DriveGroupListReply reply;
  *reply.add_drive_groups() = DG(2, ::zmapi::DGM_RAID5, 1234, 976754646);
  // Sync at 1 of 4 shows "INIT (25.00% pending)" for this group, whose rebuilding_dg_id is -1.
  auto init = DG(0, ::zmapi::DGM_RAID10, 1, 1000);
  init.set_state(::zmapi::DGS_INIT);
  init.set_sync_cur_pos(1);
  init.set_sync_end_pos(4);
  init.set_rebuilding_dg_id(-1);
  *reply.add_drive_groups() = init;
  // With cc_running set and rebuilding_dg_id equal to its own id, the state reads "RECOVERY(cc)
  // (in-progress)"; zero blocks print as "0 B".
  auto rec = DG(1, ::zmapi::DGM_RAID1, 0, 0);
  rec.set_state(::zmapi::DGS_RECOVERY);
  rec.set_rebuilding_dg_id(1);
  rec.set_cc_running(true);
  *reply.add_drive_groups() = rec;
  svc().Reply("DriveGroupList", reply);

  // "2,0-2" expands the range and drops the repeated 2, keeping first-seen order: the request
  // carries 2, 0, 1, as the check below shows.
  auto r = RunCli({"list", "dg", "--dg-id=2,0-2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Numeric columns are right-aligned here, 1234 VDs print as "1.2K", and rows are sorted by DG
  // ID.
  EXPECT_EQ(r.out,
            "│───────│────────│────────│──────────│────────│────────│────────────────────────────│\n"
            "│ DG ID │ MODE   │ VD NUM │ CAPACITY │ FREE   │ USED   │ STATE                      │\n"
            "│───────│────────│────────│──────────│────────│────────│────────────────────────────│\n"
            "│     0 │ RAID10 │      1 │ 4.1 MB   │ 1.0 MB │ 3.1 MB │ INIT (25.00% pending)      │\n"
            "│     1 │ RAID1  │      0 │ 0 B      │ 0 B    │ 0 B    │ RECOVERY(cc) (in-progress) │\n"
            "│     2 │ RAID5  │   1.2K │ 4.0 TB   │ 1.0 TB │ 3.0 TB │ OPTIMAL                    │\n"
            "│───────│────────│────────│──────────│────────│────────│────────────────────────────│\n");
  auto reqs = svc().Requests<::zmapi::DriveGroupListRequest>("DriveGroupList");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(std::vector<int32_t>(reqs[0].dg_ids().begin(), reqs[0].dg_ids().end()), (std::vector<int32_t>{2, 0, 1}));
  EXPECT_FALSE(reqs[0].all());
}

TEST_F(ListTest, DriveGroupMdOnlySendsNothing) {
  ::zmapi::MDConfig c;
  auto& g = (*c.mutable_dg_map())[7];
  g.set_id(7);
  g.set_mode("RAID1");
  g.set_capacity(2000000);
  (*g.mutable_vds())[0].set_md_uuid("aa:01");
  md_.SaveConfig(c);
  // Asking only for a group known from the md config sends no request at all.
  auto r = RunCli({"list", "dg", "--dg-id=7", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(svc().Methods().empty());
  auto doc = nlohmann::ordered_json::parse(r.out);
  // VdNum counts the group's md VDs (one here), Free is 0 and Used equals Capacity.
  EXPECT_EQ(doc["Result"].dump(),
            R"([{"DgId":7,"Mode":"RAID1","VdNum":1,"Capacity":2000000,"Free":0,"Used":2000000,"State":"OPTIMAL","Progress":"","Status":""}])");
  auto none = RunCli({"list", "dg", "--dg-id=6"});
  EXPECT_EQ(none.err, "List drive group successfully.\nNo DGs can be listed\n");
  // A malformed id is a usage error, exit 3.
  auto bad = RunCli({"list", "dg", "--dg-id=x"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "List drive group failed: Specified DG ID in incorrect format: x");
}

TEST_F(ListTest, VirtualDrivesServiceThenMdInGroupOrder) {
  ::zmapi::VirtualDriveListReply reply;
  // Service rows arrive as VD 1 then VD 0; the table lists VD 0 first.
  for (int i : {1, 0}) {
    auto* v = reply.add_virtual_drives();
    v->set_vd_id(i);
    v->set_dg_id(i == 1 ? 3 : 0);
    // 262144 blocks of 4096 B are 1,073,741,824 B, printed "1.1 GB".
    v->set_block_num(262144);
    v->set_dev_path("/dev/zv" + std::to_string(i));
    v->set_state(::zmapi::DGS_PARTIALLY_DEGRADED);
    v->set_exported(i == 1);
  }
  svc().Reply("VirtualDriveList", reply);
  ::zmapi::MDConfig c;
  auto& g = (*c.mutable_dg_map())[4];
  g.set_id(4);
  auto& v = (*g.mutable_vds())[0];
  v.set_id(0);
  v.set_dg_id(4);
  // VD0 of md group 4 maps to array md5 through this uuid; VD1's uuid "bb:02" has no array, so it
  // prints 0 B, no path and OFFLINE.
  v.set_md_uuid("aa:01");
  v.set_capacity(5000);
  auto& lost = (*g.mutable_vds())[1];
  lost.set_id(1);
  lost.set_dg_id(4);
  lost.set_md_uuid("bb:02");
  md_.SaveConfig(c);
  // md5 rebuilding at "1130 / 2500" shows REBUILD (45.20%), since 1130 / 2500 = 0.452.
  md_.Array("md5", "aa:01", {{"nvme0n1", "in_sync"}}, "1", "1130 / 2500");

  auto r = RunCli({"list", "vd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // md VDs follow all service VDs, and the header counts all four rows.
  EXPECT_EQ(r.out,
            "│───────────│───────│────────│─────────────│────────────────────│──────────│\n"
            "│ VD ID (4) │ DG ID │ SIZE   │ DEVICE PATH │ STATE              │ EXPORTED │\n"
            "│───────────│───────│────────│─────────────│────────────────────│──────────│\n"
            "│         0 │     0 │ 1.1 GB │ /dev/zv0    │ PARTIALLY_DEGRADED │ No       │\n"
            "│         1 │     3 │ 1.1 GB │ /dev/zv1    │ PARTIALLY_DEGRADED │ Yes      │\n"
            "│         0 │     4 │ 5.0 kB │ /dev/md5    │ REBUILD (45.20%)   │ No       │\n"
            "│         1 │     4 │ 0 B    │             │ OFFLINE            │ No       │\n"
            "│───────────│───────│────────│─────────────│────────────────────│──────────│\n");
  auto reqs = svc().Requests<::zmapi::VirtualDriveListRequest>("VirtualDriveList");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].all());

  svc().Clear();
  // A --vd-id filter goes out as vd_ids only, with dg_ids empty and all unset.
  auto only = RunCli({"list", "vd", "--vd-id=1", "--format", "json"});
  reqs = svc().Requests<::zmapi::VirtualDriveListRequest>("VirtualDriveList");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dg_ids_size(), 0);
  ASSERT_EQ(reqs[0].vd_ids_size(), 1);
  EXPECT_EQ(reqs[0].vd_ids(0), 1);
  EXPECT_FALSE(reqs[0].all());
  auto doc = nlohmann::ordered_json::parse(only.out);
  ASSERT_EQ(doc["Result"].size(), 1u);  // the md VD1 of DG4 (the service's reply is empty now)
  EXPECT_EQ(doc["Result"][0]["State"], "OFFLINE");
  EXPECT_EQ(doc["Result"][0]["Exported"], false);

  svc().Clear();
  // A --dg-id naming only an md group again sends nothing.
  auto md_only = RunCli({"list", "vd", "--dg-id=4"});
  EXPECT_TRUE(svc().Methods().empty());
  EXPECT_EQ(md_only.code, 0);
}

TEST_F(ListTest, NVMeDrivesSkipBoundAndReflowAtTheLongestNQN) {
  ::zmapi::NVMeDriveListReply reply;
  // Every drive shares the same long model and address; bound decides whether it is listed.
  auto add = [&](const std::string& path, const std::string& nqn, bool bound, int numa) {
    auto* d = reply.add_nvme_drives();
    d->set_dev_path(path);
    d->set_nqn(nqn + "  ");
    d->set_model("Vendor Model Name Extra Long  ");
    d->set_nsid(1);
    d->set_capacity(9);
    d->set_numa_node(numa);
    d->set_address("0000:3b:00.0");
    d->set_binded(bound);
  };
  add("/dev/nvme1", "nqn.2014-08.bb", false, 1);
  add("/dev/nvme0", "nqn.2014-08.aa", false, -1);
  // The bound drive nvme2 is left out of both outputs.
  add("/dev/nvme2", "nqn.2014-08.cc", true, 0);
  svc().Reply("NVMeDriveList", reply);
  auto r = RunCli({"list", "nd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Rows come sorted by device path with NQNs trimmed; the model wraps over three lines, 9 bytes
  // print "9 B" and NUMA -1 prints N/A.
  EXPECT_EQ(r.out,
            "│─────────────│──────────────│────────────────│──────│──────────│───────────│──────────────│\n"
            "│ DEVICE PATH │ MODEL        │ NQN/WWID       │ NSID │ CAPACITY │ NUMA NODE │ ADDRESS      │\n"
            "│─────────────│──────────────│────────────────│──────│──────────│───────────│──────────────│\n"
            "│ /dev/nvme0  │ Vendor Model │ nqn.2014-08.aa │    1 │ 9 B      │ N/A       │ 0000:3b:00.0 │\n"
            "│             │ Name Extra   │                │      │          │           │              │\n"
            "│             │ Long         │                │      │          │           │              │\n"
            "│ /dev/nvme1  │ Vendor Model │ nqn.2014-08.bb │    1 │ 9 B      │ 1         │ 0000:3b:00.0 │\n"
            "│             │ Name Extra   │                │      │          │           │              │\n"
            "│             │ Long         │                │      │          │           │              │\n"
            "│─────────────│──────────────│────────────────│──────│──────────│───────────│──────────────│\n");
  // In JSON the model is trimmed but not wrapped, Serial is empty since none was set, and Numa is
  // a string.
  auto numa = RunCli({"list", "nd", "--numa-node", "1", "--format", "json"});
  auto doc = nlohmann::ordered_json::parse(numa.out);
  ASSERT_EQ(doc["Result"].size(), 1u);
  EXPECT_EQ(doc["Result"][0].dump(),
            R"({"DevPath":"/dev/nvme1","Model":"Vendor Model Name Extra Long","Serial":"","NQN":"nqn.2014-08.bb","Nsid":1,"Capacity":9,"Numa":"1","Address":"0000:3b:00.0"})");
}

TEST_F(ListTest, EmptyListingsAreEmptyArrays) {
  auto r = RunCli({"list", "nd", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  // Even an empty result keeps the ErrorCode/ErrorMessage/Result envelope, with Result an empty
  // array.
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");
  auto t = RunCli({"list", "nd"});
  // In text form an empty listing prints nothing on stdout and adds a notice to stderr after the
  // success line.
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "List nvme drive successfully.\nNo NVMe drives can be listed\n");
}

TEST_F(ListTest, ServiceFailurePassesThrough) {
  // The service's status code becomes the exit code (UNAVAILABLE is 14) and its message is
  // appended unchanged.
  svc().Fail("VirtualDriveList", grpc::StatusCode::UNAVAILABLE, "busy");
  auto r = RunCli({"list", "vd"});
  EXPECT_EQ(r.code, 14);
  EXPECT_EQ(r.err, "List virtual drive failed: busy\n");
  EXPECT_EQ(r.out, "");
}

// ---- events ----

const char kL10n[] = R"({
  "ov.raid.pd.failed": {"code": 1001, "severity": "critical",
                        "messages": {"0": "PD ${pd_id} failed.", "1": "PD ${pd_id} failed: ${why}."}}
})";

::zmapi::EventInfo Ev(uint64_t id, uint64_t epoch, int sev, uint64_t type, uint64_t ver,
                      std::map<std::string, std::string> keys) {
  ::zmapi::EventInfo e;
  e.set_id(id);
  e.set_epoch(epoch);
  // Severity is cast from a plain int; the expected lines show 10 INFO, 20 WARNING, 35 UNKNOWN, 40
  // CRITICAL and 50 FATAL.
  e.set_severity(static_cast<::zmapi::EventSeverity>(sev));
  e.set_event_type(type);
  e.set_message_version(ver);
  for (const auto& [k, v] : keys) (*e.mutable_event_keys())[k] = v;
  return e;
}

// Ids 2 and 9 share an epoch, so 2 prints first; the older epoch of id 5 puts it at the top.
TEST_F(ListTest, EventLinesSortedByEpochThenId) {
  L10n(kL10n);
  ::zmapi::EventListReply reply;
  *reply.add_event_list() = Ev(9, 1700000000, 40, 1001, 1, {{"pd_id", "3"}, {"why", "media"}});
  *reply.add_event_list() = Ev(2, 1700000000, 10, 1001, 0, {{"pd_id", "1"}});
  *reply.add_event_list() = Ev(5, 1600000000, 20, 0, 0, {{"detail", "old style"}});
  *reply.add_event_list() = Ev(1, 1700000001, 35, 4242, 0, {});
  *reply.add_event_list() = Ev(3, 1700000002, 50, 1001, 7, {});
  svc().Reply("EventList", reply);
  // Severity and time range go to the service only; the reply is not filtered again, so the INFO
  // row still prints.
  auto r = RunCli({"list", "event", "-s", "Warning", "--start-time", "2023-11-01 00:00:00",
                   "--end-time=2023-11-30 12:30:00"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "List event successfully.\n");
  // Type 0 prints its detail key; type 1001 picks the template by version; type 4242 has no entry
  // and version 7 has no message, so both print an empty text after the prefix.
  EXPECT_EQ(r.out,
            "[2020-09-13 12:26:40 +0000 UTC][WARNING] old style\n"
            "[2023-11-14 22:13:20 +0000 UTC][INFO] PD 1 failed.\n"
            "[2023-11-14 22:13:20 +0000 UTC][CRITICAL] PD 3 failed: media.\n"
            "[2023-11-14 22:13:21 +0000 UTC][UNKNOWN] \n"
            "[2023-11-14 22:13:22 +0000 UTC][FATAL] \n");
  auto reqs = svc().Requests<::zmapi::EventListRequest>("EventList");
  ASSERT_EQ(reqs.size(), 1u);
  // 2023-11-01 00:00:00 UTC is 1698796800 and 2023-11-30 12:30:00 UTC is 1701347400.
  EXPECT_EQ(reqs[0].starttime(), 1698796800u);
  EXPECT_EQ(reqs[0].endtime(), 1701347400u);
  EXPECT_EQ(reqs[0].severity(), ::zmapi::EVS_WARN);

  // "ev" is accepted for "event".
  auto j = RunCli({"list", "ev", "--format", "json"});
  auto doc = nlohmann::ordered_json::parse(j.out);
  ASSERT_EQ(doc["Result"].size(), 5u);
  // Message holds the whole formatted line, prefix included.
  EXPECT_EQ(doc["Result"][0].dump(),
            R"({"Id":5,"Epoch":1600000000,"Severity":"WARNING","MessageVersion":0,"EventType":0,"Message":"[2020-09-13 12:26:40 +0000 UTC][WARNING] old style"})");
  reqs = svc().Requests<::zmapi::EventListRequest>("EventList");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].severity(), ::zmapi::EVS_ALL);
  // Defaults: from a year ago until now.
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  // With no times given, the end lies within a minute before now and the span is about 365.5 days,
  // with a day of slack.
  EXPECT_LE(reqs[1].endtime(), now);
  EXPECT_GE(reqs[1].endtime() + 60, now);
  EXPECT_NEAR(static_cast<double>(reqs[1].endtime() - reqs[1].starttime()), 365.5 * 86400, 86400);
}

TEST_F(ListTest, EventArgumentErrors) {
  L10n(kL10n);
  // Each case gives the extra arguments and the first stderr line expected.
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-s", "Error"}, "List event failed: Unknown severity: Error"},
      {{"-s", "bogus"}, "List event failed: Unknown severity: bogus"},
      {{"--start-time", "2023-11-01"}, "List event failed: Parsing datetime \"2023-11-01\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
      {{"--end-time", "2023-02-29 00:00:00"},
       "List event failed: Parsing datetime \"2023-02-29 00:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
      {{"--end-time", "2023-1-01 00:00:00"},
       "List event failed: Parsing datetime \"2023-1-01 00:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"list", "event"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCli(args);
    // Every rejected severity or date is a usage error: exit 3 with usage text.
    EXPECT_EQ(r.code, 3) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  // Severity names are accepted in any case, and both "WARN" and "warning" work.
  for (const char* sev : {"info", "WARN", "warning", "Critical", "FATAL"}) {
    EXPECT_EQ(RunCli({"list", "event", "-s", sev}).code, 0) << sev;
  }
  // Only the five accepted runs reached the service; the rejected ones sent nothing.
  EXPECT_TRUE(svc().Requests<::zmapi::EventListRequest>("EventList").size() == 5u);
}

// The localisation file is read before any request, so without it the run ends with exit 2 and the
// service is never called.
TEST_F(ListTest, MissingLocalisationFileEndsWithCode2) {
  auto r = RunCli({"list", "event"});
  EXPECT_EQ(r.code, 2);
  const std::string path = (pf_ / "Vazerazuro" / "l10n" / "en-us.json").string();
  // The error is reported twice: first by the event-list step, then by the command.
  EXPECT_EQ(r.err, "Get Event List failed: open " + path + ": No such file or directory\n"
                   "List event failed: open " + path + ": No such file or directory\n");
  EXPECT_TRUE(svc().Methods().empty());
}

TEST_F(ListTest, EventOutputFileIsOwnerOnly) {
  L10n(kL10n);
  ::zmapi::EventListReply reply;
  *reply.add_event_list() = Ev(1, 0, 10, 0, 0, {{"detail", "a\x1b[2Jb"}});
  svc().Reply("EventList", reply);
  const auto file = md_.root() / "events.txt";
  // With -o the lines go to the file instead of stdout; the success notice still goes to stderr.
  auto r = RunCli({"list", "event", "-o", file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "List event successfully.\n");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[1970-01-01 00:00:00 +0000 UTC][INFO] ab\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A path whose directories do not exist fails with exit 2.
  auto bad = RunCli({"list", "event", "-o", (md_.root() / "no" / "such" / "file").string()});
  EXPECT_EQ(bad.code, 2);
}

// The bytes of an EventListReply, written by hand so that a test can send
// what the generated classes would never write.
namespace wire {
// Writes 7 bits per byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
std::string Varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s += static_cast<char>(v | 0x80);
  return s + static_cast<char>(v);
}
// Puts the field number above three low bits holding the wire type, so Tag(1, 2) is 0x0A. The
// cases use types 0 varint, 1 eight-byte, 2 length-prefixed, 3 and 4 group start and end, 5
// four-byte.
std::string Tag(uint32_t field, int type) { return Varint(uint64_t{field} << 3 | static_cast<uint32_t>(type)); }
std::string U(uint32_t field, uint64_t v) { return Tag(field, 0) + Varint(v); }
// Prefixes the bytes with their length as a varint.
std::string L(uint32_t field, const std::string& bytes) { return Tag(field, 2) + Varint(bytes.size()) + bytes; }
// Wraps one event as field 1 of the reply; inside it, fields 1 to 5 are id, epoch, severity,
// message version and event type, as the full row and its Ev twin show.
std::string Row(const std::string& fields) { return L(1, fields); }
// One event_keys map entry in field 6: the name as field 1 and the value as field 2.
std::string Key(const std::string& name, const std::string& value) { return L(6, L(1, name) + L(2, value)); }
// `n` groups of field 9, one inside the other.
std::string Groups(int n) {
  // Writes n starts, then n ends, giving nesting n levels deep with nothing inside.
  std::string s;
  for (int i = 0; i < n; ++i) s += Tag(9, 3);
  for (int i = 0; i < n; ++i) s += Tag(9, 4);
  return s;
}
}  // namespace wire

// What the client printed when it parsed the reply through the generated
// classes: the reference the listing is held to.
testing::CliResult ParsedReplyResult(const std::string& bytes,
                                     const std::map<std::string, zmutils::ZemraEvent>& l10n, bool json) {
  testing::CliResult r;
  ::zmapi::EventListReply reply;
  // Bytes the generated parser refuses become exit 12 with this text, and in JSON mode the
  // envelope carrying the same code and message.
  if (!reply.ParseFromString(bytes)) {
    const std::string m = "No message returned for unary request";
    r.code = 12;
    r.err = "List event failed: " + m + "\n";
    if (json) r.out = zmoutput::CommandResultJson(12, m, std::nullopt) + "\n";
    return r;
  }
  std::vector<EventInfo> rows;
  for (const auto& ev : reply.event_list()) {
    EventInfo e;
    e.Id = ev.id();
    e.Epoch = ev.epoch();
    e.Severity = SeverityText(ev.severity());
    e.MessageVersion = ev.message_version();
    e.EventType = ev.event_type();
    // Copied into an ordered map, the form ProcessMessage takes.
    std::map<std::string, std::string> keys(ev.event_keys().begin(), ev.event_keys().end());
    e.Message = ProcessMessage(e.Severity, e.Epoch, e.EventType, keys, e.MessageVersion, l10n);
    rows.push_back(std::move(e));
  }
  // The sort is stable, so rows equal in epoch and id keep their reply order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
  });
  r.code = 0;
  r.err = "List event successfully.\n";
  if (json) {
    r.out = zmoutput::CommandResultJson(0, "", EventInfoRecord().JsonList(rows)) + "\n";
  } else if (rows.empty()) {
    r.err += "No events can be listed\n";
  } else {
    // Each text line passes through terminal sanitising; the JSON values are not sanitised here.
    for (const auto& e : rows) r.out += zmoutput::SanitizeTerminalText(e.Message) + "\n";
  }
  return r;
}

// The listing reads the reply's bytes itself: on every reply it prints, in
// text and in JSON, what the generated parser's reading of it printed, and
// refuses what that parser refuses with the same code and text.
TEST_F(ListTest, EventReplyReadAsTheGeneratedParserReadsIt) {
  using namespace wire;
  L10n(kL10n);
  std::map<std::string, zmutils::ZemraEvent> l10n;
  // The reference formats with the same localisation file the CLI reads; a false return is treated
  // as success.
  ASSERT_FALSE(zmutils::GetEventL10nMap(&l10n, (pf_ / "Vazerazuro" / "l10n" / "en-us.json").string()));
  // Id 9, epoch 1700000000, severity 40, version 1, type 1001 with keys pd_id and why: the same
  // event as the first one in the sorted-events test.
  const std::string full = U(1, 9) + U(2, 1700000000) + U(3, 40) + U(4, 1) + U(5, 1001) + Key("pd_id", "3") +
                           Key("why", "media");
  // Ten bytes, the last without a continuation bit: the longest varint the cases feed in, and the
  // base of the eleven-byte case.
  const std::string ten_bytes = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f";
  // The group cases show one depth limit of 100 shared across nesting levels: 100 groups pass at
  // the top level, 99 inside a row and 98 inside a key entry, and one more fails.
  const struct {
    const char* name;
    std::string bytes;
    // Whether the generated parser accepts the bytes.
    bool parses;
  } cases[] = {
      {"no rows", "", true},
      {"one row with its keys", Row(full), true},
      {"a row of no fields", Row(""), true},
      {"rows sorted by epoch then id",
       Row(U(1, 5) + U(2, 20) + U(3, 10) + Key("detail", "b")) + Row(U(1, 2) + U(2, 20) + Key("detail", "a")) +
           Row(U(1, 7) + U(2, 10) + U(3, 50) + Key("detail", "c")),
       true},
      {"a name twice: the last value; a key or value left out: empty",
       Row(U(4, 1) + U(5, 1001) + Key("pd_id", "1") + Key("why", "x") + Key("pd_id", "2") + L(6, L(2, "no name")) +
           L(6, L(1, "why"))) +
           Row(U(2, 1) + U(5, 1001) + L(6, L(1, "x") + L(1, "pd_id") + L(2, "8") + L(2, "9"))),
       true},
      {"unicode", Row(U(3, 20) + Key("detail", "\xc3\x9c" "berhitzung \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x80")),
       true},
      {"long texts", Row(Key("detail", std::string(300000, 'x') + "end") + Key(std::string(70000, 'k'), "v")), true},
      {"unknown fields and other wire types skipped",
       U(2, 7) + Tag(3, 5) + "abcd" + Tag(4, 1) + "12345678" + L(5, "\xff not text") + Tag(9, 3) + U(1, 1) +
           L(2, "x") + Tag(10, 3) + Tag(10, 4) + Tag(9, 4) +
           Row(L(1, "id as bytes") + U(7, 1) + Tag(8, 3) + Tag(8, 4) + U(2, 100) + U(6, 3) + Tag(3, 5) + "abcd" +
               L(6, U(3, 1) + L(1, "detail") + Tag(2, 0) + Varint(5) + L(2, "shown") + Tag(1, 1) + "12345678") +
               U(123456, 1)),
       true},
      {"numbers at their largest and severities out of range",
       Row(U(1, UINT64_MAX) + U(2, 4000000000) + U(3, UINT64_MAX) + U(4, UINT64_MAX) + U(5, 1001)) +
           Row(U(1, 1) + Tag(3, 0) + ten_bytes + U(2, 1)) + Row(U(1, 2) + U(3, (uint64_t{1} << 32) + 30) + U(2, 2)) +
           Row(U(1, 3) + U(3, 35) + U(2, 3)),
       true},
      {"a field given twice: the last", Row(U(1, 1) + U(2, 50) + U(3, 10) + U(1, 4) + U(3, 40) + U(2, 5)), true},
      {"groups nested to the limit", Groups(100), true},
      {"groups nested past the limit", Groups(101), false},
      {"groups in a row to the limit", Row(Groups(99)), true},
      {"groups in a row past the limit", Row(Groups(100)), false},
      {"groups in a key to the limit", Row(L(6, L(1, "k") + Groups(98))), true},
      {"groups in a key past the limit", Row(L(6, L(1, "k") + Groups(99))), false},
      {"a good row, then one cut short", Row(full) + std::string("\x0a\x05\x08\x01", 4), false},
      {"a varint cut short", Row("\x08\x80"), false},
      {"a varint of eleven bytes", Tag(2, 0) + ten_bytes.substr(0, 9) + "\xff\x01", false},
      {"a length past the end of its entry", Row(Tag(6, 2) + Varint(4) + Tag(1, 2) + Varint(5) + "ab"), false},
      {"a length of six bytes", Tag(5, 2) + std::string("\x80\x80\x80\x80\x80\x00", 6), false},
      {"a length of 2 GiB", Tag(5, 2) + Varint(uint64_t{1} << 31), false},
      {"a tag of six bytes", std::string("\x88\x80\x80\x80\x80\x00\x01", 7), false},
      {"tag 0", std::string("\x00", 1), false},
      {"tag 0 in a row", Row(std::string("\x00", 1)), false},
      {"field 0 with a length", std::string("\x02\x00", 2), false},
      {"an end of group outside one", Tag(5, 4), false},
      {"an end of group in a row", Row(U(1, 1) + Tag(5, 4)), false},
      {"a group left open", Tag(5, 3) + U(1, 1), false},
      {"a group closed by another field", Tag(5, 3) + Tag(6, 4), false},
      {"wire type 6", Tag(5, 6) + "abcdefgh", false},
      {"wire type 7", Row(Tag(5, 7) + "abcdefgh"), false},
      {"a key that is not UTF-8", Row(Key("\xff", "v")), false},
      {"a value that is not UTF-8", Row(Key("k", "\xc3\x28")), false},
      {"a surrogate in a value", Row(Key("detail", "\xed\xa0\x80")), false},
      {"an overlong form in a key", Row(Key("\xc0\xaf", "v")), false},
  };
  for (const auto& c : cases) {
    // One reply serves both runs of the case, text and JSON.
    svc().ReplyBytes("EventList", c.bytes);
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? " (json)" : ""));
      const testing::CliResult want = ParsedReplyResult(c.bytes, l10n, json);
      // Guards the table itself: the reference must succeed exactly when the case says the bytes
      // parse.
      ASSERT_EQ(want.code == 0, c.parses);
      std::vector<std::string> args = {"list", "event"};
      if (json) args.insert(args.end(), {"--format", "json"});
      const testing::CliResult got = RunCli(args);
      // The listing must match the reference in exit code, stderr and stdout.
      EXPECT_EQ(got.code, want.code);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.out, want.out);
    }
  }
}

// More than the RPC library's default bound of 4 MiB, in the text form (the
// JSON form through the real program is a system test).
TEST_F(ListTest, EventListOfAnySize) {
  L10n(kL10n);
  std::string bytes;
  // 100000 rows give more than 4 MiB of reply, as asserted below.
  constexpr int kRows = 100000;
  // Ids run down from 100000 to 1 while epochs are equal, so sorting by id reverses them: the
  // first line is row i = 99999 (id 1), the last row i = 0; the serial key has no placeholder and
  // never prints.
  for (int i = 0; i < kRows; ++i)
    bytes += wire::Row(wire::U(1, kRows - i) + wire::U(2, 1700000000) + wire::U(3, 40) + wire::U(5, 1001) +
                       wire::Key("pd_id", std::to_string(i)) + wire::Key("serial", "SIM" + std::to_string(10000000 + i)));
  ASSERT_GT(bytes.size(), size_t{4} << 20);
  svc().ReplyBytes("EventList", bytes);
  auto r = RunCli({"list", "event"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kRows);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "[2023-11-14 22:13:20 +0000 UTC][CRITICAL] PD 99999 failed.");
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "[2023-11-14 22:13:20 +0000 UTC][CRITICAL] PD 0 failed.\n");
}

// Outside the fixture, so UTC is set here again.
TEST(ListText, ProcessMessageAndDates) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::map<std::string, zmutils::ZemraEvent> l10n;
  // A template for event code "7", version "0".
  l10n["7"].Messages["0"] = "x=${x} y=${y}";
  // A placeholder with no key, ${y}, stays in the text as written.
  EXPECT_EQ(ProcessMessage("INFO", 60, 7, {{"x", "1"}}, 0, l10n), "[1970-01-01 00:01:00 +0000 UTC][INFO] x=1 y=${y}");
  // Version 1 has no message, so the text after the prefix is empty.
  EXPECT_EQ(ProcessMessage("INFO", 60, 7, {}, 1, l10n), "[1970-01-01 00:01:00 +0000 UTC][INFO] ");
  // Type 0 with no detail key also gives an empty text.
  EXPECT_EQ(ProcessMessage("INFO", 60, 0, {}, 0, l10n), "[1970-01-01 00:01:00 +0000 UTC][INFO] ");
  uint64_t t = 0;
  // 2024 is a leap year, so Feb 29 parses; 1709251199 is one second before 2024-03-01 00:00:00
  // UTC.
  EXPECT_TRUE(ParseUTCDateTime("2024-02-29 23:59:59", &t));
  EXPECT_EQ(t, 1709251199u);
  // Rejected: a "T" separator, month 13, hour 24, and any time before 1970.
  EXPECT_FALSE(ParseUTCDateTime("2024-02-29T23:59:59", &t));
  EXPECT_FALSE(ParseUTCDateTime("2024-13-01 00:00:00", &t));
  EXPECT_FALSE(ParseUTCDateTime("2024-01-01 24:00:00", &t));
  EXPECT_FALSE(ParseUTCDateTime("1969-12-31 23:59:59", &t));
}

}  // namespace
}  // namespace zemractl::list
