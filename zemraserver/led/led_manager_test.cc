// The LED manager: applying a configuration and the per-drive operations.
#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/led/ipmi.h"
#include "zemraserver/led/led_test_env.h"
#include "hostsim/testing.h"

namespace zemra {
namespace {

using hostsim::json;
using ledtest::Shown;
using ledtest::slot_addr;
using namespace zmapi;

// The fixture builds a fresh simulated host for each test and opens the kernel interface on it;
// each test then creates its own manager on that handle, apart from the singleton test.
class LedManagerTest : public ::testing::Test {
 protected:
  LedManagerTest() : host_(make_machine()) {
    handle_ = open_zemra_interface();
    dell_reset_server_type();
  }
  ~LedManagerTest() override { dell_reset_server_type(); }

  // Four LED slots on bus 0x3a (devices 0 to 3), and a BMC with one drive bay tied to controller
  // 0000:3b:00.0, the controller that every drive() snapshot names.
  static json make_machine() {
    json m = hostsim::basic_machine();
    for (int i = 0; i < 4; ++i) {
      char bdf[32];
      std::snprintf(bdf, sizeof bdf, "0000:3a:%02x.0", i);
      hostsim::add_led_slot(m, bdf);
    }
    hostsim::add_bmc(m, {{"server_type", 0x30}});
    hostsim::add_bmc_bay(m, "0000:3b:00.0", 0, 5);
    return m;
  }

  // Slot and state vary per test; controller and device path stay fixed, so Dell routing and the
  // "N/A" log line always see the same values.
  static PdLedInfo drive(PciAddress slot, PhysicalDriveState state = PDS_ONLINE) {
    PdLedInfo i;
    i.slot_bdf = slot;
    i.ctrl_bdf = make_pci_address(0, 0x3b, 0, 0);
    i.dev_path = "\\\\?\\pci#ven_1e5a#drive0";
    i.state = state;
    return i;
  }

  hostsim::ScopedHost host_;
  std::shared_ptr<ZemraHandle> handle_;
};

// Forty addresses but only twenty domains, and entry 3 has domain 0x10000: the test expects
// entries from 32 on to be dropped, entry 3 to be skipped, and every kept entry to have slot
// number offset plus its own index (entry 4 gets 14, not 13). That leaves 32 - 1 = 31 slots.
TEST_F(LedManagerTest, AtMost32AddressesAndSkippedDomainsKeepTheirNumbers) {
  ZemraLedManager m(handle_);
  LedConfig c;
  c.set_slot_id_offset(10);
  for (int i = 0; i < 40; ++i) {
    c.add_led_bdf(0x500000 | (i << 8));
    if (i < 20) c.add_led_domain(i == 3 ? 0x10000 : 0);  // later entries have no domain
  }
  m.set_config(c);
  auto slots = LedManagerTestAccess::config(m).slots;
  EXPECT_EQ(slots.size(), 31u);
  for (int i = 0; i < 40; ++i) {
    int32_t id = 0;
    // 0x500000 | (i << 8) names bus 0x50, device i, which is how make_pci_address(0, 0x50, i, 0)
    // reads it back.
    int rc = m.get_slot_id(make_pci_address(0, 0x50, i, 0), &id);
    if (i == 3 || i >= 32) {
      EXPECT_EQ(rc, -2) << i;
      EXPECT_EQ(id, -1) << i;
    } else {
      EXPECT_EQ(rc, 0) << i;
      EXPECT_EQ(id, 10 + i) << i;
    }
  }
}

TEST_F(LedManagerTest, SlotNumbers) {
  ZemraLedManager m(handle_);
  int32_t id = 5;
  // An unregistered slot answers -2 and still overwrites the output with -1.
  EXPECT_EQ(m.get_slot_id(slot_addr(0x3a, 0), &id), -2);
  EXPECT_EQ(id, -1);
  m.query_led_reg(slot_addr(0x3a, 0), -1);  // a drive's slot
  EXPECT_EQ(m.get_slot_id(slot_addr(0x3a, 0), &id), 0);
  EXPECT_EQ(id, -1);
  m.query_led_reg(slot_addr(0x3a, 0), 4);
  m.query_led_reg(slot_addr(0x3a, 0), -1);  // -1 keeps the number
  EXPECT_EQ(m.get_slot_id(slot_addr(0x3a, 0), &id), 0);
  EXPECT_EQ(id, 4);
}

// Each row sets LP_LOCATE first, so refresh_pd_led must really change the LEDs for its state to
// show. Failed and unconfigured-bad drives show failure, rebuild shows rebuild, and hot spare
// shows hotspare; online, offline, unconfigured-good and unknown drives all show normal.
TEST_F(LedManagerTest, DriveStateToPattern) {
  const std::pair<PhysicalDriveState, Shown> table[] = {
      {PDS_FAILED, {LS_OFF, LS_ON}},          {PDS_UNCONFIGURED_BAD, {LS_OFF, LS_ON}},
      {PDS_REBUILD, {LS_ON, LS_ON}},          {PDS_HOTSPARE, {LS_BLINK, LS_OFF}},
      {PDS_ONLINE, {LS_OFF, LS_OFF}},         {PDS_OFFLINE, {LS_OFF, LS_OFF}},
      {PDS_UNCONFIGURED_GOOD, {LS_OFF, LS_OFF}}, {PDS_UNKNOWN, {LS_OFF, LS_OFF}},
  };
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 1);
  m.query_led_reg(a, 1);
  for (auto [state, want] : table) {
    m.set_pd_led(drive(a), LP_LOCATE);  // something else first
    m.refresh_pd_led(drive(a, state));
    EXPECT_EQ(ledtest::shown(handle_, a), want) << state;
  }
  EXPECT_EQ(ZemraLedManager::pattern_for_state(PDS_MISSING), LP_MISSING);
  m.locate_pd(drive(a));
  EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_ON, LS_OFF}));
}

