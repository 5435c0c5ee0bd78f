/*
 * Exercises the WMI-based IPMI layer and the Dell drive-bay calls against a simulated host:
 * raw-text parsing, send_ipmi_raw's request cycles, failures while opening, response sizing and
 * trace output of ipmi_cmdraw_ms, and the Dell request sequence. Each test describes a machine as
 * JSON, installs it with ScopedHost, calls the code, then reads the host's journal of IpmiRequest
 * entries. expect_clean is checked after each exchange so that leaked COM state or WMI objects
 * fail the test. Dell tests reset the process-wide server type before and after, so a type read by
 * one test cannot satisfy the next.
 */
#include "zemraserver/led/ipmi.h"

#include <cstring>

#include <gtest/gtest.h>

#include "hostsim/enclosure.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"
#include "hostsim/win_wmi.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

using hostsim::json;

// One request as the simulated controller journaled it; data is the request bytes as lowercase hex
// text without separators, and cc is the completion code it answered with.
struct Request {
  int netfn, cmd;
  std::string data;
  int cc;
};

// Entries come back in the order the controller received them, so tests can index them by
// position.
std::vector<Request> requests(hostsim::Host& host) {
  std::vector<Request> out;
  for (auto& e : host.journal().entries("IpmiRequest"))
    out.push_back({e["netfn"].get<int>(), e["cmd"].get<int>(), e["data"].get<std::string>(),
                   e["completion_code"].get<int>()});
  return out;
}

// Nothing of a WMI exchange may stay behind: COM is uninitialised and every
// object released.
void expect_clean() {
  EXPECT_EQ(hostsim::wmi_com_depth(), 0);
  EXPECT_EQ(hostsim::wmi_live_objects(), 0);
  // send_ipmi_raw and dell_set_drive_state close the connection themselves; tests that call
  // ipmi_cmdraw_ms directly must call ipmi_close_ms first, since it leaves the connection open.
  EXPECT_FALSE(ipmi_is_open());
}

// The opts keys these tests use are script (canned answers per netfn/cmd), driver, instance,
// server_type and bays.
json bmc_machine(json opts = json::object()) {
  json m = hostsim::basic_machine();
  hostsim::add_bmc(m, opts);
  return m;
}

TEST(IpmiRawText, ParseTable) {
  struct Case {
    const char* text;
    std::vector<IpmiRawCommand> want;
    size_t dropped;
  };
  // Worked cases: "31" is decimal 0x1F and "08" is read as 8; 300 keeps its low byte, 300 - 256 =
  // 44; "raw" and "ipmitool" words are skipped wherever they stand; trailing letters after a
  // number ("0x01xyz") are ignored; a lone "0x06" or a data word "zz" drops that command and
  // reports it; empty segments between "&&" and an empty text yield nothing and are not reported.
  const Case cases[] = {
      {"ipmitool raw 0x06 0x01", {{0x06, 0x01, {}}}, 0},
      {"0x06 0x01 && 0x30 0x70 0x0c 1", {{0x06, 0x01, {}}, {0x30, 0x70, {0x0c, 0x01}}}, 0},
      {"0x06   0x01&&0x06  0x02", {{0x06, 0x01, {}}, {0x06, 0x02, {}}}, 0},
      {"0x30 raw 0x70 ipmitool 0x01", {{0x30, 0x70, {0x01}}}, 0},
      {"0x1F 31 08", {{0x1F, 0x1F, {0x08}}}, 0},
      {"6 1 300", {{0x06, 0x01, {44}}}, 0},
      {"0x06 0x01xyz", {{0x06, 0x01, {}}}, 0},
      {"0x06", {}, 1},
      {"0x06 0x01 zz", {}, 1},
      {"0x06 0x01 && && ", {{0x06, 0x01, {}}}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    auto got = parse_ipmi_raw(c.text, &dropped);
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].netfn, c.want[i].netfn) << c.text;
      EXPECT_EQ(got[i].cmd, c.want[i].cmd) << c.text;
      EXPECT_EQ(got[i].data, c.want[i].data) << c.text;
    }
    EXPECT_EQ(dropped.size(), c.dropped) << c.text;
  }
}

