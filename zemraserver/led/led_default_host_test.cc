// The host that `zemra-hostsim create` makes with the LED folder that
// scripts/run installs: the manager reads its configuration and drives every
// slot.
#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/led/led_test_env.h"
#include "hostsim/testing.h"

namespace zemra {
namespace {

using hostsim::json;
using ledtest::Shown;
using namespace zmapi;

// Four NVMe drives give four slots on bus 0x3a with ids 0 to 3. Right after set_config,
// init_all_led leaves each slot off/off. Each drive state then maps to a pattern: online to
// normal, failed to failure, rebuild to rebuild and hotspare to hotspare, shown as {power,
// attention}.
TEST(LedDefaultHost, ReadsItsConfigurationAndDrivesEverySlot) {
  json m = hostsim::basic_machine();
  for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, 1 << 20);
  hostsim::add_enclosure(m);
  hostsim::ScopedHost host(m);
  ledtest::InstallDir install;
  hostsim::write_led_conf_folder(host->machine(), install.root());

  auto handle = open_zemra_interface();
  ZemraLedManager led(handle);
  LedConfig conf;
  ASSERT_EQ(led.read_led_config(&conf), 0);
  EXPECT_EQ(conf.vendor(), hostsim::kDefaultManufacturer);
  ASSERT_EQ(conf.led_bdf_size(), 4);
  testing::LogCapture logs;
  led.set_config(conf);
  // An empty text matches any warning, so set_config must log none for the installed folder.
  EXPECT_FALSE(logs.has(spdlog::level::warn, ""));
  EXPECT_TRUE(led.has_active_config());

  const PhysicalDriveState states[] = {PDS_ONLINE, PDS_FAILED, PDS_REBUILD, PDS_HOTSPARE};
  const Shown want[] = {{LS_OFF, LS_OFF}, {LS_OFF, LS_ON}, {LS_ON, LS_ON}, {LS_BLINK, LS_OFF}};
  for (int i = 0; i < 4; ++i) {
    PciAddress slot = ledtest::slot_addr(0x3a, i);
    int32_t id = -2;
    EXPECT_EQ(led.get_slot_id(slot, &id), 0);
    EXPECT_EQ(id, i);
    EXPECT_EQ(ledtest::shown(handle, slot), (Shown{LS_OFF, LS_OFF})) << i;  // init_all_led
    PdLedInfo d;
    d.slot_bdf = slot;
    d.state = states[i];
    led.refresh_pd_led(d);
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(ledtest::shown(handle, ledtest::slot_addr(0x3a, i)), want[i]) << i;
}

}  // namespace
}  // namespace zemra
