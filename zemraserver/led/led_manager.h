// Enclosure LED management: the process's one LED manager. Drive objects hand
// it a snapshot of their LED information; it shows the pattern for that drive
// on the drive's slot, through the slot's PCI Express indicator controls, its
// NPEM control register, timed special patterns played by the lighter thread,
// or, on Dell servers, the baseboard controller's drive-bay commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zemraapi.pb.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/pci.h"

namespace zemra {

// What a drive passes to the LED manager (a snapshot owned by the caller).
struct PdLedInfo {
  PciAddress slot_bdf = ~PciAddress{0};  // low 32 bits all ones: no slot
  PciAddress ctrl_bdf = 0;
  std::string dev_path;
  zmapi::PhysicalDriveState state = zmapi::PDS_UNKNOWN;
};

// One 125 ms tick of a special pattern.
struct LedTick {
  uint32_t type = zmapi::LT_PWR;  // LedType
  uint32_t stat = zmapi::LS_OFF;  // LedState
  bool operator==(const LedTick&) const = default;
};

// One registered LED address.
struct LedSlot {
  int32_t slot_id = -1;
  bool reg_loaded = false;
  uint32_t pwr_offset = 0;
  uint32_t attn_offset = 0;
  uint32_t pwr_mask = 0;
  uint32_t attn_mask = 0;
  bool builtin_tables = false;
  bool led_supported = false;
  bool npem = false;
  uint32_t npem_offset = 0;
};

using LedStatePair = std::pair<zmapi::LedState, zmapi::LedState>;  // power, attention

// The applied settings.
struct LedConfigRecord {
  std::string vendor;
  std::string enabled_cmd;
  bool init_all_led = false;
  uint32_t slot_id_offset = 0;
  bool use_conf_addr = false;
  bool use_conf_pattern = false;
  std::map<PciAddress, LedSlot> slots;
  std::map<int32_t, uint32_t> pwr_state;     // LedState -> bits
  std::map<int32_t, uint32_t> attn_state;    // LedState -> bits
  std::map<int32_t, LedStatePair> pattern;   // LedPattern -> states
  std::map<int32_t, std::vector<LedTick>> special_ticks;
  zmapi::LedPattern reset_pattern = zmapi::LP_NORMAL;
};

// The tick list of a special pattern: each step lasts its duration in whole
// 125 ms ticks; a pattern shorter than 8 ticks repeats from its first tick.
// At most 8 ticks are kept (only 8 are ever shown). An empty list means the
// steps hold no whole tick.
std::vector<LedTick> build_led_ticks(const zmapi::LedPatternSteps& steps);

class ZemraLedManager {
 public:
  // The process's manager, created on the first call with that kernel
  // handle; later calls ignore the handle.
  static std::shared_ptr<ZemraLedManager> instance(std::shared_ptr<ZemraHandle> kernel);
  // Empties the singleton slot (filed on the process's shutdown-cleaner list
  // by the service); the manager ends with its last holder.
  static void release_instance();

  void set_config(const zmapi::LedConfig& conf);
  void clear_config();
  // Whether a configuration is applied: set by set_config, cleared by
  // clear_config.
  bool has_active_config() const;
  void set_pd_led(const PdLedInfo& info, zmapi::LedPattern pattern);
  void refresh_pd_led(const PdLedInfo& info);
  void locate_pd(const PdLedInfo& info);
  void remove_pd(const PdLedInfo& info);
  void query_led_reg(PciAddress slot, int32_t slot_id);
  int get_slot_id(PciAddress slot, int32_t* slot_id);
  void set_all_leds(zmapi::LedPattern pattern);
  // Reads the LED configuration files of this system (vendor default file,
  // then product file). 0, -5 (the product file does not parse) or the
  // product lookup's result.
  int read_led_config(zmapi::LedConfig* conf);

  // A configuration edit through the management API may carry as enable
  // command only the empty text, "null" or the command that the LED files
  // (or the configuration applied at start) gave; false with the message
  // to answer otherwise.
  bool check_config_edit(const zmapi::LedConfig& conf, std::string* message);

  // The pattern a drive state shows.
  static zmapi::LedPattern pattern_for_state(zmapi::PhysicalDriveState state);

  explicit ZemraLedManager(std::shared_ptr<ZemraHandle> kernel);
  ~ZemraLedManager();
  ZemraLedManager(const ZemraLedManager&) = delete;
  ZemraLedManager& operator=(const ZemraLedManager&) = delete;

  // Test seam: what the lighter sleeps with between ticks (os_msleep by
  // default). Set before the first configuration with special patterns.
  void set_lighter_sleep(std::function<void(int)> sleep);

 private:
  friend struct LedManagerTestAccess;

  // Pattern sets (led_manager.cc).
  void set_led_by_slot(PciAddress slot, zmapi::LedPattern pattern);
  void set_led_by_path(const std::string& path, zmapi::LedPattern pattern);
  void set_led_by_dev(PciAddress ctrl, zmapi::LedPattern pattern);
  std::string vendor_locked();

  // Registers, patterns and lighter (led_registers.cc). The first three run
  // with led_mutex held.
  void set_led_state_by_bdf(PciAddress slot, zmapi::LedPattern pattern);
  void apply_led_state(uint64_t filter);
  bool probe_led_support(PciAddress slot);
  void write_led_pair(PciAddress slot, const LedSlot& e, uint32_t pwr, uint32_t attn);
  void write_npem_state(PciAddress slot, const LedSlot& e, zmapi::LedPattern pattern);
  void write_pci_config(PciAddress slot, uint32_t offset, uint32_t mask, uint32_t value,
                        uint32_t width);
  void set_special_pattern(PciAddress slot, zmapi::LedPattern pattern, const LedSlot& e);
  void unset_special_pattern(PciAddress slot);
  void log_special_ticks();
  void start_lighter();
  void lighter_thread();
  void lighter_pass(uint32_t phase);

  std::shared_ptr<ZemraHandle> kernel_handle;
  std::thread lighter;
  std::atomic<bool> lighter_running{false};
  LedConfigRecord led_config;
  std::mutex led_mutex;
  std::map<PciAddress, zmapi::LedPattern> slot_patterns;
  std::map<PciAddress, zmapi::LedPattern> dell_patterns;
  std::mutex lighter_mutex;
  std::map<PciAddress, zmapi::LedPattern> special_running;
  std::map<PciAddress, LedSlot> special_slots;
  std::map<int32_t, LedStatePair> builtin_pattern;
  std::map<int32_t, std::map<int32_t, uint32_t>> builtin_state_bits;  // LedType -> LedState -> bits
  std::map<int32_t, uint8_t> npem_bits;

  std::atomic<bool> active_{false};
  std::string trusted_enabled_cmd_;  // guarded by led_mutex
  std::function<void(int)> lighter_sleep_;
};

}  // namespace zemra