TEST(IpmiRaw, EveryCommandIsSentInItsOwnCycleAndLogged) {
  hostsim::ScopedHost host(
      bmc_machine({{"script", json::array({{{"netfn", 0x30}, {"cmd", 0x70}, {"completion_code", 0}}})}}));
  testing::LogCapture logs;
  EXPECT_EQ(send_ipmi_raw("ipmitool raw 0x06 0x01 && ipmitool raw 0x30 0x70 0x0c 0x01"), 0);
  auto r = requests(*host);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].netfn, 0x06);
  EXPECT_EQ(r[0].cmd, 0x01);
  EXPECT_EQ(r[1].netfn, 0x30);
  EXPECT_EQ(r[1].data, "0c01");
  // Two ExecMethod calls for two commands show that each command is sent in a cycle of its own.
  EXPECT_EQ(host->journal().entries("WmiExecMethod").size(), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Send IPMI command: netfn 0x06 cmd 0x01"));
  // The log prints each data byte with a leading space, hence " 0c 01" inside the brackets.
  EXPECT_TRUE(logs.has(spdlog::level::info, "Send IPMI command: netfn 0x30 cmd 0x70 data [ 0c 01]"));
  expect_clean();
}

TEST(IpmiRaw, AFailedCommandDoesNotStopTheOthers) {
  json m = hostsim::basic_machine();
  hostsim::add_bmc(m, {{"script", json::array({{{"netfn", 6}, {"cmd", 1}, {"completion_code", 0xC3}}})}});
  hostsim::ScopedHost host(m);
  testing::LogCapture logs;
  // The first command is answered with 0xC3, which the debug line prints in decimal as 195; "0x07"
  // has a single number, so it is dropped with a warning and never sent, leaving two journaled
  // requests.
  EXPECT_EQ(send_ipmi_raw("0x06 0x01 && 0x06 0x02 && 0x07"), -1);
  auto r = requests(*host);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].cc, 0xC3);
  EXPECT_EQ(r[1].cmd, 0x02);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Send IPMI raw command failed. rc = 0, ccode = 195"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "\"0x07\""));
  expect_clean();
}

TEST(IpmiRaw, NoDriverOrNoControllerFailsEveryRequestAndReleasesAll) {
  // Without the driver or without a controller instance, nothing reaches the journal and both
  // commands fail; a machine without any BMC makes a bare open fail.
  for (json opts : {json{{"driver", false}}, json{{"instance", false}}}) {
    hostsim::ScopedHost host(bmc_machine(opts));
    EXPECT_EQ(send_ipmi_raw("0x06 0x01 && 0x06 0x01"), -1) << opts.dump();
    EXPECT_TRUE(requests(*host).empty());
    expect_clean();
  }
  hostsim::ScopedHost host(hostsim::basic_machine());
  EXPECT_EQ(ipmi_open_ms(false), -1);
  expect_clean();
}

TEST(IpmiRaw, EachOpenStepFailureReleasesWhatItHeld) {
  const char* steps[] = {"CoInitializeEx", "CoCreateInstance", "ConnectServer", "CoSetProxyBlanket",
                         "GetObject",      "CreateInstanceEnum", "Next",        "Get"};
  for (const char* step : steps) {
    hostsim::ScopedHost host(bmc_machine());
    // The access-denied code is injected at the named step for every call (count -1); expect_clean
    // then shows that the steps which had succeeded were released.
    host->faults().add({.op = step, .target = "", .error = 0x80041003u, .count = -1});
    EXPECT_EQ(ipmi_open_ms(false), -1) << step;
    expect_clean();
  }
}

TEST(IpmiCmdraw, ResponseSizes) {
  struct Case {
    const char* name;
    json script;  // the answer to netfn 0x30 cmd 0x01
    int buffer;
    int want_len;
    // The buffer is filled with 0xFF first, so these bytes show both what was written and where
    // writing stopped.
    std::vector<uint8_t> want_bytes;  // the buffer's first bytes afterwards
  };
  // response_size counts the completion code: sizes 0 and 1 give no data bytes; eight bytes into a
  // 4-byte buffer store 4; a size of 50 with only three bytes held stores 3.
  const Case cases[] = {
      {"size 0", {{"response", "aabb"}, {"response_size", 0}}, 8, 0, {0xFF, 0xFF}},
      {"size 1: completion code only", {{"response", "aabb"}, {"response_size", 1}}, 8, 0, {0xFF}},
      {"cut to the buffer", {{"response", "0102030405060708"}}, 4, 4, {1, 2, 3, 4, 0xFF}},
      {"size beyond the bytes held", {{"response", "010203"}, {"response_size", 50}}, 16, 3,
       {1, 2, 3, 0xFF}},
  };
  for (const auto& c : cases) {
    json s = c.script;
    s["netfn"] = 0x30;
    s["cmd"] = 0x01;
    hostsim::ScopedHost host(bmc_machine({{"script", json::array({s})}}));
    uint8_t buf[32];
    std::memset(buf, 0xFF, sizeof buf);
    int len = c.buffer;
    // 0x55 is overwritten only if the call stores the completion code, so checking for 0 proves it
    // was set.
    uint8_t cc = 0x55;
    EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x30, 0, 0x20, 0, nullptr, 0, buf, &len, &cc, false), 0) << c.name;
    EXPECT_EQ(cc, 0) << c.name;
    EXPECT_EQ(len, c.want_len) << c.name;
    for (size_t i = 0; i < c.want_bytes.size(); ++i) EXPECT_EQ(buf[i], c.want_bytes[i]) << c.name << " " << i;
    ipmi_close_ms();
    expect_clean();
  }
}

