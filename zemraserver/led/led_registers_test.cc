// Slot indicator registers and NPEM on the simulated PCI space.
#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/led/led_test_env.h"
#include "hostsim/testing.h"

namespace zemra {
namespace {

using hostsim::json;
using ledtest::Shown;
using ledtest::slot_addr;
using namespace zmapi;

// Bits 9-6 of Slot Control: power indicator in 9-8, attention indicator in 7-6.
constexpr uint16_t kIndicatorBits = 0x03C0;

class LedRegisters : public ::testing::Test {
 protected:
  LedRegisters() : host_(make_machine()) { handle_ = open_zemra_interface(); }

  // Slot 2 has NPEM; slot 3 has no power indicator; slot 4 lacks the Express capability; slot 5
  // has NPEM without the Capable bit; slot 6 reads all ones; the last slot sits in domain 0x10000.
  static json make_machine() {
    json m = hostsim::basic_machine();
    hostsim::add_led_slot(m, "0000:3a:00.0");
    hostsim::add_led_slot(m, "0000:3a:01.0");
    hostsim::add_led_slot(m, "0000:3a:02.0", {{"npem", true}});
    hostsim::add_led_slot(m, "0000:3a:03.0", {{"power", false}});
    hostsim::add_led_slot(m, "0000:3a:04.0", {{"pcie", false}});
    hostsim::add_led_slot(m, "0000:3a:05.0", {{"npem", true}, {"npem_capable", false}});
    hostsim::add_led_slot(m, "0000:3a:06.0", {{"slot_control", 0xFFFF}});
    hostsim::add_led_slot(m, "10000:3a:00.0");
    return m;
  }

  PdLedInfo drive(PciAddress slot) {
    PdLedInfo i;
    i.slot_bdf = slot;
    i.dev_path = "\\\\?\\pci#drive";
    return i;
  }

  hostsim::ScopedHost host_;
  std::shared_ptr<ZemraHandle> handle_;
};

const std::pair<LedPattern, Shown> kBuiltinTable[] = {
    {LP_NORMAL, {LS_OFF, LS_OFF}},   {LP_FAILURE, {LS_OFF, LS_ON}}, {LP_REBUILD, {LS_ON, LS_ON}},
    {LP_LOCATE, {LS_ON, LS_OFF}},    {LP_HOTSPARE, {LS_BLINK, LS_OFF}},
    {LP_MISSING, {LS_OFF, LS_OFF}},
};

// For each built-in pattern, the indicator fields must read back as expected, and every other Slot
// Control bit must keep its initial value.
TEST_F(LedRegisters, PatternTableReadBackFromTheIndicatorFields) {
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 0);
  m.query_led_reg(a, 3);
  for (auto [p, want] : kBuiltinTable) {
    m.set_pd_led(drive(a), p);
    EXPECT_EQ(ledtest::shown(handle_, a), want) << p;
    // Neighbouring bits (Power Controller Control among them) keep their
    // values in both bytes.
    EXPECT_EQ(ledtest::slot_control(handle_, a) & ~kIndicatorBits,
              hostsim::kSlotControlInitial & ~kIndicatorBits)
        << p;
  }
}

TEST_F(LedRegisters, FailureWritesOneByteToEachIndicatorAndKeepsTheRest) {
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 0);
  m.query_led_reg(a, -1);
  host_->journal().clear();
  m.set_pd_led(drive(a), LP_FAILURE);
  auto w = ledtest::pci_writes(*host_, "0000:3a:00.0");
  // The initial reset to normal, then the pattern: power byte, attention byte.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2].offset, hostsim::kSlotControlOffset + 1);
  EXPECT_EQ(w[2].width, 1u);
  EXPECT_EQ(w[2].value, 0x17u);  // bits 1-0 off (11b), bits 2 and 4 kept
  EXPECT_EQ(w[3].offset, hostsim::kSlotControlOffset);
  EXPECT_EQ(w[3].value, 0x69u);  // bits 7-6 on (01b), bits 0, 3 and 5 kept
}