TEST_F(LedManagerTest, ResetPatternBeforeEachSet) {
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 0);
  m.query_led_reg(a, -1);
  // The writes come in pairs, power first and then attention. The attention byte is shifted right
  // by 6 because its indicator sits in bits 7-6, while the power indicator sits in bits 1-0 of the
  // next byte.
  auto pairs_written = [&] {
    auto w = ledtest::pci_writes(*host_, "0000:3a:00.0");
    std::vector<Shown> out;
    for (size_t i = 0; i + 1 < w.size(); i += 2)
      out.push_back({ledtest::indicator_state(w[i].value), ledtest::indicator_state(w[i + 1].value >> 6)});
    return out;
  };
  // Before any configuration: normal first.
  host_->journal().clear();
  m.set_pd_led(drive(a), LP_FAILURE);
  EXPECT_EQ(pairs_written(), (std::vector<Shown>{{LS_OFF, LS_OFF}, {LS_OFF, LS_ON}}));

  // With "rebuild" as the reset pattern, each set first shows rebuild and then the requested
  // pattern. Clearing the field below leaves only the requested pair, so a configuration without
  // it resets nothing.
  LedConfig c;
  c.set_reset_pattern_before_set("rebuild");
  m.set_config(c);
  host_->journal().clear();
  m.set_pd_led(drive(a), LP_LOCATE);
  EXPECT_EQ(pairs_written(), (std::vector<Shown>{{LS_ON, LS_ON}, {LS_ON, LS_OFF}}));

  c.clear_reset_pattern_before_set();
  m.set_config(c);
  host_->journal().clear();
  m.set_pd_led(drive(a), LP_FAILURE);
  EXPECT_EQ(pairs_written(), (std::vector<Shown>{{LS_OFF, LS_ON}}));
}

