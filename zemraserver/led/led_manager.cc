// Placeholder LED manager: accepts every call and lights nothing yet.
#include "zemraserver/led/led_manager.h"

#include <mutex>

namespace zemra {

std::shared_ptr<ZemraLedManager> ZemraLedManager::instance(std::shared_ptr<ZemraHandle> kernel) {
  static std::mutex m;
  static std::shared_ptr<ZemraLedManager> one;
  std::lock_guard<std::mutex> lock(m);
  if (!one) one = std::make_shared<ZemraLedManager>(std::move(kernel));
  return one;
}

ZemraLedManager::ZemraLedManager(std::shared_ptr<ZemraHandle> kernel) : kernel_(std::move(kernel)) {}
ZemraLedManager::~ZemraLedManager() = default;

void ZemraLedManager::set_config(const zmapi::LedConfig&) { active_ = true; }
void ZemraLedManager::clear_config() {}
bool ZemraLedManager::has_active_config() const { return active_; }
void ZemraLedManager::set_pd_led(const PdLedInfo&, zmapi::LedPattern) {}
void ZemraLedManager::refresh_pd_led(const PdLedInfo&) {}
void ZemraLedManager::locate_pd(const PdLedInfo& info) { set_pd_led(info, zmapi::LP_LOCATE); }
void ZemraLedManager::remove_pd(const PdLedInfo&) {}
void ZemraLedManager::query_led_reg(PciAddress, int32_t) {}
int ZemraLedManager::get_slot_id(PciAddress, int32_t* slot_id) {
  if (slot_id) *slot_id = -1;
  return -2;
}
void ZemraLedManager::set_all_leds(zmapi::LedPattern) {}
int ZemraLedManager::read_led_config(zmapi::LedConfig*) { return -2; }

}  // namespace zemra