TEST(IpmiCmdraw, FailedMethodCallPrintsTheResultName) {
  hostsim::ScopedHost host(bmc_machine());
  // A known HRESULT is printed as hex followed by its name; an unknown one is printed as hex
  // followed directly by a newline.
  for (auto [hr, name] : {std::pair<uint32_t, const char*>{0x80041003u, "80041003 WBEM_E_ACCESS_DENIED"},
                          {0x80041099u, "80041099 \n"}}) {
    host->faults().add({.op = "ExecMethod", .target = "", .error = hr});
    uint8_t buf[4];
    int len = 4;
    uint8_t cc = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, 0, nullptr, 0, buf, &len, &cc, false), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("ipmi_cmdraw_ms: RequestResponse error ") + name), std::string::npos)
        << out;
    // Closing after each call makes the next iteration open again under the newly added fault.
    ipmi_close_ms();
  }
  expect_clean();
}

TEST(IpmiCmdraw, TraceLinesOnlyWithTheTraceFlag) {
  hostsim::ScopedHost host(bmc_machine());
  uint8_t data[2] = {0x0c, 0x01};
  uint8_t buf[32];
  int len = sizeof buf;
  uint8_t cc = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, 0, data, 2, buf, &len, &cc, true), 0);
  std::string traced = ::testing::internal::GetCapturedStdout();
  ipmi_close_ms();
  EXPECT_NE(traced.find("ipmi_open_ms: ObjectPath: Microsoft_IPMI.InstanceName="), std::string::npos);
  // cmd and netfn are printed in decimal, while sa is printed in hex (0x20 appears as 20).
  EXPECT_NE(traced.find("ipmi_cmdraw_ms(cmd=1,netfn=6,lun=0,sa=20,sdata=2) RequestResponse ret=0"),
            std::string::npos);
  EXPECT_NE(traced.find("ipmi_cmdraw_ms: req data(2): 0c 01"), std::string::npos);
  EXPECT_NE(traced.find("ipmi_cmdraw_ms: resp data(12): 00 20"), std::string::npos) << traced;
  // The first call replaced len with the response length, so it is restored to the buffer size.
  len = sizeof buf;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, 0x20, 0, data, 2, buf, &len, &cc, false), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ipmi_close_ms();
  expect_clean();
}

class DellTest : public ::testing::Test {
 protected:
  // dell_set_drive_state caches the server type process-wide; resetting it on both sides keeps the
  // tests independent of their order.
  void SetUp() override { dell_reset_server_type(); }
  void TearDown() override { dell_reset_server_type(); }
};

TEST_F(DellTest, BayQueryAndSetDriveStateAsTheControllerRecordsThem) {
  json m = bmc_machine({{"server_type", 0x21}});
  hostsim::add_bmc_bay(m, "0000:3b:02.1", 4, 7);
  hostsim::ScopedHost host(m);
  EXPECT_EQ(dell_set_drive_state(0x3b, 0x02, 0x01, dell_drive_state_word(zmapi::LP_FAILURE)), 0);
  EXPECT_EQ(dell_server_type(), 0x21u);
  auto r = requests(*host);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].netfn, 0x06);
  EXPECT_EQ(r[0].cmd, 0x59);
  EXPECT_EQ(r[0].data, "00dd0200");
  // The first request is GetSystemInfo (netfn 0x06 cmd 0x59); then come the bay query and
  // SetDriveState, both sent as cmd 0xD5.
  EXPECT_EQ(r[1].data, "011706000000" "3b11");  // device 2 << 3 | function 1
  // Bay 4 and slot 7 appear as 04 07, and state word 0x0022 is sent low byte first as 2200; with
  // server type 0x21 the second byte is 0x14, whereas type 0x10 gives 0x04 in a later test.
  EXPECT_EQ(r[2].data, "00140e0000000e00" "0407" "2200" "0000000000000000");
  EXPECT_EQ(hostsim::bmc_drive_state(*host, 4, 7), 0x22);
  // The type is asked once.
  EXPECT_EQ(dell_set_drive_state(0x3b, 0x02, 0x01, dell_drive_state_word(zmapi::LP_LOCATE)), 0);
  r = requests(*host);
  // Only two more requests arrive, and the first of them is the bay query, so the cached type was
  // used.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[3].cmd, 0xD5);
  EXPECT_EQ(hostsim::bmc_drive_state(*host, 4, 7), 0x0A);
  expect_clean();
}

