/*
 * Tests the describe subcommand end to end. Each test primes the shared fake service with a canned
 * reply or failure, or stores an MDConfig, then runs the CLI through RunCli. It checks the exit
 * code, standard output and standard error, mostly once as text and once with --format json. The
 * service is cleared before every test and between table cases, so the recorded methods show
 * exactly which requests a run sent; that is how the tests tell service lookups from
 * md-configuration lookups. A few tests call ConvertLedConf, LedConfYAML and CCSubTaskStatus
 * directly, and TZ is forced to UTC so epoch times print the same everywhere.
 */
#include "zemractl/internal/subcmd/describe/describe.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "zemractl/internal/mdutil/md_fixture_test_util.h"
#include "zemractl/internal/subcmd/list/fake_service_test_util.h"

namespace zemractl::describe {
namespace {

using testing::FakeService;
using testing::RunCli;
using Doc = nlohmann::ordered_json;

// Fixture for the CLI tests; the CCStatus table test uses a plain TEST because it needs neither
// the service nor the time zone.
class DescribeTest : public ::testing::Test {
 protected:
  // TZ must be set and tzset called before any time is formatted, so epochs print in UTC; Clear
  // makes Methods and Requests see only this test's calls.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    svc().Clear();
  }
  // The fake service is one object owned by the test environment, so its state outlives a single
  // test unless it is cleared.
  FakeService& svc() { return testing::FakeServiceEnv::Get().service(); }
  mdutil::testing::MDFixture md_;
};

// Returns the text before the first newline; with no newline, find gives npos and substr returns
// the whole string. It is used because syntax errors are followed by usage text.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// A drive described by the service with a full health log: checks trimming, capacity, 128-bit
// counters and the JSON key order.
TEST_F(DescribeTest, PhysicalDriveWithHealthLog) {
  ::zmapi::PhysicalDriveDescribeReply reply;
  auto* p = reply.mutable_physical_drive();
  p->set_pd_id(3);
  p->set_dg_id(0);
  p->set_slot_id(12);
  // The GUID keeps its trailing blank in the output, while the model and serial below lose theirs.
  p->set_guid("nqn.2014-08.org.nvmexpress:uuid:aa ");
  p->set_model("ZM-1000  ");
  p->set_serial("S123  ");
  // The expected 4.0 TB matches 7814037168 sectors × 512 = 4,000,787,030,016 bytes.
  p->set_sector_num(7814037168);
  p->set_state(::zmapi::PDS_ONLINE);
  p->set_devpath("/dev/zd3");
  p->set_numa_node(1);
  (*p->mutable_attrs())["hotspare"] = "false";
  (*p->mutable_attrs())["locate"] = "off";
  auto* s = p->mutable_smart_log();
  // Printed as 35 degrees C, with 35 + 273 = 308 Kelvin beside it.
  s->set_temperature(35);
  s->set_available_spare(100);
  s->set_spare_thresh(10);
  s->set_percent_used(3);
  // Only a low half is set, 5, so the row prints 5.
  s->set_data_units_read_low(5);
  // Counters are split into low and high 64-bit halves of one 128-bit value: a high half of 1 with
  // a zero low half makes 2^64 = 18446744073709551616.
  s->set_data_units_written_high(1);
  // With both halves all ones the value is 2^128 - 1 = 340282366920938463463374607431768211455,
  // the largest possible, and it must print in full.
  s->set_host_reads_low(~0ull);
  s->set_host_reads_high(~0ull);
  s->set_power_cycles_low(42);
  // The largest 32-bit value, 4294967295, prints unchanged.
  s->set_thermal_temperature_2_total_time(4294967295u);
  svc().Reply("PhysicalDriveDescribe", reply);

  auto r = RunCli({"describe", "pd", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Describe physical drive successfully.\n");
  // Each SMART row is indented 20 blanks, with its key padded to 40 and its value padded to 30
  // characters, and " : " between them.
  const std::string pad(20, ' ');
  auto row = [&pad](const std::string& k, const std::string& v) {
    // Precondition: keys are at most 40 bytes. The longest here, Endurance Group Critical Warning
    // Summary, is exactly 40 and gets no padding.
    std::string key = k + std::string(40 - k.size(), ' ');
    // Widths count characters: the two bytes of the degree sign are one.
    size_t chars = 0;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so only the other bytes are
    // counted.
    for (unsigned char ch : v) chars += (ch & 0xC0) != 0x80;
    // Values of 30 characters or more get no padding, such as the 39-digit Host Read Commands
    // value.
    std::string val = v + std::string(chars < 30 ? 30 - chars : 0, ' ');
    return pad + key + " : " + val + "\n";
  };
  // Labels are padded to 20 columns. Attributes and SMART Log have empty values, and their entries
  // follow on indented lines, attributes as hotspare then locate.
  std::string expected =
      "PD ID:              3\n"
      "DG ID:              0\n"
      "Slot ID:            12\n"
      "GUID:               nqn.2014-08.org.nvmexpress:uuid:aa \n"
      "Model:              ZM-1000\n"
      "Serial:             S123\n"
      "Capacity:           4.0 TB\n"
      "State:              ONLINE\n"
      "Device Path:        /dev/zd3\n"
      "Numa Node:          1\n"
      "Attributes:         \n" +
      pad + "hotspare = false\n" + pad + "locate = off\n" +
      "SMART Log:          \n" + row("Critical Warning", "0") + row("Composite Temperature", "35\xC2\xB0" "C (308 Kelvin)") +
      row("Available Spare", "100%") + row("Available Spare Threshold", "10%") + row("Percentage Used", "3%") +
      row("Endurance Group Critical Warning Summary", "0") + row("Data Units Read", "5") +
      row("Data Units Written", "18446744073709551616") +
      row("Host Read Commands", "340282366920938463463374607431768211455") + row("Host Write Commands", "0") +
      row("Controller Busy Time", "0") + row("Power Cycles", "42") + row("Power On Hours", "0") +
      row("Unsafe Shutdown", "0") + row("Media and Data Integrity Errors", "0") +
      row("Number of Error Information Log Entries", "0") + row("Warning Composite Temperature Time", "0") +
      row("Critical Composite Temperature Time", "0") + row("Thermal Management T1 Transition Count", "0") +
      row("Thermal Management T2 Transition Count", "0") + row("Thermal Management T1 Total Time", "0") +
      row("Thermal Management T2 Total Time", "4294967295");
  EXPECT_EQ(r.out, expected);

  // The same reply serves this second run, since it stays until Clear; JSON output wraps the data
  // under Result.
  auto j = RunCli({"describe", "pd", "3", "--format", "json"});
  Doc d = Doc::parse(j.out)["Result"];
  // ordered_json keeps document order, so this checks the order in which fields are written. It
  // differs from the text: SlotId comes first, and Progress and Status appear although the text
  // has no such lines.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"SlotId", "DgId", "PdId", "GUID", "Model", "Serial", "Capacity", "State",
                                            "Progress", "Status", "DevicePath", "Attributes", "NumaNode", "SMARTLog"}));
  // There is one entry per text row, 22 key-value objects in the same order, and index 7 is Data
  // Units Written. Values are strings, so 128-bit numbers survive.
  ASSERT_EQ(d["SMARTLog"].size(), 22u);
  EXPECT_EQ(d["SMARTLog"][7].dump(), R"({"Key":"Data Units Written","Value":"18446744073709551616"})");
  // Attributes become a JSON object keyed by name, not a list.
  EXPECT_EQ(d["Attributes"].dump(), R"({"hotspare":"false","locate":"off"})");
}