// Each configured value's bits inside the mask decide what is shown: 0xFF, 0xFD and 0xFE keep 11,
// 01 and 10 in bits 1-0, and 0xFF, 0x7F and 0xBF keep 11, 01 and 10 in bits 7-6. So the same
// patterns show as with the built-in values.
TEST_F(LedRegisters, ConfiguredValuesChangeOnlyTheIndicatorBits) {
  ZemraLedManager m(handle_);
  zmapi::LedConfig c;
  c.set_use_conf_addr(true);
  // Values with stray bits outside the indicator fields.
  (*c.mutable_pwr_state())[LS_OFF] = 0xFF;
  (*c.mutable_pwr_state())[LS_ON] = 0xFD;
  (*c.mutable_pwr_state())[LS_BLINK] = 0xFE;
  (*c.mutable_attn_state())[LS_OFF] = 0xFF;
  (*c.mutable_attn_state())[LS_ON] = 0x7F;
  (*c.mutable_attn_state())[LS_BLINK] = 0xBF;
  c.add_led_bdf(0x3a0000);
  m.set_config(c);
  PciAddress a = slot_addr(0x3a, 0);
  for (auto [p, want] : kBuiltinTable) {
    m.set_pd_led(drive(a), p);
    EXPECT_EQ(ledtest::shown(handle_, a), want) << p;
    EXPECT_EQ(ledtest::slot_control(handle_, a) & ~kIndicatorBits,
              hostsim::kSlotControlInitial & ~kIndicatorBits)
        << p;
  }
}

// Slot 6 reads 0xFF from both bytes, so the power byte (89) and the attention byte (88) both fail
// their read and nothing is written.
TEST_F(LedRegisters, AnAllOnesByteIsAFailedReadAndIsNotWritten) {
  testing::LogCapture logs;
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 6);
  m.query_led_reg(a, -1);
  host_->journal().clear();
  m.set_pd_led(drive(a), LP_LOCATE);
  EXPECT_TRUE(ledtest::pci_writes(*host_, "0000:3a:06.0").empty());
  EXPECT_TRUE(logs.has(spdlog::level::err, "Read PCI configure space error(byte): 89"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Read PCI configure space error(byte): 88"));
}

// A LOCATE special pattern is configured, but an NPEM slot gets its byte before the
// special-pattern check, so the lighter never takes it. Every expected byte has bit 0 set.
TEST_F(LedRegisters, NpemSlotGetsOneControlBytePerPatternAndNoSpecialPattern) {
  ZemraLedManager m(handle_);
  zmapi::LedConfig c;
  auto* step = (*c.mutable_special_pattern())[LP_LOCATE].add_pattern_steps();
  step->set_type(LT_ATTN), step->set_stat(LS_ON), step->set_ms(500);
  m.set_config(c);
  PciAddress a = slot_addr(0x3a, 2);
  m.query_led_reg(a, 2);
  EXPECT_EQ(ledtest::npem_control(handle_, a), 0x05);  // probing shows normal
  const std::pair<LedPattern, uint8_t> table[] = {{LP_LOCATE, 0x09},  {LP_HOTSPARE, 0x81},
                                                  {LP_MISSING, 0x01}, {LP_FAILURE, 0x11},
                                                  {LP_REBUILD, 0x21}, {LP_NORMAL, 0x05}};
  for (auto [p, byte] : table) {
    m.set_pd_led(drive(a), p);
    EXPECT_EQ(ledtest::npem_control(handle_, a), byte) << p;
    EXPECT_TRUE(LedManagerTestAccess::special_running(m).empty()) << p;
  }
  // The slot control indicators are never touched on an NPEM slot.
  EXPECT_EQ(ledtest::slot_control(handle_, a), hostsim::kSlotControlInitial);
}

// Without the Capable bit the NPEM control stays 0x00, and the slot uses the Slot Control
// indicators.
TEST_F(LedRegisters, NpemWithoutTheCapableBitUsesTheIndicatorPair) {
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 5);
  m.query_led_reg(a, -1);
  m.set_pd_led(drive(a), LP_REBUILD);
  EXPECT_EQ(ledtest::npem_control(handle_, a), 0x00);
  EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_ON, LS_ON}));
}

// Slot 3 has its registers loaded but lacks the power indicator, so it is unsupported. Slot 4
// fails the query entirely yet keeps its slot number. A set on slot 3 writes nothing and records
// no pattern.
TEST_F(LedRegisters, SupportNeedsBothIndicatorsAndTheExpressCapability) {
  testing::LogCapture logs;
  ZemraLedManager m(handle_);
  PciAddress one = slot_addr(0x3a, 3), none = slot_addr(0x3a, 4);
  m.query_led_reg(one, 7);
  m.query_led_reg(none, 8);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Failed to query LED reg of 0000:3a:04.0"));
  auto cfg = LedManagerTestAccess::config(m);
  EXPECT_FALSE(cfg.slots[one].led_supported);
  EXPECT_TRUE(cfg.slots[one].reg_loaded);
  EXPECT_FALSE(cfg.slots[none].led_supported);
  EXPECT_FALSE(cfg.slots[none].reg_loaded);
  int32_t id = 0;
  EXPECT_EQ(m.get_slot_id(none, &id), 0);
  EXPECT_EQ(id, 8);
  host_->journal().clear();
  m.set_pd_led(drive(one), LP_FAILURE);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "BDF (0000:3a:03.0) led is not supported, skip update led state with failure"));
  EXPECT_TRUE(ledtest::pci_writes(*host_, "0000:3a:03.0").empty());
  EXPECT_TRUE(LedManagerTestAccess::slot_patterns(m).empty());
}