TEST_F(LedManagerTest, EveryRecordedSlotIsShownAgain) {
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 0), b = slot_addr(0x3a, 1);
  m.query_led_reg(a, 0);
  m.query_led_reg(b, 1);
  // An empty configuration, so no reset pair is written. That is why exactly two writes to slot a
  // are expected below.
  m.set_config(LedConfig());
  m.set_pd_led(drive(a), LP_FAILURE);
  // Something else changed slot a behind the manager's back.
  PciDevice(a, handle_).write8(hostsim::kSlotControlOffset, 0xE9);
  host_->journal().clear();
  // Setting slot b is expected to show every recorded slot again, so slot a gets its failure
  // pattern back with one power write and one attention write.
  m.set_pd_led(drive(b), LP_REBUILD);
  EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_OFF, LS_ON}));
  EXPECT_EQ(ledtest::shown(handle_, b), (Shown{LS_ON, LS_ON}));
  EXPECT_EQ(ledtest::pci_writes(*host_, "0000:3a:00.0").size(), 2u);
}

// An unregistered slot is only warned about and its pattern is not recorded. A drive with no slot
// (all ones) is only logged as "N/A" and reaches no device.
TEST_F(LedManagerTest, UnknownSlotAndDriveWithoutSlot) {
  testing::LogCapture logs;
  ZemraLedManager m(handle_);
  m.set_pd_led(drive(slot_addr(0x3a, 2)), LP_FAILURE);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "BDF (0000:3a:02.0) not found in map, skip update led state with failure"));
  EXPECT_TRUE(LedManagerTestAccess::slot_patterns(m).empty());
  host_->journal().clear();
  m.set_pd_led(drive(~PciAddress{0}), LP_FAILURE);
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Set slot N/A LED (\\\\?\\pci#ven_1e5a#drive0) to pattern failure"));
  EXPECT_TRUE(host_->journal().entries("DeviceIoControl").empty());
}

// The vendor must match "Dell Inc." exactly. A lowercase name takes the PCI path, so the bay state
// stays -1 and the slot shows failure; the exact name sends the controller's state to the BMC and
// writes nothing to the slot.
TEST_F(LedManagerTest, DellRoutesByControllerExactVendorOnly) {
  PciAddress a = slot_addr(0x3a, 0);
  {
    ZemraLedManager m(handle_);
    LedConfig c;
    c.set_vendor("dell inc.");
    c.add_led_bdf(0x3a0000);
    m.set_config(c);
    m.set_pd_led(drive(a), LP_FAILURE);
    EXPECT_EQ(hostsim::bmc_drive_state(*host_, 0, 5), -1);
    EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_OFF, LS_ON}));
  }
  ZemraLedManager m(handle_);
  LedConfig c;
  c.set_vendor("Dell Inc.");
  c.add_led_bdf(0x3a0100);
  m.set_config(c);
  host_->journal().clear();
  m.set_pd_led(drive(slot_addr(0x3a, 1)), LP_REBUILD);
  EXPECT_EQ(hostsim::bmc_drive_state(*host_, 0, 5), 0x12);
  EXPECT_TRUE(ledtest::pci_writes(*host_, "0000:3a:01.0").empty());
  // Every further event for the controller sends its state again.
  m.remove_pd(drive(slot_addr(0x3a, 1)));
  EXPECT_EQ(hostsim::bmc_drive_state(*host_, 0, 5), 0x02);
}

// A second bay for controller 3c:00.0 gives two Dell entries. A filter naming d1's controller
// resends one state, and an all-ones filter resends both, so the count goes from before + 1 to
// before + 3.
TEST_F(LedManagerTest, ApplyFilterSendsOneOrEveryController) {
  json mm = make_machine();
  hostsim::add_bmc_bay(mm, "0000:3c:00.0", 0, 6);
  hostsim::ScopedHost host(mm);
  auto h = open_zemra_interface();
  ZemraLedManager m(h);
  LedConfig c;
  c.set_vendor("Dell Inc.");
  m.set_config(c);
  PdLedInfo d0 = drive(~PciAddress{0}), d1 = d0;
  d1.ctrl_bdf = make_pci_address(0, 0x3c, 0, 0);
  m.set_pd_led(d0, LP_FAILURE);
  m.set_pd_led(d1, LP_LOCATE);
  auto set_count = [&] {
    json s = host->load_state("bmc");
    return s.value("set_drive_state", json::array()).size();
  };
  size_t before = set_count();
  LedManagerTestAccess::apply_led_state(m, d1.ctrl_bdf);
  EXPECT_EQ(set_count(), before + 1);
  LedManagerTestAccess::apply_led_state(m, ~uint64_t{0});
  EXPECT_EQ(set_count(), before + 3);
}

