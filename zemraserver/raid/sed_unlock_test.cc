// The SED unlock against the simulated host's self-encrypting drives.
#include "zemraserver/raid/sed_unlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/opal_drive.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/opal_device.h"
#include "zemraserver/raid/opal_key.h"

namespace zemra {
namespace {

using hostsim::FaultMode;
using hostsim::json;

// The key the drive's PIN is derived from; the log tests check that it never appears.
constexpr const char* kKey = "correct horse battery staple";
// Journal codes of the security send and receive requests, used to pick them out of the journal
// and to aim faults at them.
constexpr const char* kSend = "0x00042474";
constexpr const char* kRecv = "0x00042478";

// Hex of the service's hash of `key`, the form the simulated drive takes as its PIN.
std::string derived_hex(const std::string& key) {
  OpalChallenge c{};
  EXPECT_TRUE(COpalPwdHash_Win32().Hash(key, c));
  return hostsim::hex(c.data(), c.size());
}

// The drive's PIN, provisioned with the service's derivation of kKey.
const std::string& pin() {
  // Computed on first use and kept for the rest of the process.
  static const std::string p = derived_hex(kKey);
  return p;
}

// Upper-case copy, so the log check also rules out the PIN written in capital hex.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Security requests in the host's journal, oldest first; waits between them
// are marked as {"wait": ms}.
std::mutex g_mu;
// record_wait is a free function installed as the hook, so it reaches the running test's waits_
// only through this pointer, under g_mu because unlocks may run on several threads.
std::vector<json>* g_trace = nullptr;
void record_wait(unsigned ms) {
  std::lock_guard<std::mutex> g(g_mu);
  // Each wait is stored with the number of DeviceIoControl requests journaled so far; right after
  // a send that count equals the send's one-based index, which is how a test matches a wait to its
  // send.
  if (g_trace) g_trace->push_back({{"wait", ms}, {"at", hostsim::Host::current()->journal().entries("DeviceIoControl").size()}});
}

class SedUnlockTest : public ::testing::Test {
 protected:
  // The hook and the trace pointer are cleared before waits_ is destroyed, so a late wait cannot
  // write into a dead vector.
  ~SedUnlockTest() override {
    set_opal_wait_hook(nullptr);
    std::lock_guard<std::mutex> g(g_mu);
    g_trace = nullptr;
  }

  // One drive, nvme0, made self-encrypting with `sed` (PIN from kKey unless
  // given); `drives` plain NVMe drives in all.
  void make(json sed = json::object(), int drives = 1, bool self_encrypting = true) {
    json m = hostsim::basic_machine();
    for (int i = 0; i < drives; ++i) {
      // Each drive gets 128 MiB.
      hostsim::add_nvme_drive(m, i, 128 << 20);
      if (self_encrypting) {
        json opts = sed;
        if (!opts.contains("pin")) opts["pin"] = pin();
        hostsim::add_opal_drive(m, "nvme" + std::to_string(i), opts);
      }
    }
    // Handles and instances belong to the old host and are dropped before it is.
    kernel_.reset();
    instances_.clear();
    host_.reset();  // the previous host stops being current first
    host_ = std::make_unique<hostsim::ScopedHost>(m);
    kernel_ = open_zemra_interface();
    ASSERT_TRUE(kernel_);
    for (int i = 0; i < drives; ++i) instances_.push_back(query_instance(i));
    instance_ = instances_[0];
    // Setup traffic such as the instance queries is cleared, so security() sees only the requests
    // of the code under test.
    host_->get()->journal().clear();
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_trace = &waits_;
    }
    // The hook is installed only after g_trace points at waits_, so the first recorded wait has
    // somewhere to go.
    set_opal_wait_hook(record_wait);
  }

  // Looks up the driver instance by the drive's NQN, which the simulated host builds from the
  // nvme<i> name.
  int query_instance(int i) {
    PciNvmeQuery q{};
    std::string nqn = "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i);
    std::strcpy(q.guid, nqn.c_str());
    EXPECT_EQ(ioctl_query_pci_nvme(kernel_, &q), 0);
    return static_cast<int>(q.driver_instance);
  }

