// PCI configuration space of the simulated host: machine.json "pci" gives
// each function's image ("hex", up to 4096 bytes) and optional byte patches
// ("set": {"0x34": "40"}); writes are kept in state/pci.json. The kernel
// driver answers its two configuration requests from here; a function that
// is not described reads as all ones.
#include <cstdio>
#include <cstring>

#include "hostsim/driver.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"

namespace hostsim {

namespace {

constexpr uint32_t kPciConfigRead = 0x8D103448;
constexpr uint32_t kPciConfigWrite = 0x8D10344C;

std::string bdf_text(uint64_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", unsigned((a >> 24) & 0x1FFFF),
                unsigned((a >> 16) & 0xFF), unsigned((a >> 8) & 0xFF), unsigned(a & 0xFF));
  return buf;
}

void apply_hex(std::vector<uint8_t>& space, size_t at, const std::string& h) {
  for (size_t i = 0; i + 1 < h.size() && at + i / 2 < space.size(); i += 2)
    space[at + i / 2] = static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16));
}

// The function's current space; false when the machine does not have it.
bool load_space(Host& host, const std::string& bdf, std::vector<uint8_t>& space) {
  auto m_view = host.view();
  const json& m = *m_view;
  bool found = false;
  space.assign(4096, 0);
  for (const auto& f : section(m, "pci")) {
    if (f.value("bdf", std::string()) != bdf) continue;
    found = true;
    apply_hex(space, 0, f.value("hex", std::string()));
    json patches = f.value("set", json::object());
    for (auto it = patches.begin(); it != patches.end(); ++it)
      apply_hex(space, std::stoul(it.key(), nullptr, 0), it.value().get<std::string>());
  }
  if (!found) return false;
  json s = host.load_state("pci");
  if (s.is_object() && s.contains(bdf))
    for (auto it = s[bdf].begin(); it != s[bdf].end(); ++it)
      space[std::stoul(it.key())] = it.value().get<uint8_t>();
  return true;
}

bool decode(DriverRequest& r, uint64_t& addr, uint32_t& off, uint32_t& value, uint32_t& width) {
  if (r.in_size < 24) return false;
  const auto* p = static_cast<const uint8_t*>(r.in);
  std::memcpy(&addr, p, 8);
  std::memcpy(&off, p + 8, 4);
  std::memcpy(&value, p + 12, 4);
  std::memcpy(&width, p + 16, 4);
  return (width == 1 || width == 2 || width == 4) && off < 4096 && off + width <= 4096;
}

uint32_t config_read(DriverRequest& r) {
  uint64_t addr;
  uint32_t off, value, width;
  if (!decode(r, addr, off, value, width) || r.out_size < 4) return win::ERROR_INVALID_PARAMETER;
  std::string bdf = bdf_text(addr);
  std::vector<uint8_t> space;
  uint32_t v = 0;
  if (load_space(r.host, bdf, space)) {
    for (uint32_t i = 0; i < width; ++i) v |= uint32_t(space[off + i]) << (8 * i);
  } else {
    v = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  }
  std::memcpy(r.out, &v, 4);
  *r.returned = 4;
  r.detail = {{"op", "read"}, {"bdf", bdf}, {"offset", off}, {"width", width}, {"value", v}};
  return 0;
}

uint32_t config_write(DriverRequest& r) {
  uint64_t addr;
  uint32_t off, value, width;
  if (!decode(r, addr, off, value, width)) return win::ERROR_INVALID_PARAMETER;
  std::string bdf = bdf_text(addr);
  r.detail = {{"op", "write"}, {"bdf", bdf}, {"offset", off}, {"width", width}, {"value", value}};
  std::vector<uint8_t> space;
  if (!load_space(r.host, bdf, space)) return 0;  // nobody answers; the write is lost
  r.host.update_state("pci", [&](json& s) {
    if (!s.is_object()) s = json::object();
    for (uint32_t i = 0; i < width; ++i)
      s[bdf][std::to_string(off + i)] = (value >> (8 * i)) & 0xFF;
  });
  return 0;
}

}  // namespace

void register_pci() {
  add_driver_ioctl(kPciConfigRead, config_read);
  add_driver_ioctl(kPciConfigWrite, config_write);
}

}  // namespace hostsim