// The configuration's domain-0x10000 entry is skipped. Registering the slot through query_led_reg
// marks it for the built-in tables, so it shows failure as off/on, while the low slot shows the
// configured ON/BLINK.
TEST_F(LedRegisters, DomainAbove0xFFFFUsesTheBuiltinTables) {
  ZemraLedManager m(handle_);
  zmapi::LedConfig c;
  c.set_use_conf_pattern(true);
  for (int p : {LP_NORMAL, LP_FAILURE, LP_REBUILD, LP_LOCATE, LP_HOTSPARE, LP_MISSING}) {
    (*c.mutable_pattern())[p].set_pwr(LS_ON);
    (*c.mutable_pattern())[p].set_attn(LS_BLINK);
  }
  c.add_led_bdf(0x3a0000);
  c.add_led_domain(0);
  c.add_led_bdf(0x3a0000);
  c.add_led_domain(0x10000);  // skipped by the configuration
  m.set_config(c);
  PciAddress high = slot_addr(0x3a, 0, 0x10000), low = slot_addr(0x3a, 0);
  int32_t id = 0;
  EXPECT_EQ(m.get_slot_id(high, &id), -2);
  m.query_led_reg(high, -1);  // as a drive registers it
  EXPECT_TRUE(LedManagerTestAccess::config(m).slots[high].builtin_tables);
  m.set_pd_led(drive(high), LP_FAILURE);
  m.set_pd_led(drive(low), LP_FAILURE);
  EXPECT_EQ(ledtest::shown(handle_, high), (Shown{LS_OFF, LS_ON}));
  EXPECT_EQ(ledtest::shown(handle_, low), (Shown{LS_ON, LS_BLINK}));
}

// An all-ones mask must write without a single read. Width 3 is refused before any access. The
// masked write then changes only bits 7-4: 0xA5A5 becomes 0xA535.
TEST_F(LedRegisters, WritePciConfigMaskAndWidth) {
  testing::LogCapture logs;
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 1);
  host_->journal().clear();
  LedManagerTestAccess::write_pci_config(m, a, 0x90, 0xFFFFFFFF, 0xA5A5, 2);
  int reads = 0;
  for (auto& e : host_->journal().entries("DeviceIoControl"))
    if (e["decoded"]["request"].value("op", std::string()) == "read") ++reads;
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(PciDevice(a, handle_).read16(0x90), 0xA5A5);

  host_->journal().clear();
  LedManagerTestAccess::write_pci_config(m, a, 0x90, 0xFF, 0x12, 3);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Not a supported width: 3"));
  EXPECT_TRUE(ledtest::pci_writes(*host_, "0000:3a:01.0").empty());

  LedManagerTestAccess::write_pci_config(m, a, 0x90, 0x00F0, 0x0030, 2);
  EXPECT_EQ(PciDevice(a, handle_).read16(0x90), 0xA535);
}

TEST_F(LedRegisters, AFailedWriteStillWritesTheOtherIndicator) {
  testing::LogCapture logs;
  ZemraLedManager m(handle_);
  PciAddress a = slot_addr(0x3a, 1);
  m.query_led_reg(a, -1);
  zmapi::LedConfig c;  // no reset before each pattern
  m.set_config(c);
  // One injected failure fails the first request only, the power byte write at offset 89, and the
  // attention byte is still written. Power stays off and attention shows on.
  host_->faults().add({.op = "DeviceIoControl", .target = "0x8D10344C", .mode = hostsim::FaultMode::kImmediate, .error = 31, .count = 1});
  m.set_pd_led(drive(a), LP_REBUILD);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Write PCI configure space error(byte): 89"));
  EXPECT_EQ(ledtest::shown(handle_, a), (Shown{LS_OFF, LS_ON}));
}

// A null handle is logged at construction. Registering and setting then reach no device, and the
// slot is left unsupported.
TEST_F(LedRegisters, WithoutAKernelHandleNothingIsAccessed) {
  testing::LogCapture logs;
  ZemraLedManager m(nullptr);
  EXPECT_TRUE(logs.has(spdlog::level::err, "zemra handle is NULL."));
  PciAddress a = slot_addr(0x3a, 0);
  host_->journal().clear();
  m.query_led_reg(a, 1);
  m.set_pd_led(drive(a), LP_LOCATE);
  EXPECT_TRUE(host_->journal().entries("DeviceIoControl").empty());
  EXPECT_FALSE(LedManagerTestAccess::config(m).slots[a].led_supported);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "led is not supported"));
}

}  // namespace
}  // namespace zemra
