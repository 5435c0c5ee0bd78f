// Enclosure LED management: the process's one LED manager. Drive objects hand
// it a snapshot of their LED information; it shows the pattern for that drive
// on the drive's slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class ZemraLedManager {
 public:
  // The process's manager, created on the first call with that kernel
  // handle; later calls ignore the handle.
  static std::shared_ptr<ZemraLedManager> instance(std::shared_ptr<ZemraHandle> kernel);

  void set_config(const zmapi::LedConfig& conf);
  void clear_config();
  bool has_active_config() const;
  void set_pd_led(const PdLedInfo& info, zmapi::LedPattern pattern);
  void refresh_pd_led(const PdLedInfo& info);
  void locate_pd(const PdLedInfo& info);
  void remove_pd(const PdLedInfo& info);
  void query_led_reg(PciAddress slot, int32_t slot_id);
  int get_slot_id(PciAddress slot, int32_t* slot_id);
  void set_all_leds(zmapi::LedPattern pattern);
  int read_led_config(zmapi::LedConfig* conf);

  explicit ZemraLedManager(std::shared_ptr<ZemraHandle> kernel);
  ~ZemraLedManager();

 private:
  std::shared_ptr<ZemraHandle> kernel_;
  bool active_ = false;
};

}  // namespace zemra