// Each case uses a fresh manager whose slot was registered and set to failure before the
// configuration arrives. "null" and "" send no request; any other text sends one, and the log
// tells success from failure.
TEST_F(LedManagerTest, EnableCommand) {
  struct Case {
    const char* cmd;
    size_t requests;
    const char* log;  // expected, or null for neither line
  };
  const Case cases[] = {
      {"null", 0, nullptr},
      {"", 0, nullptr},
      {"ipmitool raw 0x06 0x01", 1, "LED config enabled"},
      {"0x06 0x07", 1, "Failed to enable LED. Command: 0x06 0x07"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    host_->journal().clear();
    ZemraLedManager m(handle_);
    m.query_led_reg(slot_addr(0x3a, 3), -1);
    m.set_pd_led(drive(slot_addr(0x3a, 3)), LP_FAILURE);
    LedConfig conf;
    conf.set_enabled_cmd(c.cmd);
    conf.set_init_all_led(true);
    m.set_config(conf);
    EXPECT_EQ(host_->journal().entries("IpmiRequest").size(), c.requests) << c.cmd;
    if (c.log) EXPECT_TRUE(logs.has(c.log)) << c.cmd;
    else EXPECT_FALSE(logs.has("LED config enabled") || logs.has("Failed to enable LED")) << c.cmd;
    // init_all_led runs after a failed command too, also on slots that
    // drives registered before.
    EXPECT_EQ(ledtest::shown(handle_, slot_addr(0x3a, 3)), (Shown{LS_OFF, LS_OFF})) << c.cmd;
  }
}

// Only power ON and the power half of LOCATE are configured. The test expects the missing entries
// to be filled in with warnings: power OFF 0x03, attention ON 0x40, failure as off/on. LOCATE's
// missing attention half reads as OFF.
TEST_F(LedManagerTest, MissingTableEntriesKeepTheCurrentValue) {
  testing::LogCapture logs;
  ZemraLedManager m(handle_);
  LedConfig c;
  c.set_use_conf_addr(true);
  c.set_use_conf_pattern(true);
  (*c.mutable_pwr_state())[LS_ON] = 0x02;  // power "on" shown as blink bits
  (*c.mutable_pattern())[LP_LOCATE].set_pwr(LS_ON);
  c.add_led_bdf(0x3a0000);
  m.set_config(c);
  auto cfg = LedManagerTestAccess::config(m);
  EXPECT_EQ(cfg.pwr_state[LS_ON], 0x02u);
  EXPECT_EQ(cfg.pwr_state[LS_OFF], 0x03u);
  EXPECT_EQ(cfg.attn_state[LS_ON], 0x40u);
  EXPECT_EQ(cfg.pattern[LP_FAILURE], (LedStatePair{LS_OFF, LS_ON}));
  EXPECT_EQ(cfg.pattern[LP_LOCATE], (LedStatePair{LS_ON, LS_OFF}));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "LED config has no power state for OFF"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "LED config has no pattern failure"));
  m.set_pd_led(drive(slot_addr(0x3a, 0)), LP_FAILURE);
  EXPECT_EQ(ledtest::shown(handle_, slot_addr(0x3a, 0)), (Shown{LS_OFF, LS_ON}));
  m.set_pd_led(drive(slot_addr(0x3a, 0)), LP_LOCATE);
  EXPECT_EQ(ledtest::shown(handle_, slot_addr(0x3a, 0)), (Shown{LS_BLINK, LS_OFF}));
}

