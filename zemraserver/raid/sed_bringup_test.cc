// NVMe PCIe bring-up of self-encrypting drives: the key comes from the
// configuration store, the drive from the simulated host.
#include <gtest/gtest.h>

#include "hostsim/opal_drive.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/drive_test_env.h"
#include "zemraserver/raid/opal_device.h"
#include "zemraserver/raid/opal_key.h"

namespace zemra {
namespace {

using namespace zmapi;
using json = nlohmann::json;
using testing_drives::DriveHost;

// Identifier of the simulated nvme0, used as the store key for both the SED key and the drive
// record.
constexpr const char* kNqn0 = "nqn.2024-01.io.zemra:sim:nvme0";
constexpr const char* kKey = "bring-up key 0";

// The PIN the simulated drive is provisioned with: the service's own hash of `key` in hex, so only
// that key unlocks it.
std::string pin_for(const std::string& key) {
  OpalChallenge c{};
  EXPECT_TRUE(COpalPwdHash_Win32().Hash(key, c));
  return hostsim::hex(c.data(), c.size());
}

// A machine with one 1 GiB NVMe drive; a null `sed` leaves it without the security protocol, while
// an object makes it self-encrypting with the PIN for kKey unless `sed` names one.
json sed_machine(json sed) {
  json m = hostsim::basic_machine();
  hostsim::add_nvme_drive(m, 0, 1ull << 30);
  if (!sed.is_null()) {
    if (!sed.contains("pin")) sed["pin"] = pin_for(kKey);
    hostsim::add_opal_drive(m, "nvme0", sed);
  }
  return m;
}

// Takes the Opal waits handed to the hook and ignores the milliseconds.
void no_wait(unsigned) {}

class SedBringUp : public ::testing::Test {
 protected:
  // The hook is set for each test and cleared on teardown so no later test inherits it.
  SedBringUp() { set_opal_wait_hook(no_wait); }
  ~SedBringUp() override { set_opal_wait_hook(nullptr); }

  // The drive as the service brings it up from the store, with `key` kept
  // for it (none when empty).
  std::shared_ptr<ZemraPhysicalDrive> bring_up(DriveHost& h, const std::string& key) {
    zmapi::ZemraConfig cfg;
    if (!key.empty()) {
      // The key is stored before the drive is added; the record read back below must carry it, or
      // be empty when no key was given.
      EXPECT_EQ(ZemraConfig::set_sed_key(cfg, kNqn0, 0, key), 0);
    }
    // A negative id fails the test; otherwise it indexes the drive map.
    int id = ZemraConfig::add_pd(cfg, kNqn0, PDT_NVME_PCI, 0, -1, 5000, 0, 0);
    EXPECT_GE(id, 0);
    PhysicalDriveConfig rec = cfg.pd_map_v3().at(id);
    EXPECT_EQ(rec.sed_key(), key);
    // Only the kernel handle, the page and the record are supplied; the state of the returned
    // drive shows how bring-up went.
    return ZemraPhysicalDrive::create(h.kernel, nullptr, nullptr, nullptr, &h.page, rec);
  }
  // Counts security-send requests in the host's journal: a full unlock makes three, and a skipped
  // or failed discovery makes none.
  size_t sends(DriveHost& h) {
    size_t n = 0;
    for (const auto& e : h.host().journal().entries("DeviceIoControl"))
      if (e.value("code", std::string()) == "0x00042474") ++n;
    return n;
  }
  testing::LogCapture logs_;
};

TEST_F(SedBringUp, LockedDriveWithItsKeyComesUpUnlocked) {
  DriveHost h(sed_machine(json::object()));
  ASSERT_TRUE(hostsim::opal_locked(h.host(), "nvme0"));
  auto d = bring_up(h, kKey);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(hostsim::opal_locked(h.host(), "nvme0"));
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "instance " + std::to_string(d->driver_instance) + " is locked"));
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Unlock (" + std::to_string(d->driver_instance) + ")-() successfully"));
  EXPECT_EQ(sends(h), 3u);  // StartSession, Set, EndSession
}

TEST_F(SedBringUp, WrongKeyLeavesTheDriveMissing) {
  DriveHost h(sed_machine(json::object()));
  auto d = bring_up(h, "not the drive's key");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, PDS_MISSING);
  EXPECT_TRUE(hostsim::opal_locked(h.host(), "nvme0"));
  EXPECT_TRUE(logs_.has(spdlog::level::err, "UnlockGlobalRange failed(1380) (1)"));
  EXPECT_TRUE(logs_.has(spdlog::level::err, std::string(kNqn0) + ": SED unlock failed"));
  // The wrong key must appear in no log line.
  for (const auto& l : logs_.lines()) EXPECT_EQ(l.text.find("not the drive's key"), std::string::npos);
}

TEST_F(SedBringUp, DiscoveryFailureLeavesTheDriveMissing) {
  DriveHost h(sed_machine(json::object()));
  // A fault on the security-receive request that carries discovery ends bring-up before any send,
  // as the zero count below shows.
  h.host().faults().add({"DeviceIoControl", "0x00042478", hostsim::FaultMode::kImmediate, 1117, 1, 0});
  auto d = bring_up(h, kKey);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, PDS_MISSING);
  EXPECT_TRUE(logs_.has(spdlog::level::err, "Try SED Discovery0 failed(1117)"));
  EXPECT_TRUE(logs_.has(spdlog::level::err, std::string(kNqn0) + ": SED unlock failed"));
  EXPECT_EQ(sends(h), 0u);
}

TEST_F(SedBringUp, KeyForADriveWithoutTheProtocolDoesNotTakeItOut) {
  // A null `sed` gives a drive without the security protocol; the stored key must neither fail
  // bring-up nor be sent.
  DriveHost h(sed_machine(nullptr));
  auto d = bring_up(h, kKey);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(sends(h), 0u);
  EXPECT_TRUE(logs_.has(spdlog::level::warn, "which is no self-encrypting drive; brought up without unlocking"));
  EXPECT_FALSE(logs_.has(spdlog::level::err, "SED unlock failed"));
  for (const auto& l : logs_.lines()) EXPECT_EQ(l.text.find(kKey), std::string::npos);
}

TEST_F(SedBringUp, WithoutAKeyNothingIsSent) {
  struct Case {
    const char* what;
    json sed;
    bool warned;
  };
  // Only a locked self-encrypting drive without a key warns; the others come up silently.
  std::vector<Case> cases = {
      {"locked self-encrypting drive", json::object(), true},
      {"unlocked self-encrypting drive", {{"locked", false}}, false},
      {"drive without the security protocol", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Logs are cleared per case so that one case's warning cannot satisfy the next.
    logs_.clear();
    DriveHost h(sed_machine(c.sed));
    auto d = bring_up(h, "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(sends(h), 0u);
    EXPECT_EQ(logs_.has(spdlog::level::warn, "is locked and no SED key is known"), c.warned);
    // A drive that does not speak the protocol is no error.
    EXPECT_FALSE(logs_.has("Try SED Discovery0 failed"));
  }
}

TEST_F(SedBringUp, KeyForAnUnlockedDriveSendsNothing) {
  // Discovery reports the drive unlocked, so the key is never used and no send is made.
  DriveHost h(sed_machine({{"locked", false}}));
  auto d = bring_up(h, kKey);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(sends(h), 0u);
}

}  // namespace
}  // namespace zemra
