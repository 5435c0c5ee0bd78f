// The LED manager: the process's instance, applying and clearing a
// configuration, registering slots and the per-drive operations.
#include "zemraserver/led/led_manager.h"

#include <fmt/format.h>

#include "zemraserver/common/log.h"
#include "zemraserver/led/ipmi.h"
#include "zemraserver/raid/names.h"

namespace zemra {

namespace {

// The vendor text for which set_pd_led and remove_pd go by controller address (set_led_by_dev)
// rather than by slot.
constexpr const char* kDellVendor = "Dell Inc.";
// set_config registers at most this many led_bdf entries, so 40 entries register only the first
// 32.
constexpr int kMaxLedBdfs = 32;

std::mutex& singleton_mutex() {
  static std::mutex m;
  return m;
}

// The one shared manager. instance and release_instance touch it only under singleton_mutex.
std::shared_ptr<ZemraLedManager>& singleton() {
  static std::shared_ptr<ZemraLedManager> one;
  return one;
}

// A slot address whose low 32 bits are all ones, such as 0xFFFFFFFF, marks a drive without a slot.
// Such drives are handled by device path.
bool no_slot(PciAddress a) { return (a & 0xFFFFFFFFull) == 0xFFFFFFFFull; }

// Slot id -1 is shown as "N/A" in the logs.
std::string slot_text(int32_t id) { return id == -1 ? std::string("N/A") : std::to_string(id); }

}  // namespace

// The first call creates the manager with kernel. Later calls return the same manager and ignore
// their argument.
std::shared_ptr<ZemraLedManager> ZemraLedManager::instance(std::shared_ptr<ZemraHandle> kernel) {
  std::lock_guard<std::mutex> lock(singleton_mutex());
  auto& one = singleton();
  if (!one) one = std::make_shared<ZemraLedManager>(std::move(kernel));
  return one;
}

void ZemraLedManager::release_instance() {
  // Declared before the lock guard, so it is destroyed after the lock is released. When it holds
  // the last reference, the destructor, which joins the lighter and writes every slot, runs
  // without singleton_mutex held.
  std::shared_ptr<ZemraLedManager> last;  // ends outside the lock
  std::lock_guard<std::mutex> lock(singleton_mutex());
  last = std::move(singleton());
}

ZemraLedManager::ZemraLedManager(std::shared_ptr<ZemraHandle> kernel) {
  using namespace zmapi;
  // Byte values for off, on and blink. The masks set in query_led_reg (0x03 for power, 0xC0 for
  // attention) cover exactly these values.
  builtin_state_bits[LT_PWR] = {{LS_OFF, 0x03}, {LS_ON, 0x01}, {LS_BLINK, 0x02}};
  builtin_state_bits[LT_ATTN] = {{LS_OFF, 0xC0}, {LS_ON, 0x40}, {LS_BLINK, 0x80}};
  builtin_pattern = {{LP_NORMAL, {LS_OFF, LS_OFF}},  {LP_FAILURE, {LS_OFF, LS_ON}},
                     {LP_REBUILD, {LS_ON, LS_ON}},   {LP_LOCATE, {LS_ON, LS_OFF}},
                     {LP_HOTSPARE, {LS_BLINK, LS_OFF}}, {LP_MISSING, {LS_OFF, LS_OFF}}};
  npem_bits = {{LP_NORMAL, 0x05},  {LP_FAILURE, 0x11},  {LP_REBUILD, 0x21},
               {LP_LOCATE, 0x09},  {LP_HOTSPARE, 0x81}, {LP_MISSING, 0x01}};
  led_config.pwr_state = builtin_state_bits[LT_PWR];
  led_config.attn_state = builtin_state_bits[LT_ATTN];
  // The active pattern table starts without LP_MISSING, which set_config adds only from a message
  // with use_conf_pattern that gives it.
  led_config.pattern = {{LP_NORMAL, {LS_OFF, LS_OFF}}, {LP_FAILURE, {LS_OFF, LS_ON}},
                        {LP_REBUILD, {LS_ON, LS_ON}},  {LP_LOCATE, {LS_ON, LS_OFF}},
                        {LP_HOTSPARE, {LS_BLINK, LS_OFF}}};
  // Until a configuration says otherwise, every slot write in set_led_by_slot is preceded by a
  // write of normal.
  led_config.reset_pattern = LP_NORMAL;
  kernel_handle = std::move(kernel);
  // A null handle is only logged, and the manager is still built.
  if (!kernel_handle) log()->error("zemra handle is NULL.");
}

ZemraLedManager::~ZemraLedManager() {
  // exchange clears the flag and joins only if it was set, so a stopped lighter is not joined
  // again. Every registered slot is then written with normal.
  if (lighter_running.exchange(false) && lighter.joinable()) lighter.join();
  set_all_leds(zmapi::LP_NORMAL);
}

void ZemraLedManager::set_lighter_sleep(std::function<void(int)> sleep) {
  std::lock_guard<std::mutex> g(lighter_mutex);
  lighter_sleep_ = std::move(sleep);
}

// UNCONFIGURED_BAD shares the failure pattern, and any state not listed here, such as online, gets
// normal.
zmapi::LedPattern ZemraLedManager::pattern_for_state(zmapi::PhysicalDriveState state) {
  switch (state) {
    case zmapi::PDS_FAILED:
    case zmapi::PDS_UNCONFIGURED_BAD: return zmapi::LP_FAILURE;
    case zmapi::PDS_REBUILD: return zmapi::LP_REBUILD;
    case zmapi::PDS_MISSING: return zmapi::LP_MISSING;
    case zmapi::PDS_HOTSPARE: return zmapi::LP_HOTSPARE;
    default: return zmapi::LP_NORMAL;
  }
}

void ZemraLedManager::set_config(const zmapi::LedConfig& m) {
  using namespace zmapi;
  const int n = std::min(m.led_bdf_size(), kMaxLedBdfs);
  {
    // The lighter reads the state tables and the special-pattern table under
    // lighter_mutex; drive threads read the rest under led_mutex.
    std::lock_guard<std::mutex> g(led_mutex);
    // Both locked blocks take led_mutex before lighter_mutex.
    std::lock_guard<std::mutex> gl(lighter_mutex);
    led_config.vendor = m.vendor();
    led_config.enabled_cmd = m.enabled_cmd();
    led_config.init_all_led = m.init_all_led();
    led_config.slot_id_offset = m.slot_id_offset();
    led_config.use_conf_addr = m.use_conf_addr();
    led_config.use_conf_pattern = m.use_conf_pattern();
    // Kept for check_config_edit, which accepts only this command besides empty and "null".
    trusted_enabled_cmd_ = m.enabled_cmd();
    // The state tables are taken only with use_conf_addr. A state the message lacks keeps its
    // current value, which is the built-in one until some configuration changes it.
    if (m.use_conf_addr()) {
      for (LedState s : {LS_OFF, LS_ON, LS_BLINK}) {
        auto p = m.pwr_state().find(s);
        if (p != m.pwr_state().end()) {
          led_config.pwr_state[s] = p->second;
        } else {
          log()->warn("LED config has no power state for {}, keep 0x{:x}", led_state_name(s),
                      led_config.pwr_state[s]);
        }
        auto a = m.attn_state().find(s);
        if (a != m.attn_state().end()) {
          led_config.attn_state[s] = a->second;
        } else {
          log()->warn("LED config has no attention state for {}, keep 0x{:x}", led_state_name(s),
                      led_config.attn_state[s]);
        }
      }
    }
  }
  // Registration runs outside the locked blocks because query_led_reg takes led_mutex itself, and
  // a std::mutex cannot be locked twice by one thread.
  for (int i = 0; i < n; ++i) {
    // A domain the message does not give reads as 0.
    uint32_t domain = i < m.led_domain_size() ? m.led_domain(i) : 0;
    // A domain above 0xFFFF skips the entry, so that slot is not registered at all.
    if (domain > 0xFFFF) continue;
    uint32_t bdf = m.led_bdf(i);
    // The low 24 bits give bus, device and function: 0x170201 gives bus 0x17, device 0x02 and
    // function 0x01. Higher bits are dropped.
    PciAddress a = make_pci_address(domain, (bdf >> 16) & 0xFF, (bdf >> 8) & 0xFF, bdf & 0xFF);
    // Slot ids count from slot_id_offset, so with offset 2 the third entry gets id 4. A sum that
    // turns negative after the cast leaves the slot's earlier id.
    query_led_reg(a, static_cast<int32_t>(m.slot_id_offset() + static_cast<uint32_t>(i)));
  }
  {
    std::lock_guard<std::mutex> g(led_mutex);
    std::lock_guard<std::mutex> gl(lighter_mutex);
    // Patterns missing from the message keep their current values rather than being cleared.
    if (m.use_conf_pattern()) {
      for (LedPattern p : {LP_NORMAL, LP_FAILURE, LP_REBUILD, LP_LOCATE, LP_HOTSPARE, LP_MISSING}) {
        auto it = m.pattern().find(p);
        if (it == m.pattern().end()) {
          log()->warn("LED config has no pattern {}, keep the current one", led_pattern_name(p));
          continue;
        }
        led_config.pattern[p] = {it->second.pwr(), it->second.attn()};
      }
    }
    // Special patterns are merged by name. Ticks from earlier configurations stay unless the same
    // name replaces them. A name whose ticks come out empty keeps whatever ticks it already had.
    for (const auto& [p, steps] : m.special_pattern()) {
      std::vector<LedTick> ticks = build_led_ticks(steps);
      if (ticks.empty()) {
        log()->warn("Special pattern {} lasts less than one tick of 125ms, skipped",
                    led_pattern_name(p));
        continue;
      }
      led_config.special_ticks[p] = std::move(ticks);
    }
    log_special_ticks();
    // An empty reset_pattern_before_set sets LP_NONE, which turns off the reset write in
    // set_led_by_slot. A non-empty one is parsed by name.
    if (!m.reset_pattern_before_set().empty()) {
      led_config.reset_pattern = static_cast<LedPattern>(parse_led_pattern(m.reset_pattern_before_set()));
      log()->debug("led: reset parttern with {} before set", m.reset_pattern_before_set());
    } else {
      led_config.reset_pattern = LP_NONE;
    }
  }
  start_lighter();
  log()->info("LED config set");
  active_ = true;
  const std::string& cmd = m.enabled_cmd();
  // An empty YAML value reads as "null", so "null" is treated like an empty command and nothing is
  // sent.
  if (!cmd.empty() && cmd != "null") {
    if (send_ipmi_raw(cmd) < 0) log()->error("Failed to enable LED. Command: {}", cmd);
    else log()->info("LED config enabled");
  }
  // This runs last, after registration, so every slot registered above is written with normal.
  if (m.init_all_led()) set_all_leds(LP_NORMAL);
}

void ZemraLedManager::clear_config() {
  // Only the flag is cleared. The tables, slots and lighter stay as they are.
  active_ = false;
  log()->info("LED config cleared");
}

bool ZemraLedManager::has_active_config() const { return active_; }

// Returns true for an empty command, for "null", or for the command stored by the last set_config.
// Any other command returns false, and the reason goes into message when message is not null.
bool ZemraLedManager::check_config_edit(const zmapi::LedConfig& conf, std::string* message) {
  const std::string& cmd = conf.enabled_cmd();
  if (cmd.empty() || cmd == "null") return true;
  std::lock_guard<std::mutex> g(led_mutex);
  if (cmd == trusted_enabled_cmd_) return true;
  if (message)
    *message = "LED config enabled_cmd can only be empty, \"null\" or the command of the LED "
               "configuration files";
  return false;
}

// Copies the vendor under led_mutex and releases the lock, so callers can go on to a method that
// takes led_mutex again.
std::string ZemraLedManager::vendor_locked() {
  std::lock_guard<std::mutex> g(led_mutex);
  return led_config.vendor;
}

void ZemraLedManager::query_led_reg(PciAddress a, int32_t s) {
  std::lock_guard<std::mutex> g(led_mutex);
  // operator[] creates the entry before the probe. The entry is looked up again afterwards rather
  // than holding a reference across probe_led_support.
  led_config.slots[a];  // adds a new entry when there is none
  bool supported = probe_led_support(a);
  LedSlot& e = led_config.slots[a];
  e.led_supported = supported;
  // A negative id leaves the id the slot already had.
  if (s >= 0) e.slot_id = s;
  // An entry with npem set stops here, and its register offsets and masks are not looked up.
  if (e.npem) return;
  PciDevice dev(a, kernel_handle);
  int c = dev.find_capability(0x10);
  // Without capability 0x10 the slot stays registered, but this call does not set reg_loaded.
  if (c < 0) {
    log()->warn("Failed to query LED reg of {}", format_bdf(a));
    return;
  }
  // Power bits are at capability + 0x19 and attention bits at capability + 0x18. A capability at
  // 0x40, for example, gives offsets 0x59 and 0x58.
  e.pwr_offset = static_cast<uint32_t>(c) + 0x19;
  e.attn_offset = static_cast<uint32_t>(c) + 0x18;
  e.pwr_mask = 0x03;
  e.attn_mask = 0xC0;
  e.reg_loaded = true;
  if (pci_domain(a) & 0x10000) e.builtin_tables = true;
}

// An address that was never registered gives -2 and id -1. slot_id may be null.
int ZemraLedManager::get_slot_id(PciAddress a, int32_t* slot_id) {
  std::lock_guard<std::mutex> g(led_mutex);
  auto it = led_config.slots.find(a);
  if (it == led_config.slots.end()) {
    if (slot_id) *slot_id = -1;
    return -2;
  }
  if (slot_id) *slot_id = it->second.slot_id;
  return 0;
}

void ZemraLedManager::refresh_pd_led(const PdLedInfo& info) {
  set_pd_led(info, pattern_for_state(info.state));
}

void ZemraLedManager::locate_pd(const PdLedInfo& info) { set_pd_led(info, zmapi::LP_LOCATE); }

void ZemraLedManager::set_pd_led(const PdLedInfo& info, zmapi::LedPattern p) {
  // The vendor check comes first, so for that vendor the controller address is used even when the
  // drive has a slot address. vendor_locked releases led_mutex before the chosen set_led_by_ call
  // takes it again.
  if (vendor_locked() == kDellVendor) set_led_by_dev(info.ctrl_bdf, p);
  else if (no_slot(info.slot_bdf)) set_led_by_path(info.dev_path, p);
  else set_led_by_slot(info.slot_bdf, p);
}

void ZemraLedManager::set_led_by_slot(PciAddress a, zmapi::LedPattern p) {
  std::lock_guard<std::mutex> g(led_mutex);
  if (no_slot(a)) return;
  auto it = led_config.slots.find(a);
  // Unregistered and unsupported slots are skipped with a warning, and slot_patterns is left
  // unchanged.
  if (it == led_config.slots.end()) {
    log()->warn("BDF ({}) not found in map, skip update led state with {}", format_bdf(a),
                led_pattern_name(p));
    return;
  }
  if (!it->second.led_supported) {
    log()->warn("BDF ({}) led is not supported, skip update led state with {}", format_bdf(a),
                led_pattern_name(p));
    return;
  }
  // When a reset pattern is set, the slot is written with it before the new pattern is recorded.
  if (led_config.reset_pattern != zmapi::LP_NONE) set_led_state_by_bdf(a, led_config.reset_pattern);
  slot_patterns[a] = p;
  apply_led_state(0);
  // The entry was found above, so operator[] here adds nothing.
  log()->info("Set slot {} LED ({}) to pattern {}", slot_text(led_config.slots[a].slot_id),
              format_bdf(a), led_pattern_name(p));
}

void ZemraLedManager::set_led_by_path(const std::string& path, zmapi::LedPattern p) {
  std::lock_guard<std::mutex> g(led_mutex);
  apply_led_state(0);
  log()->info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_name(p));
}

