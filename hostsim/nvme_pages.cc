// The NVMe data pages of a controller of the description: Identify
// Controller, Identify Namespace and the SMART / health log (storage.h).
#include <string>
#include <vector>

#include "hostsim/bytes.h"
#include "hostsim/storage.h"

namespace hostsim {

namespace {

void put_text(std::vector<uint8_t>& p, size_t off, size_t width, const std::string& s, char pad) {
  for (size_t i = 0; i < width; ++i) p[off + i] = i < s.size() ? uint8_t(s[i]) : uint8_t(pad);
}

}  // namespace

std::vector<uint8_t> identify_controller_page(const json& c) {
  std::vector<uint8_t> p(4096, 0);
  put16(p, 0, c.value("vid", uint16_t{0}));
  put16(p, 2, c.value("ssvid", uint16_t{0}));
  put_text(p, 4, 20, c.value("serial", std::string()), ' ');
  put_text(p, 24, 40, c.value("model", std::string()), ' ');
  put_text(p, 64, 8, c.value("firmware", std::string()), ' ');
  put32(p, 80, c.value("ver", 0u));
  put16(p, 256, c.value("oacs", uint16_t{0}));
  put32(p, 516, c.value("nn", 1u));
  put16(p, 520, c.value("oncs", uint16_t{0}));
  p[525] = c.value("vwc", uint8_t{0});
  put_text(p, 768, 256, c.value("subnqn", std::string()), '\0');
  return p;
}

std::vector<uint8_t> identify_namespace_page(const json& c, uint64_t disk_size) {
  std::vector<uint8_t> p(4096, 0);
  unsigned lbads = c.value("lbads", 9u);
  unsigned shift = lbads ? lbads : 9;
  uint64_t blocks = shift < 64 ? disk_size >> shift : 0;
  if (c.contains("nsze")) blocks = c["nsze"].get<uint64_t>();
  put64(p, 0, blocks);
  put64(p, 8, blocks);
  put64(p, 16, blocks);
  unsigned flbas = c.value("flbas", 0u) & 0x0F;
  p[25] = uint8_t(flbas);  // NLBAF, zero-based
  p[26] = uint8_t(flbas);
  p[33] = c.value("dlfeat", uint8_t{0});
  p[128 + 4 * flbas + 2] = uint8_t(lbads);
  return p;
}

std::vector<uint8_t> smart_log_page(const json& c) {
  std::vector<uint8_t> p(512, 0);
  json s = c.value("smart", json::object());
  p[0] = s.value("critical_warning", uint8_t{0});
  put16(p, 1, s.value("temperature", uint16_t{273 + 35}));
  p[3] = s.value("available_spare", uint8_t{100});
  p[4] = s.value("spare_thresh", uint8_t{10});
  p[5] = s.value("percent_used", uint8_t{1});
  put64(p, 128, s.value("power_on_hours", uint64_t{1000}));
  put64(p, 112, s.value("power_cycles", uint64_t{12}));
  return p;
}

}  // namespace hostsim
