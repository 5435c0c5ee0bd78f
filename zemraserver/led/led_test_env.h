// Test helpers of the LED manager: a simulated host with drive-slot
// functions, reading back what the slots show, and a gate that steps the
// lighter one tick at a time.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/enclosure.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/pci.h"

namespace zemra {

struct LedManagerTestAccess {
  static LedConfigRecord config(ZemraLedManager& m) {
    std::lock_guard<std::mutex> g(m.led_mutex);
    std::lock_guard<std::mutex> gl(m.lighter_mutex);
    return m.led_config;
  }
  static std::map<PciAddress, zmapi::LedPattern> slot_patterns(ZemraLedManager& m) {
    std::lock_guard<std::mutex> g(m.led_mutex);
    return m.slot_patterns;
  }
  static std::map<PciAddress, zmapi::LedPattern> special_running(ZemraLedManager& m) {
    std::lock_guard<std::mutex> g(m.lighter_mutex);
    return m.special_running;
  }
  static void write_pci_config(ZemraLedManager& m, PciAddress a, uint32_t o, uint32_t mask,
                               uint32_t v, uint32_t w) {
    m.write_pci_config(a, o, mask, v, w);
  }
  static void apply_led_state(ZemraLedManager& m, uint64_t filter) {
    std::lock_guard<std::mutex> g(m.led_mutex);
    m.apply_led_state(filter);
  }
  static bool lighter_started(ZemraLedManager& m) { return m.lighter.joinable(); }
  static std::thread::id lighter_id(ZemraLedManager& m) { return m.lighter.get_id(); }
};

namespace ledtest {

inline PciAddress slot_addr(uint32_t bus, uint32_t dev, uint32_t domain = 0) {
  return make_pci_address(domain, bus, dev, 0);
}

// Decodes a two-bit indicator field (01b on, 10b blink, 11b off; 00b reads
// as -1, reserved).
inline int indicator_state(uint32_t field) {
  switch (field & 3) {
    case 1: return zmapi::LS_ON;
    case 2: return zmapi::LS_BLINK;
    case 3: return zmapi::LS_OFF;
    default: return -1;
  }
}

// What a slot shows now, read through the kernel driver.
struct Shown {
  int pwr;
  int attn;
  bool operator==(const Shown&) const = default;
};

inline Shown shown(const std::shared_ptr<ZemraHandle>& h, PciAddress a) {
  PciDevice dev(a, h);
  uint16_t ctl = dev.read16(hostsim::kSlotControlOffset);
  return {indicator_state(ctl >> 8), indicator_state(ctl >> 6)};
}

inline uint16_t slot_control(const std::shared_ptr<ZemraHandle>& h, PciAddress a) {
  return PciDevice(a, h).read16(hostsim::kSlotControlOffset);
}

inline uint8_t npem_control(const std::shared_ptr<ZemraHandle>& h, PciAddress a) {
  return PciDevice(a, h).read8(hostsim::kSlotNpemControl);
}

// Every configuration write the host journalled for `bdf`, in order.
struct PciWrite {
  uint32_t offset;
  uint32_t value;
  uint32_t width;
};
inline std::vector<PciWrite> pci_writes(hostsim::Host& host, const std::string& bdf) {
  std::vector<PciWrite> out;
  for (auto& e : host.journal().entries("DeviceIoControl")) {
    auto d = e.value("decoded", hostsim::json::object()).value("request", hostsim::json::object());
    if (d.value("op", std::string()) != "write" || d.value("bdf", std::string()) != bdf) continue;
    out.push_back({d["offset"].get<uint32_t>(), d["value"].get<uint32_t>(),
                   d["width"].get<uint32_t>()});
  }
  return out;
}

// Sleep function for the lighter that waits for the test's step.
class TickGate {
 public:
  void sleep(int) {
    std::unique_lock<std::mutex> lk(mu_);
    ++slept_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return steps_ > 0 || open_; });
    if (steps_ > 0) --steps_;
  }
  // Waits until the lighter finished `passes` passes and sleeps.
  bool wait_passes(int passes) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return slept_ >= passes; });
  }
  void step() {
    std::lock_guard<std::mutex> g(mu_);
    ++steps_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::function<void(int)> fn() {
    return [this](int ms) { sleep(ms); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int slept_ = 0;
  int steps_ = 0;
  bool open_ = false;
};

// A temporary install folder: ProgramFiles points at it while alive.
class InstallDir {
 public:
  InstallDir() {
    char tmpl[] = "/tmp/zemra-led-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* old = std::getenv("ProgramFiles");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    setenv("ProgramFiles", dir_.c_str(), 1);
    std::filesystem::create_directories(root());
  }
  ~InstallDir() {
    if (had_old_) setenv("ProgramFiles", old_.c_str(), 1);
    else unsetenv("ProgramFiles");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;
  // The LED configuration root.
  std::string root() const { return dir_ + "/Vazerazuro/led_conf"; }
  // Writes a file below the root (folders made as needed); answers its path.
  std::string write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(root()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  void mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(root()) / rel);
  }

 private:
  std::string dir_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace ledtest
}  // namespace zemra