// A drive whose log the service could not give (a pulled drive): shown as
// not available, and null in JSON, never as a log of zeros.
TEST_F(DescribeTest, PhysicalDriveWithoutLogSaysNotAvailable) {
  ::zmapi::PhysicalDriveDescribeReply reply;
  auto* p = reply.mutable_physical_drive();
  p->set_pd_id(1);
  p->set_state(::zmapi::PDS_MISSING);
  svc().Reply("PhysicalDriveDescribe", reply);
  auto r = RunCli({"describe", "pd", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The heading is followed by a single indented "not available" line.
  EXPECT_NE(r.out.find("SMART Log:          \n" + std::string(20, ' ') + "not available\n"), std::string::npos) << r.out;
  // No row of the log appears at all, not even as zero.
  EXPECT_EQ(r.out.find("Composite Temperature"), std::string::npos);
  auto j = RunCli({"describe", "pd", "1", "--format", "json"});
  EXPECT_TRUE(Doc::parse(j.out)["Result"]["SMARTLog"].is_null()) << j.out;
}

// A drive found only in the MDConfig: no service call is made, and the fields the configuration
// lacks get defaults.
TEST_F(DescribeTest, MdPhysicalDriveHasNullAttributesAndLog) {
  ::zmapi::MDConfig c;
  auto& p = (*c.mutable_pd_map())[33];
  p.set_id(33);
  // The leading blank and the trailing newline are dropped, so the output GUID is nqn.md, the same
  // name given to the namespace below, and the device path comes out as /dev/nvme1n1.
  p.set_guid(" nqn.md\n");
  p.set_dg_id(5);  // no such md group
  p.set_model("MDM ");
  // Capacity is already in bytes and passes to JSON unchanged.
  p.set_capacity(4000787030016);
  md_.SaveConfig(c);
  md_.Namespace("nvme1n1", "nqn.md");
  auto j = RunCli({"describe", "pd", "33", "--format", "json"});
  EXPECT_EQ(j.code, 0) << j.err;
  Doc d = Doc::parse(j.out)["Result"];
  // Fields missing from the configuration take fixed values: SlotId -1, State UNKNOWN, NumaNode an
  // empty string, and Attributes and SMARTLog null.
  EXPECT_EQ(d.dump(),
            R"({"SlotId":-1,"DgId":5,"PdId":33,"GUID":"nqn.md","Model":"MDM","Serial":"","Capacity":4000787030016,)"
            R"("State":"UNKNOWN","Progress":"","Status":"","DevicePath":"/dev/nvme1n1","Attributes":null,"NumaNode":"",)"
            R"("SMARTLog":null})");
  // The md path answers from the saved configuration alone and sends no request.
  EXPECT_TRUE(svc().Methods().empty());

  // PD40 is neither in the configuration nor sent to the service: exit code 2, repeated as
  // ErrorCode in the JSON.
  auto missing = RunCli({"describe", "pd", "40"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Describe physical drive PD40 failed: PD40 does not exist\n");
  auto mj = RunCli({"describe", "pd", "40", "--format", "json"});
  EXPECT_EQ(Doc::parse(mj.out)["ErrorCode"], 2);
}

// The id arguments: which ids go to the service, which read the md
// configuration, which are refused.
TEST_F(DescribeTest, IdLimits) {
  // As the cases show, ids wrap modulo 2^32 into a signed 32-bit value: 4294967295 is sent as -1,
  // 2147483648 as -2147483648 and -4294967296 as 0, while 4294967296 is out of range. PD 31 is the
  // last id sent to the service and 32 gets no request. DG ids run from -8 to 7, and 4 to 7 are
  // not sent.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* method;  // the request sent, "" for none
    int64_t sent;        // the id it carried
    std::string err;     // first line of standard error
  } cases[] = {
      {{"pd", "4294967295"}, 0, "PhysicalDriveDescribe", -1, "Describe physical drive successfully."},
      {{"pd", "--", "-4294967296"}, 0, "PhysicalDriveDescribe", 0, "Describe physical drive successfully."},
      {{"pd", "2147483648"}, 0, "PhysicalDriveDescribe", -2147483648LL, "Describe physical drive successfully."},
      {{"pd", "4294967296"}, 3, "", 0,
       "Describe physical drive failed: Specified PD ID incorrect format: parsing \"4294967296\": value out of range"},
      {{"pd", "x"}, 3, "", 0, "Describe physical drive failed: Specified PD ID incorrect format: parsing \"x\": invalid syntax"},
      {{"pd", "31"}, 0, "PhysicalDriveDescribe", 31, "Describe physical drive successfully."},
      {{"pd", "32"}, 2, "", 0, "Describe physical drive PD32 failed: PD32 does not exist"},
      {{"config", "led", "extra"}, 3, "", 0, "Describe config failed: Unexpected argument(s): extra (config takes at most 1)"},
      {{"cc", "extra"}, 3, "", 0, "Describe consistency check failed: Unexpected argument(s): extra (consistency_check takes at most 0)"},
      {{"dg", "--", "-1"}, 0, "DriveGroupDescribe", -1, "Describe drive group successfully."},
      {{"dg", "--", "-8"}, 0, "DriveGroupDescribe", -8, "Describe drive group successfully."},
      {{"dg", "3"}, 0, "DriveGroupDescribe", 3, "Describe drive group successfully."},
      {{"dg", "7"}, 2, "", 0, "Describe drive group DG7 failed: DG7 does not exist"},
      {{"dg", "8"}, 3, "", 0, "Describe drive group failed: Specified DG ID incorrect format: parsing \"8\": value out of range"},
      {{"dg", "--", "-9"}, 3, "", 0, "Describe drive group failed: Specified DG ID incorrect format: parsing \"-9\": value out of range"},
      {{"dg"}, 3, "", 0, "Describe drive group failed: Requires exactly 1 argument(s)"},
      {{"vd", "0"}, 3, "", 0, "Describe virtual drive failed: Requires exactly 2 argument(s)"},
      {{"vd", "a", "1"}, 3, "", 0, "Describe virtual drive failed: Specified DG ID incorrect format: parsing \"a\": invalid syntax"},
      {{"vd", "0", "b"}, 3, "", 0, "Describe virtual drive failed: Specified VD ID incorrect format: parsing \"b\": invalid syntax"},
      {{"vd", "4", "0"}, 5, "", 0, "Describe virtual drive failed: DG4 does not exist"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so Methods lists only the requests of this case.
    svc().Clear();
    std::vector<std::string> args = {"describe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCli(args);
    // Names the arguments in the failure message, since the loop has no other label for a case.
    EXPECT_EQ(r.code, c.code) << args[1] << " " << (args.size() > 2 ? args[2] : "");
    EXPECT_EQ(FirstLine(r.err), c.err);
    // Usage text follows exactly the syntax errors, those with exit code 3, and no other outcome.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.code == 3) << r.err;
    std::vector<std::string> methods = svc().Methods();
    if (std::string(c.method).empty()) {
      EXPECT_TRUE(methods.empty()) << c.err;
    } else {
      // Exactly one request, of the expected method; if not, ASSERT ends the test before
      // Requests(...)[0] is read from an empty list.
      ASSERT_EQ(methods, std::vector<std::string>{c.method});
      if (std::string(c.method) == "PhysicalDriveDescribe") {
        // Checks the id after conversion, for example -1 for 4294967295.
        EXPECT_EQ(svc().Requests<::zmapi::PhysicalDriveDescribeRequest>(c.method)[0].pd_id(), c.sent);
      } else {
        EXPECT_EQ(svc().Requests<::zmapi::DriveGroupDescribeRequest>(c.method)[0].dg_id(), c.sent);
      }
    }
  }
}

// A drive group described by the service in RESYNC: progress, read-only mode and byte sizes.
TEST_F(DescribeTest, DriveGroupText) {
  ::zmapi::DriveGroupDescribeReply reply;
  auto* g = reply.mutable_drive_group();
  g->set_dg_id(0);
  g->set_mode(::zmapi::DGM_RAID5);
  // Read-only shows as a suffix on the mode, in the JSON as well.
  g->set_is_readonly_mode_enabled(true);
  // That is 976754646 blocks × 4096 bytes, printed as 4.0 TB with the exact byte count in
  // parentheses.
  g->set_block_num(976754646);  // 4,000,787,030,016 bytes
  // Zero prints as 0 B, with no byte count in parentheses.
  g->set_free_block_num(0);
  g->set_used_block_num(976754646);
  g->set_state(::zmapi::DGS_RESYNC);
  // Position 1 of 8 gives 12.50%. The text shows it beside the state, and the JSON splits it into
  // Progress and Status.
  g->set_sync_cur_pos(1);
  g->set_sync_end_pos(8);
  g->set_rebuilding_dg_id(0);
  for (int i : {0, 1, 2, 3}) g->add_pd_ids(i);
  g->set_vd_num(2);
  (*g->mutable_attrs())["rebuild_speed"] = "4";
  svc().Reply("DriveGroupDescribe", reply);
  auto r = RunCli({"describe", "dg", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "DG ID:              0\n"
            "Mode:               RAID5 (Read-Only)\n"
            "Capacity:           4.0 TB (4000787030016 B)\n"
            "Free Space:         0 B\n"
            "Used Space:         4.0 TB (4000787030016 B)\n"
            "State:              RESYNC (12.50% in-progress)\n"
            "PD IDs:             [0 1 2 3]\n"
            "Number of VDs:      2\n"
            "Attributes:         \n"
            "                    rebuild_speed = 4\n");
  auto j = RunCli({"describe", "dg", "0", "--format", "json"});
  EXPECT_EQ(Doc::parse(j.out)["Result"].dump(),
            R"x({"DgId":0,"Mode":"RAID5 (Read-Only)","Capacity":4000787030016,"Free":0,"Used":4000787030016,)x"
            R"("State":"RESYNC","Progress":"12.50%","Status":"in-progress","PdIds":[0,1,2,3],"NumOfVds":2,)"
            R"("Attrs":{"rebuild_speed":"4"}})");
}

// A drive group and its volume found only in the MDConfig, with an md array listing one member in
// sync and one spare.
TEST_F(DescribeTest, MdDriveGroupAndVirtualDrive) {
  ::zmapi::MDConfig c;
  auto& g = (*c.mutable_dg_map())[4];
  g.set_id(4);
  g.set_mode("RAID1");
  g.set_capacity(999);
  (*g.mutable_pds())[33] = "nqn.b";
  (*g.mutable_pds())[32] = "nqn.a";
  auto& v = (*g.mutable_vds())[0];
  v.set_id(0);
  v.set_dg_id(4);
  v.set_md_uuid("0a:1b");
  // 2000 bytes prints as 2.0 kB, in decimal units.
  v.set_capacity(2000);
  md_.SaveConfig(c);
  md_.Namespace("nvme0n1", "nqn.a");
  md_.Namespace("nvme1n1", "nqn.b");
  // The volume state below, REBUILD (25.00%), matches 1024 / 4096 = 0.25.
  md_.Array("md127", "0a:1b", {{"nvme0n1p1", "in_sync"}, {"nvme1n1p1", "spare"}}, "1", "1024 / 4096");

  auto r = RunCli({"describe", "dg", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "DG ID:              4\n"
            "Mode:               RAID1\n"
            "Capacity:           999 B\n"
            "Free Space:         0 B\n"
            "Used Space:         999 B\n"
            "State:              DEGRADED\n"
            "PD IDs:             [32 33]\n"
            "Number of VDs:      1\n"
            "Attributes:         \n");
  auto j = RunCli({"describe", "dg", "4", "--format", "json"});
  // An empty attribute map is null in JSON, while the text still prints the Attributes heading.
  EXPECT_EQ(Doc::parse(j.out)["Result"]["Attrs"], nullptr);

  auto vd = RunCli({"describe", "vd", "4", "0"});
  EXPECT_EQ(vd.code, 0) << vd.err;
  // The model is fixed text, the NQN is a fixed prefix followed by the array uuid 0a:1b, and the
  // device path is the md array's.
  EXPECT_EQ(vd.out,
            "DG ID:              4\n"
            "VD ID:              0\n"
            "Model:              ZEMRA MD\n"
            "NQN:                nqn.2023-05.com.vazerazuro:0a:1b\n"
            "DevicePath:         /dev/md127\n"
            "Size:               2.0 kB (2000 B)\n"
            "State:              REBUILD (25.00%)\n"
            "Description:        \n"
            "Exported:           []\n");
  // VD1 is absent from the DG4 entry, which gives exit code 5 rather than the 2 used for a missing
  // PD or DG.
  auto nvd = RunCli({"describe", "vd", "4", "1"});
  EXPECT_EQ(nvd.code, 5);
  EXPECT_EQ(nvd.err, "Describe virtual drive failed: VD1 does not exist\n");
  // None of the md runs above reached the service.
  EXPECT_TRUE(svc().Methods().empty());
}

// A volume described by the service with one exported target, followed by a service failure.
TEST_F(DescribeTest, VirtualDriveWithExportedTargets) {
  ::zmapi::VirtualDriveDescribeReply reply;
  auto* v = reply.mutable_virtual_drive();
  v->set_vd_id(1);
  v->set_dg_id(0);
  v->set_model("ZEMRA VD");
  v->set_nqn("nqn.2023-05.com.vazerazuro:vd1");
  v->set_dev_path("/dev/zv1");
  // 244140625 blocks × 4096 bytes = 10^12 bytes, shown as 1.0 TB.
  v->set_block_num(244140625);
  v->set_state(::zmapi::DGS_OPTIMAL);
  v->set_description("db");
  auto* t = v->add_exported_targets();
  t->set_port_id(1);
  t->set_trans_type("tcp");
  t->mutable_iface_ip()->set_ip("10.0.0.1");
  t->mutable_iface_ip()->set_interface("eth0");
  t->set_addr_fam("ipv4");
  t->set_srvc_id("4420");
  svc().Reply("VirtualDriveDescribe", reply);
  auto r = RunCli({"describe", "vd", "0", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Targets print as a box-drawn table; the numeric port is right-aligned and the other columns
  // are left-aligned.
  EXPECT_EQ(r.out,
            "DG ID:              0\n"
            "VD ID:              1\n"
            "Model:              ZEMRA VD\n"
            "NQN:                nqn.2023-05.com.vazerazuro:vd1\n"
            "DevicePath:         /dev/zv1\n"
            "Size:               1.0 TB (1000000000000 B)\n"
            "State:              OPTIMAL\n"
            "Description:        db\n"
            "Exported:           \n"
            "│──────│────────────────│──────────│───────────│────────────────│────────────│\n"
            "│ PORT │ TRANSPORT TYPE │ ADDRESS  │ INTERFACE │ ADDRESS FAMILY │ SERVICE ID │\n"
            "│──────│────────────────│──────────│───────────│────────────────│────────────│\n"
            "│    1 │ tcp            │ 10.0.0.1 │ eth0      │ ipv4           │ 4420       │\n"
            "│──────│────────────────│──────────│───────────│────────────────│────────────│\n");
  auto reqs = svc().Requests<::zmapi::VirtualDriveDescribeRequest>("VirtualDriveDescribe");
  ASSERT_EQ(reqs.size(), 1u);
  // The DG comes first in the arguments, then the VD: vd 0 1 asks for VD1 in DG0.
  EXPECT_EQ(reqs[0].dg_id(), 0);
  EXPECT_EQ(reqs[0].vd_id(), 1);
  auto j = RunCli({"describe", "vd", "0", "1", "--format", "json"});
  EXPECT_EQ(Doc::parse(j.out)["Result"]["Exported"].dump(),
            R"([{"Port":1,"TransportType":"tcp","Address":"10.0.0.1","Interface":"eth0","AddressFamily":"ipv4","ServiceId":"4420"}])");

  // An injected NOT_FOUND status gives exit code 5, the service's message after the command
  // prefix, and nothing on standard output.
  svc().Fail("VirtualDriveDescribe", grpc::StatusCode::NOT_FOUND, "VD9 not found");
  auto nf = RunCli({"describe", "vd", "0", "9"});
  EXPECT_EQ(nf.code, 5);
  EXPECT_EQ(nf.err, "Describe virtual drive failed: VD9 not found\n");
  EXPECT_EQ(nf.out, "");
}

::zmapi::LedConfig Led(bool addr, bool pattern) {
  ::zmapi::LedConfig c;
  c.set_vendor("on");
  c.set_product("R750");
  c.set_enabled_cmd("");
  c.set_slot_id_offset(2);
  c.set_use_conf_addr(addr);
  c.set_use_conf_pattern(pattern);
  // Each led_bdf pairs with the led_domain at the same index. Domain 0 with 0x3b00 prints as
  // 0x0000003b00, and domain 1 with 0x10 as 0x0001000010: four domain digits, then six.
  c.add_led_bdf(0x3b00);
  c.add_led_domain(0);
  c.add_led_bdf(0x10);
  c.add_led_domain(1);
  (*c.mutable_pwr_state())[0] = 5;
  (*c.mutable_pwr_state())[1] = 0x1f;
  (*c.mutable_attn_state())[2] = 3;
  // The state maps above are keyed 0, 1 and 2 for off, on and blink, as the expected YAML shows.
  // Failure gets pwr on and attn blink, and the patterns left unset print off.
  auto& failure = (*c.mutable_pattern())[::zmapi::LP_FAILURE];
  failure.set_pwr(::zmapi::LS_ON);
  failure.set_attn(::zmapi::LS_BLINK);
  // The LP_NONE entry prints under the name unknown, and the LP_LOCATE entry, added empty below,
  // prints as locate: [].
  auto& none = (*c.mutable_special_pattern())[::zmapi::LP_NONE];
  auto* step = none.add_pattern_steps();
  step->set_type(::zmapi::LT_ATTN);
  step->set_stat(::zmapi::LS_ON);
  step->set_ms(250);
  auto* step2 = none.add_pattern_steps();
  // An unknown LED type prints as unknown; it is not skipped.
  step2->set_type(::zmapi::LT_UNKNOWN);
  step2->set_stat(::zmapi::LS_OFF);
  step2->set_ms(750);
  (*c.mutable_special_pattern())[::zmapi::LP_LOCATE];
  return c;
}

// The YAML goes to standard error after the success line, leaving standard output empty, and it
// must parse back to the same values.
TEST_F(DescribeTest, LedConfigAsYamlReadsBack) {
  ::zmapi::ConfigDescribeReply reply;
  *reply.mutable_led_conf() = Led(true, true);
  svc().Reply("ConfigDescribe", reply);
  auto r = RunCli({"describe", "config", "led"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string prefix = "Describe config successfully.\n";
  ASSERT_EQ(r.err.substr(0, prefix.size()), prefix);
  const std::string yaml = r.err.substr(prefix.size());
  // Words YAML could read as booleans or as nothing, such as on, off and the empty string, are
  // quoted, while blink is not. The text ends with one extra blank line.
  EXPECT_EQ(yaml,
            "auto_import: false\n"
            "vendor: \"on\"\n"
            "product: R750\n"
            "enabled_cmd: \"\"\n"
            "init_all_led: false\n"
            "slot_id_offset: 2\n"
            "use_conf_addr: true\n"
            "use_conf_pattern: true\n"
            "led_bdf:\n"
            "- \"0x0000003b00\"\n"
            "- \"0x0001000010\"\n"
            "led_reg:\n"
            "  pwr:\n    addr: \"\"\n    mask: \"\"\n"
            "  attn:\n    addr: \"\"\n    mask: \"\"\n"
            "led_state:\n"
            "  pwr:\n    off: \"0x05\"\n    on: \"0x1f\"\n    blink: \"0x00\"\n"
            "  attn:\n    off: \"0x00\"\n    on: \"0x00\"\n    blink: \"0x03\"\n"
            "led_pattern:\n"
            "  normal:\n    pwr: \"off\"\n    attn: \"off\"\n"
            "  failure:\n    pwr: \"on\"\n    attn: blink\n"
            "  rebuild:\n    pwr: \"off\"\n    attn: \"off\"\n"
            "  locate:\n    pwr: \"off\"\n    attn: \"off\"\n"
            "special_pattern:\n"
            "  locate: []\n"
            "  unknown:\n"
            "  - led_type: attn\n    stat: \"on\"\n    ms: 250\n"
            "  - led_type: unknown\n    stat: \"off\"\n    ms: 750\n"
            "\n");
  // Parsed with yaml-cpp to check that the quoting keeps strings as strings.
  YAML::Node n = YAML::Load(yaml);
  EXPECT_EQ(n["vendor"].as<std::string>(), "on");
  EXPECT_FALSE(n["auto_import"].as<bool>());
  EXPECT_EQ(n["slot_id_offset"].as<uint32_t>(), 2u);
  EXPECT_EQ(n["led_bdf"][1].as<std::string>(), "0x0001000010");
  EXPECT_EQ(n["led_state"]["pwr"]["off"].as<std::string>(), "0x05");
  EXPECT_EQ(n["led_reg"]["attn"]["mask"].as<std::string>(), "");
  EXPECT_EQ(n["led_pattern"]["failure"]["attn"].as<std::string>(), "blink");
  EXPECT_EQ(n["special_pattern"]["unknown"][1]["ms"].as<uint32_t>(), 750u);
  EXPECT_EQ(n["special_pattern"]["locate"].size(), 0u);

  // conf is an alias. JSON uses capitalized keys, and only the success line goes to standard
  // error.
  auto j = RunCli({"describe", "conf", "led", "--format", "json"});
  Doc d = Doc::parse(j.out)["Result"];
  EXPECT_EQ(d["State"]["Pwr"].dump(), R"({"Off":"0x05","On":"0x1f","Blink":"0x00"})");
  EXPECT_EQ(d["SpecialPattern"]["unknown"][0].dump(), R"({"LedType":"attn","Stat":"on","Ms":250})");
  EXPECT_EQ(j.err, "Describe config successfully.\n");
}

// With both flags false, the converted state and pattern values are empty although Led filled
// them. A bare config still yields an empty sequence and an empty map, not nulls.
TEST_F(DescribeTest, LedConfigWithoutAddressesOrPatterns) {
  LedConfig v = ConvertLedConf(Led(false, false));
  EXPECT_EQ(v.State.Pwr.Off, "");
  EXPECT_EQ(v.State.Attn.Blink, "");
  EXPECT_EQ(v.Pattern.Failure.Pwr, "");
  YAML::Node n = YAML::Load(LedConfYAML(v));
  EXPECT_EQ(n["led_state"]["pwr"]["on"].as<std::string>(), "");
  EXPECT_EQ(n["led_pattern"]["locate"]["attn"].as<std::string>(), "");
  ::zmapi::LedConfig bare;
  n = YAML::Load(LedConfYAML(ConvertLedConf(bare)));
  EXPECT_TRUE(n["led_bdf"].IsSequence());
  EXPECT_EQ(n["led_bdf"].size(), 0u);
  EXPECT_TRUE(n["special_pattern"].IsMap());
  EXPECT_EQ(n["special_pattern"].size(), 0u);
  // Texts that would read back as other values are quoted.
  ::zmapi::LedConfig odd;
  odd.set_vendor("12");
  odd.set_product("a: b");
  // A double quote and a newline must survive the quoting as well.
  odd.set_enabled_cmd("say \"hi\"\n");
  n = YAML::Load(LedConfYAML(ConvertLedConf(odd)));
  EXPECT_EQ(n["vendor"].as<std::string>(), "12");
  EXPECT_EQ(n["product"].as<std::string>(), "a: b");
  EXPECT_EQ(n["enabled_cmd"].as<std::string>(), "say \"hi\"\n");
}

// SED keys with an empty and a two-key reply, in text and JSON, then name and argument errors and
// a service failure.
TEST_F(DescribeTest, SedKeysAndUnknownConfig) {
  // With no reply primed, the run still succeeds and reports 0 keys.
  auto none = RunCli({"describe", "config", "sed"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "Totally 0 SED keys.\n");
  auto nj = RunCli({"describe", "config", "sed", "--format", "json"});
  // An empty reply is an empty JSON object.
  EXPECT_EQ(Doc::parse(nj.out)["Result"], Doc::object());
  auto reqs = svc().Requests<::zmapi::ConfigDescribeRequest>("ConfigDescribe");
  // Both runs sent a request, and the first carried CT_SED.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].type(), ::zmapi::CT_SED);

  ::zmapi::ConfigDescribeReply reply;
  reply.mutable_sed_reply()->add_guids("nqn.a");
  reply.mutable_sed_reply()->add_guids("naa.5000");
  svc().Reply("ConfigDescribe", reply);
  auto two = RunCli({"describe", "config", "sed"});
  // The count comes first, then one GUID per line indented four blanks, in reply order.
  EXPECT_EQ(two.out, "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a\n    naa.5000\n");
  auto tj = RunCli({"describe", "config", "sed", "--format", "json"});
  EXPECT_EQ(Doc::parse(tj.out)["Result"].dump(), R"({"guids":["nqn.a","naa.5000"]})");

  svc().Clear();
  // Config names are case sensitive: LED is unknown, giving exit code 5 and no request.
  auto upper = RunCli({"describe", "config", "LED"});
  EXPECT_EQ(upper.code, 5);
  EXPECT_EQ(upper.err, "Describe config failed: Unknown config: LED\n");
  auto noarg = RunCli({"describe", "config"});
  EXPECT_EQ(noarg.code, 3);
  EXPECT_EQ(FirstLine(noarg.err), "Describe config failed: Requires at least 1 argument(s)");
  // Neither failed run reached the service.
  EXPECT_TRUE(svc().Methods().empty());
  svc().Fail("ConfigDescribe", grpc::StatusCode::NOT_FOUND, "LED config not found");
  auto nf = RunCli({"describe", "config", "led"});
  EXPECT_EQ(nf.code, 5);
  EXPECT_EQ(nf.err, "Describe config failed: LED config not found\n");
}

// Fields are read in the order the JSON below names them (DgId, CurPos, EndPos, StartedEpoch,
// EndEpoch, Aborted). The aborted flag wins over progress, and all zeros is Pending. 50 of 200
// gives 25.00%, and position 0 with end 0 gives 0.00% rather than a division by zero. A set end
// time gives Completed.
TEST(CCStatus, Table) {
  const struct {
    CCSubTask t;
    const char* text;
  } cases[] = {
      {{0, 50, 200, 100, 0, true}, "Aborted"},
      {{0, 0, 0, 0, 0, false}, "Pending"},
      {{0, 50, 200, 100, 0, false}, "Checking (progress: 25.00%)"},
      {{0, 0, 0, 100, 0, false}, "Checking (progress: 0.00%)"},
      {{0, 200, 200, 100, 300, false}, "Completed"},
  };
  for (const auto& c : cases) EXPECT_EQ(CCSubTaskStatus(c.t), c.text);
}

// Schedule, exclusions, policy and a running task with one started and one untouched sub task,
// then an empty reply.
TEST_F(DescribeTest, ConsistencyCheck) {
  ::zmapi::CCDescribeReply reply;
  reply.set_schedule_mode(::zmapi::CCS_WEEKLY);
  // A zero epoch prints as an empty time, not as the start of the epoch.
  reply.set_schedule_base_epoch(0);
  reply.add_excluded_dgs(1);
  reply.add_excluded_dgs(3);
  reply.set_cc_policy(::zmapi::CCP_AUTO_FIX);
  // Printed in UTC because SetUp set TZ.
  reply.set_next_schedule_epoch(1700000000);
  auto* t = reply.mutable_cur_task();
  t->set_running(true);
  // The task policy stays a number (1) in the JSON, while the schedule policy is text.
  t->set_policy(::zmapi::CCP_STOP_ON_ERROR);
  auto* a = t->add_sub_tasks();
  a->set_dg_id(0);
  a->set_cur_pos(50);
  a->set_end_pos(200);
  a->set_started_epoch(1700000000);
  auto* b = t->add_sub_tasks();
  // A sub task with only its DG set prints as Pending with empty times.
  b->set_dg_id(2);
  svc().Reply("CCDescribe", reply);
  auto r = RunCli({"describe", "cc"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Schedule Mode:      weekly\n"
            "Schedule Base:      \n"
            "Excluded DGs:       [1 3]\n"
            "Policy:             auto_fix\n"
            "Next Schedule:      2023-11-14 22:13:20 +0000 UTC\n"
            "Current Task:       2 DG(s)\n"
            "                    -DG0: Checking (progress: 25.00%)\n"
            "                    \tStart Time: 2023-11-14 22:13:20 +0000 UTC\n"
            "                    \tEnd Time: \n"
            "                    -DG2: Pending\n"
            "                    \tStart Time: \n"
            "                    \tEnd Time: \n");
  auto j = RunCli({"describe", "cc", "--format", "json"});
  EXPECT_EQ(Doc::parse(j.out)["Result"].dump(),
            R"({"ScheduleMode":"weekly","ScheduleBaseTime":0,"ExcludedDgs":[1,3],"Policy":"auto_fix",)"
            R"("NextScheduleTime":1700000000,"CurrentTask":{"Running":true,"StartedEpoch":0,"EndEpoch":0,"Policy":1,)"
            R"("CurIdx":0,"SubTasks":[{"DgId":0,"CurPos":50,"EndPos":200,"StartedEpoch":1700000000,"EndEpoch":0,)"
            R"("Aborted":false},{"DgId":2,"CurPos":0,"EndPos":0,"StartedEpoch":0,"EndEpoch":0,"Aborted":false}]}})");

  ::zmapi::CCDescribeReply idle;
  // An empty reply gives mode off, an empty list and policy, and no Current Task lines.
  svc().Reply("CCDescribe", idle);
  auto i = RunCli({"describe", "cc"});
  EXPECT_EQ(i.out,
            "Schedule Mode:      off\n"
            "Schedule Base:      \n"
            "Excluded DGs:       []\n"
            "Policy:             \n"
            "Next Schedule:      \n");
}

}  // namespace
}  // namespace zemractl::describe
