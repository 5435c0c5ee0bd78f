// Special patterns: the tick table and the lighter, stepped one tick at a time.
#include <chrono>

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

// Builds a pattern from (type, state, ms) triples in the order given.
LedPatternSteps steps(std::initializer_list<std::tuple<LedType, LedState, uint32_t>> list) {
  LedPatternSteps s;
  for (auto [t, st, ms] : list) {
    auto* p = s.add_pattern_steps();
    p->set_type(t), p->set_stat(st), p->set_ms(ms);
  }
  return s;
}

TEST(LedTicks, Table) {
  const LedTick on{LT_ATTN, LS_ON}, off{LT_ATTN, LS_OFF}, blink{LT_PWR, LS_BLINK};
  struct Case {
    const char* name;
    LedPatternSteps s;
    std::vector<LedTick> want;
  };
  // A tick is 125 ms and the table holds eight ticks, one second. Each step gives ms / 125 ticks
  // rounded down, and the sequence is repeated or cut to eight. For example, 250/125 gives on, on,
  // off, cycled to fill the eight, and 500/1000 is cut after its first eight. 100 gives no tick
  // and 130 gives one. A pattern with no tick at all gives an empty table.
  const Case cases[] = {
      {"500/500", steps({{LT_ATTN, LS_ON, 500}, {LT_ATTN, LS_OFF, 500}}),
       {on, on, on, on, off, off, off, off}},
      {"125", steps({{LT_PWR, LS_BLINK, 125}}), std::vector<LedTick>(8, blink)},
      {"250/125", steps({{LT_ATTN, LS_ON, 250}, {LT_ATTN, LS_OFF, 125}}),
       {on, on, off, on, on, off, on, on}},
      {"1500 shows its first eight", steps({{LT_ATTN, LS_ON, 500}, {LT_ATTN, LS_OFF, 1000}}),
       {on, on, on, on, off, off, off, off}},
      {"a huge step adds no more than eight", steps({{LT_ATTN, LS_ON, 0xFFFFFFFFu}}),
       std::vector<LedTick>(8, on)},
      {"100 adds nothing", steps({{LT_ATTN, LS_ON, 100}, {LT_ATTN, LS_OFF, 130}}),
       std::vector<LedTick>(8, off)},
      {"130 adds one", steps({{LT_ATTN, LS_ON, 130}}), std::vector<LedTick>(8, on)},
      {"0 gives no tick", steps({{LT_ATTN, LS_ON, 0}}), {}},
      {"no step", LedPatternSteps(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_led_ticks(c.s), c.want) << c.name;
}

class Lighter : public ::testing::Test {
 protected:
  // gate_ replaces the lighter's sleep, so each pass runs only when the test releases it.
  Lighter() : host_(make_machine()) {
    handle_ = open_zemra_interface();
    m_ = std::make_unique<ZemraLedManager>(handle_);
    m_->set_lighter_sleep(gate_.fn());
  }
  // The gate is opened before the manager is reset, so the join in its destructor is not held up
  // by a pass waiting on the gate.
  ~Lighter() override {
    gate_.open();
    m_.reset();
  }

  static json make_machine() {
    json m = hostsim::basic_machine();
    hostsim::add_led_slot(m, "0000:3a:00.0");
    hostsim::add_led_slot(m, "0000:3a:01.0");
    return m;
  }

  // failure: attention 250 on, 125 off; rebuild: power blink.
  LedConfig config() {
    LedConfig c;
    c.add_led_bdf(0x3a0000);
    c.add_led_bdf(0x3a0100);
    (*c.mutable_special_pattern())[LP_FAILURE] =
        steps({{LT_ATTN, LS_ON, 250}, {LT_ATTN, LS_OFF, 125}});
    (*c.mutable_special_pattern())[LP_REBUILD] = steps({{LT_PWR, LS_BLINK, 125}});
    return c;
  }

  PdLedInfo drive(PciAddress a) {
    PdLedInfo i;
    i.slot_bdf = a;
    return i;
  }

  // Lets the lighter run one more pass; answers what the slot shows then.
  void tick() {
    gate_.step();
    ASSERT_TRUE(gate_.wait_passes(++passes_));
  }
  // set_config starts the lighter, and its first pass is phase 0.
  void start(const LedConfig& c) {
    m_->set_config(c);
    ASSERT_TRUE(gate_.wait_passes(++passes_));  // pass of phase 0
  }
  Shown shown(PciAddress a) { return ledtest::shown(handle_, a); }

  hostsim::ScopedHost host_;
  std::shared_ptr<ZemraHandle> handle_;
  ledtest::TickGate gate_;
  std::unique_ptr<ZemraLedManager> m_;
  int passes_ = 0;
  const PciAddress a_ = slot_addr(0x3a, 0), b_ = slot_addr(0x3a, 1);
};

// All slots share one phase counter. A slot added later starts at the current phase, not at 0, so
// a_ and b_ show the same value from phase 4 on. The counter wraps from 7 to 0.
TEST_F(Lighter, PlaysTheTicksWithOneSharedPhase) {
  start(config());
  m_->set_pd_led(drive(a_), LP_FAILURE);  // joins at phase 1
  std::vector<int> attn_a;
  for (int i = 0; i < 3; ++i) {
    tick();
    attn_a.push_back(shown(a_).attn);
    EXPECT_EQ(shown(a_).pwr, LS_OFF);
  }
  // Phases 1, 2, 3 of on, on, off, on, on, off, on, on.
  EXPECT_EQ(attn_a, (std::vector<int>{LS_ON, LS_OFF, LS_ON}));
  m_->set_pd_led(drive(b_), LP_FAILURE);  // starts later, at phase 4
  for (int phase : {4, 5, 6, 7, 0, 1, 2}) {
    tick();
    int want = (phase == 2 || phase == 5) ? LS_OFF : LS_ON;
    EXPECT_EQ(shown(a_).attn, want) << phase;
    EXPECT_EQ(shown(b_).attn, want) << phase;
  }
}

// Setting the same pattern again keeps the phase, and a pattern with its own ticks takes over. A
// pattern without ticks (hotspare, then locate from the built-in table) stops them and is written
// at once. After that, later ticks write nothing to the slot.
TEST_F(Lighter, PatternChanges) {
  start(config());
  m_->set_pd_led(drive(a_), LP_FAILURE);
  tick();  // phase 1: on
  tick();  // phase 2: off
  EXPECT_EQ(shown(a_).attn, LS_OFF);
  // The same pattern again keeps playing without a jump.
  m_->set_pd_led(drive(a_), LP_FAILURE);
  EXPECT_EQ(LedManagerTestAccess::special_running(*m_).at(a_), LP_FAILURE);
  tick();  // phase 3: on
  EXPECT_EQ(shown(a_).attn, LS_ON);
  // A pattern with its own special pattern replaces it.
  m_->set_pd_led(drive(a_), LP_REBUILD);
  EXPECT_EQ(LedManagerTestAccess::special_running(*m_).at(a_), LP_REBUILD);
  tick();
  EXPECT_EQ(shown(a_), (Shown{LS_BLINK, LS_OFF}));
  // A pattern without one stops it and is written at once.
  m_->set_pd_led(drive(a_), LP_HOTSPARE);
  EXPECT_TRUE(LedManagerTestAccess::special_running(*m_).empty());
  EXPECT_EQ(shown(a_), (Shown{LS_BLINK, LS_OFF}));
  m_->set_pd_led(drive(a_), LP_LOCATE);
  EXPECT_EQ(shown(a_), (Shown{LS_ON, LS_OFF}));
  host_->journal().clear();
  tick();
  tick();
  EXPECT_TRUE(ledtest::pci_writes(*host_, "0000:3a:00.0").empty());
}

// remove_pd shows normal and stops the ticks, with no later writes, but the slot stays registered
// with its id.
TEST_F(Lighter, RemovingADriveStopsItsPattern) {
  start(config());
  m_->set_pd_led(drive(a_), LP_FAILURE);
  tick();
  m_->remove_pd(drive(a_));
  EXPECT_TRUE(LedManagerTestAccess::special_running(*m_).empty());
  EXPECT_EQ(shown(a_), (Shown{LS_OFF, LS_OFF}));
  host_->journal().clear();
  tick();
  EXPECT_TRUE(ledtest::pci_writes(*host_, "0000:3a:00.0").empty());
  int32_t id = -1;
  EXPECT_EQ(m_->get_slot_id(a_, &id), 0);
}

// A second set_config keeps the same lighter thread and adds to the tick table: failure and
// rebuild stay beside locate.
TEST_F(Lighter, ASecondConfigurationReusesTheRunningLighter) {
  start(config());
  auto id = LedManagerTestAccess::lighter_id(*m_);
  LedConfig more;
  (*more.mutable_special_pattern())[LP_LOCATE] = steps({{LT_PWR, LS_ON, 500}, {LT_PWR, LS_OFF, 500}});
  m_->set_config(more);
  EXPECT_EQ(LedManagerTestAccess::lighter_id(*m_), id);
  auto ticks = LedManagerTestAccess::config(*m_).special_ticks;
  EXPECT_EQ(ticks.size(), 3u);  // earlier patterns stay
  m_->set_pd_led(drive(b_), LP_LOCATE);
  tick();  // phase 1: on
  EXPECT_EQ(shown(b_), (Shown{LS_ON, LS_OFF}));
}

// A step under one tick gives an empty table, so locate gets no ticks and the lighter is not
// started. set_pd_led then writes the built-in locate pattern.
TEST_F(Lighter, APatternWithoutAWholeTickIsSkipped) {
  testing::LogCapture logs;
  LedConfig c;
  c.add_led_bdf(0x3a0000);
  (*c.mutable_special_pattern())[LP_LOCATE] = steps({{LT_ATTN, LS_ON, 100}});
  m_->set_config(c);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Special pattern locate lasts less than one tick"));
  EXPECT_FALSE(LedManagerTestAccess::lighter_started(*m_));
  m_->set_pd_led(drive(a_), LP_LOCATE);
  EXPECT_EQ(shown(a_), (Shown{LS_ON, LS_OFF}));
}

// With the real sleep, the destructor must stop the lighter well within two seconds and then leave
// the slot showing normal.
TEST(LighterEnd, DestructionStopsWithinOneTickAndShowsNormal) {
  json mm = hostsim::basic_machine();
  hostsim::add_led_slot(mm, "0000:3a:00.0");
  hostsim::ScopedHost host(mm);
  auto h = open_zemra_interface();
  auto m = std::make_unique<ZemraLedManager>(h);
  LedConfig c;
  c.add_led_bdf(0x3a0000);
  (*c.mutable_special_pattern())[LP_FAILURE] = steps({{LT_ATTN, LS_ON, 125}, {LT_ATTN, LS_OFF, 125}});
  m->set_config(c);
  PdLedInfo d;
  d.slot_bdf = slot_addr(0x3a, 0);
  m->set_pd_led(d, LP_FAILURE);
  auto t0 = std::chrono::steady_clock::now();
  m.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(2));  // one tick is 125 ms
  EXPECT_EQ(ledtest::shown(h, slot_addr(0x3a, 0)), (Shown{LS_OFF, LS_OFF}));
}

}  // namespace
}  // namespace zemra