void ZemraLedManager::set_led_by_dev(PciAddress a, zmapi::LedPattern p) {
  std::lock_guard<std::mutex> g(led_mutex);
  // Kept per controller address. remove_pd erases it after writing normal.
  dell_patterns[a] = p;
  apply_led_state(a);
  log()->info("Set dev N/A LED ({}) to pattern {}", format_bdf(a), led_pattern_name(p));
}

void ZemraLedManager::remove_pd(const PdLedInfo& info) {
  // Each branch first writes normal. The controller and slot branches then drop the drive's
  // record, and the slot branch also stops its special pattern while leaving the slot registered.
  if (vendor_locked() == kDellVendor) {
    set_led_by_dev(info.ctrl_bdf, zmapi::LP_NORMAL);
    std::lock_guard<std::mutex> g(led_mutex);
    dell_patterns.erase(info.ctrl_bdf);
  } else if (no_slot(info.slot_bdf)) {
    set_led_by_path(info.dev_path, zmapi::LP_NORMAL);
  } else {
    set_led_by_slot(info.slot_bdf, zmapi::LP_NORMAL);
    unset_special_pattern(info.slot_bdf);
    // The lock is taken only after the calls above, each of which locks led_mutex on its own.
    std::lock_guard<std::mutex> g(led_mutex);
    slot_patterns.erase(info.slot_bdf);
  }
}

void ZemraLedManager::set_all_leds(zmapi::LedPattern p) {
  std::lock_guard<std::mutex> g(led_mutex);
  // The addresses are collected first, and the writes then run over that copy. Callers must not
  // hold led_mutex, since it is taken here.
  std::vector<PciAddress> all;
  for (const auto& [a, e] : led_config.slots) all.push_back(a);
  for (PciAddress a : all) set_led_state_by_bdf(a, p);
}

}  // namespace zemra