  // The security requests answered so far: {"op": "send"|"recv", ...the
  // host's decoded request, "error", "in_size", "out_size", "seq"}.
  std::vector<json> security() {
    std::vector<json> out;
    auto all = (*host_)->journal().entries("DeviceIoControl");
    for (size_t i = 0; i < all.size(); ++i) {
      const json& e = all[i];
      std::string code = e.value("code", std::string());
      if (code != kSend && code != kRecv) continue;
      // Requests the host did not decode still appear, with only the op and transport fields.
      json r = e.contains("decoded") ? e["decoded"].value("request", json::object()) : json::object();
      r["op"] = code == kSend ? "send" : "recv";
      r["error"] = e["error"];
      r["in_size"] = e["in_size"];
      r["out_size"] = e["out_size"];
      // One-based position among all DeviceIoControl entries, the same count record_wait stores.
      r["index"] = i + 1;
      out.push_back(r);
    }
    return out;
  }
  // The messages of the sends, in order.
  std::vector<std::string> sent_messages() {
    std::vector<std::string> out;
    // Only sends carrying a decoded TCG message are listed; a missing message name shows as "?".
    for (const auto& r : security())
      if (r["op"] == "send" && r.contains("tcg"))
        out.push_back(r["tcg"].value("message", std::string("?")));
    return out;
  }
  bool locked() { return hostsim::opal_locked(**host_, "nvme0"); }

  // Internal read of the drive's first block through the driver.
  int read_block(int instance) {
    // Returns the driver's status for the read: the tests expect -5 while the range is locked and
    // 0 once it is unlocked.
    std::vector<uint8_t> buf(4096);
    InternalIoRequest req{};
    req.driver_instance = static_cast<uint32_t>(instance);
    req.direction = kIoRead;
    req.data = reinterpret_cast<uint64_t>(buf.data());
    req.len = buf.size();
    return ioctl_pci_internal_io(kernel_, req);
  }

  // Owns the simulated host; kernel_ and the instances were opened on it and are reset before it
  // is.
  std::unique_ptr<hostsim::ScopedHost> host_;
  std::shared_ptr<ZemraHandle> kernel_;
  std::vector<int> instances_;
  // Instance of nvme0, the first drive.
  int instance_ = -1;
  // Filled by record_wait through g_trace.
  std::vector<json> waits_;
  testing::LogCapture logs_;
};

TEST_F(SedUnlockTest, LockedDriveIsUnlockedWithTheRightKey) {
  make();
  bool is_locked = false;
  ASSERT_EQ(sed_query_locked(kernel_, instance_, &is_locked), 0);
  EXPECT_TRUE(is_locked);
  EXPECT_EQ(read_block(instance_), -5);  // a locked range refuses internal I/O

  (*host_)->journal().clear();
  waits_.clear();
  ASSERT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
  EXPECT_FALSE(locked());
  EXPECT_EQ(read_block(instance_), 0);

  auto s = security();
  ASSERT_EQ(s.size(), 7u);
  // Level 0 discovery: protocol 1, ComID 1, 2048 bytes.
  EXPECT_EQ(s[0]["op"], "recv");
  EXPECT_EQ(s[0]["comid"], 1);
  EXPECT_EQ(s[0]["protocol"], 1);
  EXPECT_EQ(s[0]["out_size"], 2048);
  EXPECT_EQ(s[0]["instance"], instance_);
  // StartSession outside a session, then the Set and EndSession in it.
  const json& start = s[1]["tcg"];
  EXPECT_EQ(start["message"], "StartSession");
  EXPECT_EQ(start["tsn"], 0);
  EXPECT_EQ(start["hsn"], 0);
  // The host session number offered here is the one Set and EndSession must carry later.
  EXPECT_EQ(start["hsn_param"], 257);
  EXPECT_EQ(start["sp"], "LockingSP");
  EXPECT_EQ(start["authority"], "Admin1");
  EXPECT_EQ(start["write"], true);
  EXPECT_EQ(start["challenge_length"], 32);
  EXPECT_EQ(start["status"], 0);
  // The drive assigns the session number in its StartSession answer; the later messages must reuse
  // it.
  const uint32_t tsn = start["new_tsn"];
  EXPECT_NE(tsn, 0u);
  const json& set = s[3]["tcg"];
  EXPECT_EQ(set["message"], "Set");
  EXPECT_EQ(set["tsn"], tsn);
  EXPECT_EQ(set["hsn"], 257);
  EXPECT_EQ(set["read_locked"], false);
  EXPECT_EQ(set["write_locked"], false);
  EXPECT_EQ(set["status"], 0);
  const json& end = s[5]["tcg"];
  EXPECT_EQ(end["message"], "EndSession");
  EXPECT_EQ(end["tsn"], tsn);
  EXPECT_EQ(end["hsn"], 257);
  EXPECT_FALSE(end.contains("dropped"));
  // Sends sit at 1, 3 and 5, each followed by its receive on the same ComID; the send's input is
  // its 4096-byte payload plus 16 bytes.
  for (size_t i : {1, 3, 5}) {
    EXPECT_EQ(s[i]["op"], "send");
    EXPECT_EQ(s[i]["comid"], 0x1000);
    EXPECT_EQ(s[i]["length"], 4096);
    EXPECT_EQ(s[i]["in_size"], 4096 + 16);
    EXPECT_EQ(s[i + 1]["op"], "recv");
    EXPECT_EQ(s[i + 1]["comid"], 0x1000);
    EXPECT_EQ(s[i + 1]["out_size"], 4096);
  }
  // A 50 ms wait after each send, before its answer is read.
  ASSERT_EQ(waits_.size(), 3u);
  // Send k is at position 1 + 2k in s, so wait k must carry that send's journal index.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(waits_[k]["wait"], 50);
    EXPECT_EQ(waits_[k]["at"], s[1 + 2 * k]["index"]);
  }
}