// Clearing the configuration sends no request and leaves the failure pattern lit. The slot stays
// registered, so get_slot_id still answers 0.
TEST_F(LedManagerTest, ClearConfigChangesNoLed) {
  ZemraLedManager m(handle_);
  EXPECT_FALSE(m.has_active_config());
  LedConfig c;
  c.add_led_bdf(0x3a0000);
  m.set_config(c);
  EXPECT_TRUE(m.has_active_config());
  m.set_pd_led(drive(slot_addr(0x3a, 0)), LP_FAILURE);
  host_->journal().clear();
  testing::LogCapture logs;
  m.clear_config();
  EXPECT_FALSE(m.has_active_config());
  EXPECT_TRUE(logs.has(spdlog::level::info, "LED config cleared"));
  EXPECT_TRUE(host_->journal().entries("DeviceIoControl").empty());
  EXPECT_EQ(ledtest::shown(handle_, slot_addr(0x3a, 0)), (Shown{LS_OFF, LS_ON}));
  int32_t id = -1;
  EXPECT_EQ(m.get_slot_id(slot_addr(0x3a, 0), &id), 0);
}

// Removing a drive shows normal and drops only that slot's recorded pattern. The registration
// stays, so a later drive in slot a needs no query_led_reg.
TEST_F(LedManagerTest, RemoveForgetsThePatternAndKeepsTheSlot) {
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 2), b = slot_addr(0x3a, 3);
  m.query_led_reg(a, 2);
  m.query_led_reg(b, 3);
  m.set_pd_led(drive(a), LP_FAILURE);
  m.set_pd_led(drive(b), LP_REBUILD);
  m.remove_pd(drive(a));
  EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_OFF, LS_OFF}));
  auto recorded = LedManagerTestAccess::slot_patterns(m);
  EXPECT_EQ(recorded.count(a), 0u);
  EXPECT_EQ(recorded.at(b), LP_REBUILD);
  // A new drive in the same slot is served without registering again.
  m.set_pd_led(drive(a), LP_LOCATE);
  EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_ON, LS_OFF}));
}

// Leaving the scope destroys the manager, which is expected to show normal on every registered
// slot whatever pattern it had.
TEST_F(LedManagerTest, DestructionShowsNormalOnEverySlot) {
  {
    ZemraLedManager m(handle_);
    m.query_led_reg(slot_addr(0x3a, 0), -1);
    m.query_led_reg(slot_addr(0x3a, 1), -1);
    m.set_pd_led(drive(slot_addr(0x3a, 0)), LP_FAILURE);
    m.set_pd_led(drive(slot_addr(0x3a, 1)), LP_HOTSPARE);
  }
  EXPECT_EQ(ledtest::shown(handle_, slot_addr(0x3a, 0)), (Shown{LS_OFF, LS_OFF}));
  EXPECT_EQ(ledtest::shown(handle_, slot_addr(0x3a, 1)), (Shown{LS_OFF, LS_OFF}));
}

// The applied command is "0x06 0x01". Only "", "null" and that exact text pass; the match is
// case-sensitive, so "NULL" fails. The message is empty exactly when the edit is accepted.
TEST_F(LedManagerTest, ConfigEditMayCarryOnlyTheFilesEnableCommand) {
  ZemraLedManager m(handle_);
  LedConfig applied;
  applied.set_enabled_cmd("0x06 0x01");
  m.set_config(applied);
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"null", true}, {"0x06 0x01", true}, {"0x06 0x02", false}, {"NULL", false}};
  for (auto [cmd, ok] : cases) {
    LedConfig edit;
    edit.set_enabled_cmd(cmd);
    std::string message;
    EXPECT_EQ(m.check_config_edit(edit, &message), ok) << cmd;
    EXPECT_EQ(message.empty(), ok) << cmd;
  }
}

TEST_F(LedManagerTest, InstanceIsCreatedOnceAndReleased) {
  // This first release empties any singleton that an earlier test left, so instance() really
  // creates one here.
  ZemraLedManager::release_instance();
  auto first = ZemraLedManager::instance(handle_);
  auto again = ZemraLedManager::instance(nullptr);
  EXPECT_EQ(first, again);
  std::weak_ptr<ZemraLedManager> weak = first;
  first.reset();
  again.reset();
  // After both local holders are reset, the singleton slot still keeps the manager alive. Only
  // release_instance ends it.
  EXPECT_FALSE(weak.expired());
  ZemraLedManager::release_instance();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zemra