TEST_F(DellTest, StateWords) {
  const std::pair<zmapi::LedPattern, uint16_t> table[] = {
      {zmapi::LP_NORMAL, 0x0002},  {zmapi::LP_FAILURE, 0x0022}, {zmapi::LP_REBUILD, 0x0012},
      {zmapi::LP_LOCATE, 0x000A},  {zmapi::LP_HOTSPARE, 0x0006}, {zmapi::LP_MISSING, 0x0002},
      {zmapi::LP_NONE, 0x0000}};
  // LP_MISSING shares NORMAL's word, and LP_NONE gives 0.
  for (auto [p, w] : table) EXPECT_EQ(dell_drive_state_word(p), w) << p;
}

TEST_F(DellTest, UnknownBayNoTypeOrShortReplySendsNoSetDriveState) {
  struct Case {
    const char* name;
    json bmc;
    const char* log;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {
      {"bay unknown", {{"server_type", 0x30}}, "the bay and slot cannot be determined",
       spdlog::level::err},
      {"unsupported type", {{"server_type", 0x60}}, "Unable to determine Dell Server type",
       spdlog::level::debug},
      {"type reply too short",
       {{"server_type", 0x30},
        {"script", json::array({{{"netfn", 6}, {"cmd", 0x59}, {"response", "1100"}}})}},
       "Unable to determine Dell Server type", spdlog::level::debug},
      // An error reply with nothing after the completion code leaves the
      // bay and slot unknown.
      {"short error reply",
       {{"server_type", 0x30},
        {"bays", json::array({{{"bdf", "0000:3b:00.0"}, {"bay", 1}, {"slot", 1}}})},
        {"script", json::array({{{"netfn", 0x30}, {"cmd", 0xD5}, {"data", "01"},
                                 {"completion_code", 0xC1}, {"response", ""}}})}},
       "the bay and slot cannot be determined", spdlog::level::err},
  };
  for (const auto& c : cases) {
    dell_reset_server_type();
    hostsim::ScopedHost host(bmc_machine(c.bmc));
    testing::LogCapture logs;
    EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x22), 0);
    for (auto& r : requests(*host))
      EXPECT_FALSE(r.data.size() >= 6 && r.data.substr(0, 2) == "00" && r.data.substr(4, 2) == "0e")
          << c.name << ": SetDriveState sent";
    EXPECT_TRUE(logs.has(c.level, c.log)) << c.name;
    expect_clean();
  }
}

TEST_F(DellTest, ErrorCompletionWithAKnownBayStillSetsTheState) {
  json m = bmc_machine({{"server_type", 0x10},
                        {"script", json::array({{{"netfn", 0x30}, {"cmd", 0xD5}, {"data", "0107"},
                                                 {"completion_code", 0xD3},
                                                 {"response", "000000000000000203"}}})}});
  hostsim::ScopedHost host(m);
  // Completion code 0xD3 is ignored here because the reply still ends with bay 02 and slot 03, and
  // the state is set there.
  dell_set_drive_state(0x3b, 0, 0, 0x12);
  EXPECT_EQ(hostsim::bmc_drive_state(*host, 2, 3), 0x12);
  auto r = requests(*host);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].data.substr(0, 4), "0004");
}

TEST_F(DellTest, NoControllerLogsAndReturns) {
  hostsim::ScopedHost host(hostsim::basic_machine());
  testing::LogCapture logs;
  EXPECT_EQ(dell_set_drive_state(0x3b, 0, 0, 0x22), 0);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Unable to issue IPMI command GetSystemInfo"));
  // When GetSystemInfo cannot be sent, no type is cached.
  EXPECT_EQ(dell_server_type(), 0u);
  expect_clean();
}

}  // namespace
}  // namespace zemra