TEST_F(SedUnlockTest, UnlockedDriveGetsNoSession) {
  for (json sed : {json{{"locked", false}},                      // enabled, not locked
                   json{{"locking_flags", 0x03}},                // LockingEnabled without Locked
                   json{{"locking_flags", 0x05}},                // Locked without LockingEnabled
                   json{{"features", json::array()}},            // no SSC: treated as not locked
                   json{{"features", json::array({{{"code", 0x0201}, {"comid", 0x1000}}})}}}) {
    SCOPED_TRACE(sed.dump());
    make(sed);
    // Starting from true shows that the query really writes false.
    bool is_locked = true;
    EXPECT_EQ(sed_query_locked(kernel_, instance_, &is_locked), 0);
    EXPECT_FALSE(is_locked);
    (*host_)->journal().clear();
    EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
    auto s = security();
    // sed_unlock repeats discovery and stops there, since the drive reads as unlocked.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["message"], "Level0Discovery");
  }
}

// The refusal comes in the StartSession answer, so that is the only message sent and no EndSession
// follows.
TEST_F(SedUnlockTest, WrongKeyIsRefusedWithoutASession) {
  make();
  EXPECT_EQ(sed_unlock(kernel_, instance_, "wrong key"), -13);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "UnlockGlobalRange failed(1380) (1)"));
  EXPECT_EQ(sent_messages(), std::vector<std::string>{"StartSession"});
  EXPECT_TRUE(locked());
  EXPECT_EQ(read_block(instance_), -5);
}

TEST_F(SedUnlockTest, LockedDriveWithoutKeyIsLogged) {
  make();
  // An empty key starts the session without a challenge, which the drive refuses just like a wrong
  // key.
  EXPECT_EQ(sed_unlock(kernel_, instance_, ""), -13);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "UnlockGlobalRange failed(1380) (1)"));
  auto s = security();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[1]["tcg"]["challenge"], false);
  EXPECT_EQ(s[1]["tcg"]["authority"], "Admin1");
  EXPECT_TRUE(locked());
}

TEST_F(SedUnlockTest, SessionTravelsOnTheBaseComIdOfTheHighestSsc) {
  struct Case {
    const char* what;
    json features;
    int comid;
    int result;
  };
  std::vector<Case> cases = {
      {"Opal 1.0 and 2.0", json::array({{{"ssc", "opal1"}, {"comid", 0x07FE}}, {{"ssc", "opal2"}, {"comid", 0x1000}}}), 0x1000, 0},
      {"Opal 2.0 before 1.0", json::array({{{"ssc", "opal2"}, {"comid", 0x1004}}, {{"ssc", "opal1"}, {"comid", 0x07FE}}}), 0x1004, 0},
      {"Opal 1.0 alone", json::array({{{"ssc", "opal1"}, {"comid", 0x07FE}}}), 0x07FE, 0},
      {"Enterprise and Opal 2.0", json::array({{{"ssc", "enterprise"}, {"comid", 0x0FF0}}, {{"ssc", "opal2"}, {"comid", 0x1000}}}), 0x1000, 0},
      // An Enterprise drive has no Opal Locking SP: the session is refused.
      {"Enterprise alone", json::array({{{"ssc", "enterprise"}, {"comid", 0x0FF0}}}), 0x0FF0, -13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make({{"features", c.features}});
    EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), c.result);
    auto s = security();
    ASSERT_GE(s.size(), 3u);
    // Every request after discovery, sends and receives alike, uses the chosen ComID.
    for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i]["comid"], c.comid) << i;
    EXPECT_EQ(locked(), c.result != 0);
  }
  // Checked after the loop: only the Enterprise-alone case fails, and it leaves this line in the
  // log.
  EXPECT_TRUE(logs_.has(spdlog::level::err, "UnlockGlobalRange failed(1380) (12)"));
}

