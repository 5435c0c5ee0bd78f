// How one slot shows one pattern: the indicator controls of the PCI Express
// Slot Control register, the NPEM Control register, Dell's drive-bay state,
// and the lighter thread that plays timed special patterns in 125 ms ticks.
#include <stdexcept>

#include <fmt/format.h>

#include "zemraserver/common/log.h"
#include "zemraserver/led/ipmi.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/exec.h"
#include "zemraserver/raid/names.h"

namespace zemra {

namespace {

// Length of one lighter tick. Step durations are divided by it, and the lighter sleeps this long
// between passes.
constexpr uint32_t kTickMs = 125;
// Ticks per cycle: build_led_ticks cuts or pads every list to this many, and the lighter's phase
// wraps after this many.
constexpr size_t kTicksShown = 8;

// A missing key gives 0, and write_pci_config then clears the masked bits, since (cur & ~m) | (0 &
// m) keeps only the neighbouring bits.
uint32_t lookup(const std::map<int32_t, uint32_t>& table, int32_t key) {
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

// Only called after write_pci_config has accepted width 1, 2 or 4, so any width other than 1 or 2
// is named "long".
const char* width_name(uint32_t w) { return w == 1 ? "byte" : w == 2 ? "word" : "long"; }

}  // namespace

// Example: steps of 300 ms power ON and 250 ms power OFF give 2 + 2 ticks, with the remainders
// dropped, and padding makes ON ON OFF OFF ON ON OFF OFF. A step shorter than 125 ms adds no tick.
std::vector<LedTick> build_led_ticks(const zmapi::LedPatternSteps& steps) {
  std::vector<LedTick> ticks;
  for (const auto& s : steps.pattern_steps()) {
    uint32_t k = s.ms() / kTickMs;
    // Only the first eight ticks are ever shown; a long step adds no more.
    for (uint32_t i = 0; i < k && ticks.size() < kTicksShown; ++i)
      ticks.push_back({static_cast<uint32_t>(s.type()), static_cast<uint32_t>(s.stat())});
    if (ticks.size() >= kTicksShown) break;
  }
  size_t t = ticks.size();
  if (t == 0) return ticks;
  // i % t wraps over the first t ticks: three ticks become t0 t1 t2 t0 t1 t2 t0 t1.
  for (size_t i = t; i < kTicksShown; ++i) ticks.push_back(ticks[i % t]);
  return ticks;
}

// An unregistered slot, or a non-NPEM slot without loaded registers, is skipped with a warning.
// NPEM slots get one control byte and never reach the lighter. Otherwise a different running
// special pattern is dropped first, so the lighter stops writing to the slot. A special pattern is
// handed to the lighter with nothing written here; a plain pattern is looked up in the built-in or
// configured table, per the slot's flag, and falls back to OFF/OFF when absent.
void ZemraLedManager::set_led_state_by_bdf(PciAddress a, zmapi::LedPattern p) {
  auto it = led_config.slots.find(a);
  if (it == led_config.slots.end()) {
    log()->warn("BDF ({}) not found in map, skip set led state with {}", format_bdf(a),
                led_pattern_name(p));
    return;
  }
  const LedSlot& e = it->second;
  if (!e.npem && !e.reg_loaded) {
    log()->warn("BDF ({}) reg not loaded, skip set led state with {}", format_bdf(a),
                led_pattern_name(p));
    return;
  }
  if (e.npem) {
    write_npem_state(a, e, p);
    return;
  }
  bool playing_other;
  {
    std::lock_guard<std::mutex> g(lighter_mutex);
    auto sp = special_running.find(a);
    playing_other = sp != special_running.end() && sp->second != p;
  }
  if (playing_other) unset_special_pattern(a);
  bool special;
  {
    std::lock_guard<std::mutex> g(lighter_mutex);
    special = led_config.special_ticks.count(p) != 0;
  }
  if (special) {
    set_special_pattern(a, p, e);
    return;
  }
  LedStatePair pair{zmapi::LS_OFF, zmapi::LS_OFF};
  const auto& table = e.builtin_tables ? builtin_pattern : led_config.pattern;
  auto pt = table.find(p);
  if (pt != table.end()) pair = pt->second;
  // The lighter writes under this same mutex, so this write cannot interleave with a tick.
  std::lock_guard<std::mutex> g(lighter_mutex);  // the state tables
  write_led_pair(a, e, pair.first, pair.second);
}

// A filter whose low 32 bits are all ones resends every controller's Dell state; any other filter
// must equal the controller address exactly. Every recorded slot pattern is then shown again,
// whatever the filter.
void ZemraLedManager::apply_led_state(uint64_t filter) {
  bool all = (filter & 0xFFFFFFFFull) == 0xFFFFFFFFull;
  for (const auto& [c, p] : dell_patterns)
    if (all || c == filter)
      dell_set_drive_state(static_cast<uint8_t>(pci_bus(c)), static_cast<uint8_t>(pci_device(c)),
                           static_cast<uint8_t>(pci_function(c)), dell_drive_state_word(p));
  for (const auto& [a, p] : slot_patterns) set_led_state_by_bdf(a, p);
}

// The exact vendor "Dell Inc." counts as supported without touching PCI space. Otherwise the PCI
// Express capability (0x10) must exist. If the NPEM extended capability (0x29) has its Capable bit
// set, the slot becomes NPEM and shows normal. Otherwise Slot Capabilities (+0x14) must have both
// indicator-present bits, 3 and 4.
bool ZemraLedManager::probe_led_support(PciAddress a) {
  if (led_config.vendor == "Dell Inc.") return true;
  PciDevice dev(a, kernel_handle);
  int c = dev.find_capability(0x10);
  if (c < 0) return false;
  int x = dev.find_ext_capability(0x29);
  if (x >= 0 && (dev.read8(static_cast<uint32_t>(x) + 4) & 0x01)) {
    // operator[] creates the entry if the slot is not yet in the map.
    LedSlot& e = led_config.slots[a];
    e.npem = true;
    e.npem_offset = static_cast<uint32_t>(x) + 8;
    write_npem_state(a, e, zmapi::LP_NORMAL);
    return true;
  }
  uint32_t caps = dev.read32(static_cast<uint32_t>(c) + 0x14);
  return (caps & 0x18) == 0x18;
}

void ZemraLedManager::write_led_pair(PciAddress a, const LedSlot& e, uint32_t ps, uint32_t as) {
  uint32_t pwr, attn;
  if (e.builtin_tables) {
    pwr = lookup(builtin_state_bits.at(zmapi::LT_PWR), static_cast<int32_t>(ps));
    attn = lookup(builtin_state_bits.at(zmapi::LT_ATTN), static_cast<int32_t>(as));
  } else {
    pwr = lookup(led_config.pwr_state, static_cast<int32_t>(ps));
    attn = lookup(led_config.attn_state, static_cast<int32_t>(as));
  }
  // Power first, then attention. Each call does its own read, mask and write, so a failed power
  // write does not stop the attention write.
  write_pci_config(a, e.pwr_offset, e.pwr_mask, pwr, 1);
  write_pci_config(a, e.attn_offset, e.attn_mask, attn, 1);
}

void ZemraLedManager::write_npem_state(PciAddress a, const LedSlot& e, zmapi::LedPattern p) {
  log()->debug("Set ({}) LED state with {}", format_bdf(a), led_pattern_name(p));
  auto it = npem_bits.find(p);
  // A pattern without an NPEM value asks for nothing but NPEM Enable.
  uint8_t v = it == npem_bits.end() ? 0x01 : it->second;
  write_pci_config(a, e.npem_offset, 0xFF, v, 1);
}

// With an all-ones mask the value is written as given, with no read; otherwise this is a
// read-modify-write. Example: current 0xA5A5, mask 0x00F0 and value 0x0030 at width 2 give 0xA505
// | 0x0030 = 0xA535.
void ZemraLedManager::write_pci_config(PciAddress a, uint32_t o, uint32_t m, uint32_t v,
                                       uint32_t w) {
  if (w != 1 && w != 2 && w != 4) {
    log()->error("Not a supported width: {}", w);
    return;
  }
  try {
    PciDevice dev(a, kernel_handle);
    uint32_t value = v;
    if (m != 0xFFFFFFFFu) {
      uint32_t cur = w == 1 ? dev.read8(o) : w == 2 ? dev.read16(o) : dev.read32(o);
      uint32_t all_ones = w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1;
      // A read of all ones for the width (0xFF for a byte) is taken as a failed read, and the
      // register is left unwritten.
      if (cur == all_ones) {
        log()->error("Read PCI configure space error({}): {}", width_name(w), o);
        return;
      }
      // Only the bits of the mask change: a configured value can never set
      // a neighbouring bit of the register.
      value = (cur & ~m) | (v & m);
    }
    int rc = w == 1   ? dev.write8(o, static_cast<uint8_t>(value))
             : w == 2 ? dev.write16(o, static_cast<uint16_t>(value))
                      : dev.write32(o, value);
    if (rc != 0) log()->error("Write PCI configure space error({}): {}", width_name(w), o);
  } catch (const std::exception& ex) {
    log()->error("{}", ex.what());
  }
}

// Only records the slot. The lighter writes from the copy of LedSlot kept in special_slots on its
// next pass.
void ZemraLedManager::set_special_pattern(PciAddress a, zmapi::LedPattern p, const LedSlot& e) {
  std::lock_guard<std::mutex> g(lighter_mutex);
  log()->debug("Set ({}) LED {} special pettern.", format_bdf(a), led_pattern_name(p));
  special_running[a] = p;
  special_slots[a] = e;
}

void ZemraLedManager::unset_special_pattern(PciAddress a) {
  std::lock_guard<std::mutex> g(lighter_mutex);
  auto it = special_running.find(a);
  log()->debug("Unset ({}) LED {} special pettern.", format_bdf(a),
               led_pattern_name(it == special_running.end() ? zmapi::LP_NORMAL : it->second));
  special_running.erase(a);
  special_slots.erase(a);
}

// Called with led_mutex and lighter_mutex held.
void ZemraLedManager::log_special_ticks() {
  for (const auto& [p, ticks] : led_config.special_ticks)
    for (size_t i = 0; i < ticks.size(); ++i)
      log()->debug("{}-{}: {}->{}", led_pattern_name(p), i, led_type_name(ticks[i].type),
                   led_state_name(ticks[i].stat));
}

// No thread is started when the configuration has no special patterns.
void ZemraLedManager::start_lighter() {
  {
    std::lock_guard<std::mutex> g(lighter_mutex);
    if (led_config.special_ticks.empty()) return;
  }
  // One lighter per manager: a later configuration reaches the running one
  // through the special-pattern table.
  if (lighter_running.exchange(true)) return;
  // A thread that has already ended is still joinable. Assigning to a joinable std::thread calls
  // std::terminate, so it is joined first.
  if (lighter.joinable()) lighter.join();
  lighter = std::thread([this] { lighter_thread(); });
}

// Each special slot drives one indicator per tick and holds the other OFF. Slots with no tick at
// this phase, or with no slot copy, are skipped.
void ZemraLedManager::lighter_pass(uint32_t phase) {
  std::lock_guard<std::mutex> g(lighter_mutex);
  for (const auto& [a, p] : special_running) {
    auto t = led_config.special_ticks.find(p);
    auto s = special_slots.find(a);
    if (t == led_config.special_ticks.end() || phase >= t->second.size() ||
        s == special_slots.end())
      continue;
    const LedTick& tick = t->second[phase];
    if (tick.type == zmapi::LT_PWR) write_led_pair(a, s->second, tick.stat, zmapi::LS_OFF);
    else write_led_pair(a, s->second, zmapi::LS_OFF, tick.stat);
  }
}

// The sleep function is copied once, so a later set_lighter_sleep does not reach a running thread.
void ZemraLedManager::lighter_thread() {
  log()->info("LED lighter thread: started");
  uint32_t phase = 0;
  std::function<void(int)> sleep;
  {
    std::lock_guard<std::mutex> g(lighter_mutex);
    sleep = lighter_sleep_;
  }
  if (!sleep) sleep = os_msleep;
  while (lighter_running) {
    lighter_pass(phase);
    sleep(static_cast<int>(kTickMs));
    // Checking again after the sleep lets a stop that happened during the sleep end the loop
    // without another pass.
    if (!lighter_running) break;
    phase = phase == kTicksShown - 1 ? 0 : phase + 1;
  }
}

}  // namespace zemra