TEST_F(SedUnlockTest, DiscoveryFailures) {
  // The transport refuses discovery.
  make();
  (*host_)->faults().add({"DeviceIoControl", kRecv, FaultMode::kImmediate, 1117, 1, 0});
  bool is_locked = true;
  EXPECT_EQ(sed_query_locked(kernel_, instance_, &is_locked), -13);
  // The output is cleared even though discovery failed.
  EXPECT_FALSE(is_locked);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "Try SED Discovery0 failed(1117)"));
  (*host_)->faults().add({"DeviceIoControl", kRecv, FaultMode::kPending, 21, 1, 0});
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "Try SED Discovery0 failed(21)"));
  EXPECT_EQ(sent_messages().size(), 0u);

  // No kernel handle: the invoker is not connected.
  EXPECT_EQ(sed_unlock(nullptr, instance_, kKey), -13);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "Try SED Discovery0 failed(1167)"));

  // A drive without the security protocol.
  make(json::object(), 1, false);
  EXPECT_EQ(sed_query_locked(kernel_, instance_, &is_locked), -13);
  // Without `unsupported` the refusal is logged as an error, not as a warning.
  EXPECT_TRUE(logs_.has(spdlog::level::err, "Try SED Discovery0 failed(50)"));
}

TEST_F(SedUnlockTest, ACallerCanTellADriveWithoutTheProtocolFromAFailure) {
  struct Case {
    const char* what;
    bool self_encrypting;
    uint32_t fault;  // 0: none
    bool unsupported;
    spdlog::level::level_enum level;
    const char* log;
  };
  const Case cases[] = {
      {"drive without the security protocol", false, 0, true, spdlog::level::warn,
       "Try SED Discovery0 failed(50): instance"},
      {"I/O error on a self-encrypting drive", true, 1117, false, spdlog::level::err,
       "Try SED Discovery0 failed(1117)"},
      {"device not ready", true, 21, false, spdlog::level::err, "Try SED Discovery0 failed(21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(json::object(), 1, c.self_encrypting);
    logs_.clear();
    if (c.fault) (*host_)->faults().add({"DeviceIoControl", kRecv, FaultMode::kImmediate, c.fault, 1, 0});
    // Both outputs start opposite to the expected values, so each one must be written by the call.
    bool is_locked = true, unsupported = !c.unsupported;
    EXPECT_EQ(sed_query_locked(kernel_, instance_, &is_locked, &unsupported), -13);
    EXPECT_FALSE(is_locked);
    EXPECT_EQ(unsupported, c.unsupported);
    EXPECT_TRUE(logs_.has(c.level, c.log));
  }
}

TEST_F(SedUnlockTest, TransportFailuresDuringTheUnlock) {
  struct Case {
    const char* what;
    hostsim::FaultRule rule;
    const char* log;
    std::vector<std::string> sent;
    bool end_sent;
  };
  // Once StartSession has been answered, a later failure still closes the session with EndSession;
  // before that there is no session to close.
  std::vector<Case> cases = {
      {"StartSession not sent", {"DeviceIoControl", kSend, FaultMode::kImmediate, 31, 1, 0},
       "UnlockGlobalRange failed(31) (63)", {}, false},
      {"StartSession answer lost", {"DeviceIoControl", kRecv, FaultMode::kImmediate, 1117, 1, 1},
       "UnlockGlobalRange failed(1117) (63)", {"StartSession"}, false},
      {"Set not sent", {"DeviceIoControl", kSend, FaultMode::kPending, 1117, 1, 1},
       "UnlockGlobalRange failed(1117) (0)", {"StartSession", "EndSession"}, true},
      {"Set answer lost", {"DeviceIoControl", kRecv, FaultMode::kImmediate, 1117, 1, 2},
       "UnlockGlobalRange failed(1117) (0)", {"StartSession", "Set", "EndSession"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    logs_.clear();
    (*host_)->faults().add(c.rule);
    EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
    EXPECT_TRUE(logs_.has(spdlog::level::err, c.log));
    EXPECT_EQ(sent_messages(), c.sent);
  }
}

TEST_F(SedUnlockTest, MalformedAnswersFailTheUnlock) {
  struct Case {
    const char* step;
    const char* mode;
    const char* log;
    std::vector<std::string> sent;
    bool unlocked;
  };
  // Malformed StartSession answers leave no session to close; after a Set the drive is already
  // unlocked, so a malformed Set answer still fails the call but leaves it open, and only a
  // refusal keeps it locked.
  std::vector<Case> cases = {
      {"start_session", "truncated", "(1380) (63)", {"StartSession"}, false},
      {"start_session", "oversized", "(1380) (63)", {"StartSession"}, false},
      {"start_session", "undersized", "(1380) (63)", {"StartSession"}, false},
      {"start_session", "no_end", "(1380) (63)", {"StartSession"}, false},
      {"start_session", "long_atom", "(1380) (63)", {"StartSession"}, false},
      {"start_session", "wide_tsn", "(1380) (63)", {"StartSession"}, false},
      {"start_session", "silent", "(1380) (63)", {"StartSession"}, false},
      {"set", "truncated", "(1359) (63)", {"StartSession", "Set", "EndSession"}, true},
      {"set", "oversized", "(1359) (63)", {"StartSession", "Set", "EndSession"}, true},
      {"set", "no_end", "(1359) (63)", {"StartSession", "Set", "EndSession"}, true},
      {"set", "long_atom", "(1359) (63)", {"StartSession", "Set", "EndSession"}, true},
      {"set", "silent", "(1359) (63)", {"StartSession", "Set", "EndSession"}, true},
      {"set", "refuse", "(1359) (1)", {"StartSession", "Set", "EndSession"}, false},
      // The EndSession answer is not examined.
      {"end_session", "truncated", nullptr, {"StartSession", "Set", "EndSession"}, true},
      {"end_session", "silent", nullptr, {"StartSession", "Set", "EndSession"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.mode);
    // `answers` maps a protocol step to the way the simulated drive spoils its answer to that
    // step.
    make({{"answers", {{c.step, c.mode}}}});
    logs_.clear();
    int r = sed_unlock(kernel_, instance_, kKey);
    if (c.log) {
      EXPECT_EQ(r, -13);
      EXPECT_TRUE(logs_.has(spdlog::level::err, std::string("UnlockGlobalRange failed") + c.log));
    } else {
      EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(sent_messages(), c.sent);
    // Locked state comes from the simulated drive itself, not from the return value.
    EXPECT_EQ(!locked(), c.unlocked);
  }
}

TEST_F(SedUnlockTest, WideTsnIsReportedAsUnsupported) {
  make({{"answers", {{"start_session", "wide_tsn"}}}});
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "Unsupported ATOM type!!!"));
}

TEST_F(SedUnlockTest, DiscoveryWalkStaysInsideTheAnswer) {
  // Descriptors up to the end of the 2048 bytes, the header claiming more.
  make({{"answers", {{"discovery", "oversized"}}}});
  bool is_locked = false;
  EXPECT_EQ(sed_query_locked(kernel_, instance_, &is_locked), 0);
  EXPECT_TRUE(is_locked);
  // The same bounded walk lets the unlock go ahead.
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
}

TEST(SedDiscovery, ParseIsBoundedByHeaderAndBuffer) {
  // Appends a descriptor: the two-byte code high byte first, a fixed third byte, the data length,
  // then the data.
  auto desc = [](std::vector<uint8_t>& b, uint16_t code, std::vector<uint8_t> data) {
    b.push_back(uint8_t(code >> 8));
    b.push_back(uint8_t(code));
    b.push_back(0x10);
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  // Writes the length big-endian into the first four bytes; it counts everything after those four,
  // hence size - 4.
  auto header = [](std::vector<uint8_t>& b, uint32_t len) {
    b[0] = uint8_t(len >> 24);
    b[1] = uint8_t(len >> 16);
    b[2] = uint8_t(len >> 8);
    b[3] = uint8_t(len);
  };
  std::vector<uint8_t> locking(12, 0), opal2(16, 0), opal1(16, 0);
  // 0x07 sets both the LockingEnabled and the Locked bit that the 0x03 and 0x05 cases of the
  // earlier test split, so the drive reads as locked.
  locking[0] = 0x07;
  // The first two data bytes are the base ComID, so 0x10 0x00 gives 0x1000 and 0x08 0x00 gives
  // 0x0800, as checked below.
  opal2[0] = 0x10;
  opal1[0] = 0x08;
  // No request is made here, so a null handle is enough.
  CZemraOpalDevice dev(nullptr, 0);

  // A complete answer.
  std::vector<uint8_t> b(48, 0);
  desc(b, 0x0002, locking);
  desc(b, 0x0200, opal1);
  desc(b, 0x0203, opal2);
  header(b, uint32_t(b.size() - 4));
  dev.ParseLevel0(b.data(), b.size());
  // Both SSCs are found and the higher code, 0x0203, wins.
  EXPECT_EQ(dev.ssc(), 0x0203);
  EXPECT_EQ(dev.BaseComId(), 0x1000);
  EXPECT_TRUE(dev.IsLocked());

  // The header's length ends the walk before the Opal descriptors.
  header(b, 48 - 4 + 16);
  dev.ParseLevel0(b.data(), b.size());
  EXPECT_EQ(dev.ssc(), 0);
  EXPECT_FALSE(dev.IsLocked());

  // A header length beyond the buffer and a last descriptor cut by its end:
  // the ones before it count, nothing past the buffer is read.
  std::vector<uint8_t> cut(48, 0);
  desc(cut, 0x0002, locking);
  desc(cut, 0x0200, opal1);
  desc(cut, 0x0203, opal2);
  // Dropping 5 bytes cuts into the last descriptor's data, so only the Opal 1.0 descriptor counts.
  cut.resize(cut.size() - 5);
  header(cut, 0xFFFFFFFF);
  dev.ParseLevel0(cut.data(), cut.size());
  EXPECT_EQ(dev.ssc(), 0x0200);
  EXPECT_EQ(dev.BaseComId(), 0x0800);

  // A first descriptor of length 0 ends the list at once.
  std::vector<uint8_t> none(48, 0);
  desc(none, 0x0002, {});
  desc(none, 0x0203, opal2);
  header(none, uint32_t(none.size() - 4));
  // The zero length stops the walk before the Opal 2.0 descriptor, so no SSC is found.
  dev.ParseLevel0(none.data(), none.size());
  EXPECT_EQ(dev.ssc(), 0);

  // A descriptor too short to hold a ComID, and answers shorter than the
  // header.
  std::vector<uint8_t> tiny(48, 0);
  desc(tiny, 0x0203, {0x10});
  header(tiny, uint32_t(tiny.size() - 4));
  dev.ParseLevel0(tiny.data(), tiny.size());
  // The SSC is still recorded, but its one data byte cannot hold a ComID, so the base ComID stays
  // 0.
  EXPECT_EQ(dev.ssc(), 0x0203);
  EXPECT_EQ(dev.BaseComId(), 0);
  // 47 bytes is shorter than the header, and the SSC from the previous call is not kept.
  dev.ParseLevel0(tiny.data(), 47);
  EXPECT_EQ(dev.ssc(), 0);
}

// Both a failed and a successful unlock write log lines, and none of them may contain either key,
// the PIN in either case, or the hash of the wrong key.
TEST_F(SedUnlockTest, NoSecretReachesTheLog) {
  make();
  EXPECT_EQ(sed_unlock(kernel_, instance_, "the wrong one"), -13);
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
  std::vector<std::string> secrets = {kKey, "the wrong one", pin(), upper(pin()),
                                      derived_hex("the wrong one")};
  ASSERT_FALSE(logs_.lines().empty());
  for (const auto& line : logs_.lines())
    for (const auto& s : secrets) EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
}

TEST_F(SedUnlockTest, PowerCycledDriveIsLockedAgain) {
  make();
  ASSERT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
  // A power cycle locks the range again, and a fresh discovery must notice it.
  hostsim::opal_power_cycle(**host_, "nvme0");
  EXPECT_TRUE(locked());
  bool is_locked = false;
  EXPECT_EQ(sed_query_locked(kernel_, instance_, &is_locked), 0);
  EXPECT_TRUE(is_locked);
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
  EXPECT_FALSE(locked());
}

TEST_F(SedUnlockTest, DrivesUnlockInParallel) {
  make(json::object(), 3);
  std::vector<std::thread> threads;
  // Slots start at 1, which neither 0 nor -13 matches, so an unwritten slot fails the check; each
  // thread writes only its own slot of the vector, which is sized before the threads start.
  std::vector<int> results(3, 1);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = sed_unlock(kernel_, instances_[i], kKey); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_FALSE(hostsim::opal_locked(**host_, "nvme" + std::to_string(i))) << i;
    // Each drive also takes I/O again after its own unlock.
    EXPECT_EQ(read_block(instances_[i]), 0) << i;
  }
}

}  // namespace
}  // namespace zemra
