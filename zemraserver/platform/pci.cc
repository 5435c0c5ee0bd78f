/*
 * Converts PCI function addresses between the packed form, Windows' location text and bdf text,
 * walks capability lists through any PciConfigReader, and turns PciDevice's configuration reads
 * and writes into driver requests. The walks call only read8/read16/read32, so they run the same
 * against a real device or an in-memory buffer. PciDevice's readers go through config_read, which
 * turns every failure into all ones, the value the walks treat as an unreadable or ended list.
 */
#include "zemraserver/platform/pci.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/ioctl.h"

namespace zemra {

// The domain gets at least four hex digits, so the 17-bit domain 0x10000 prints as five
// ("10000:01:02.3"); the function gets at least one digit.
std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:01x}", domain, bus, device, function);
}

std::string format_bdf(PciAddress a) {
  return format_bdf(pci_domain(a), pci_bus(a), pci_device(a), pci_function(a));
}

namespace {

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Decimal value of a digit run; saturates instead of overflowing.
uint64_t decimal(std::u16string_view digits) {
  uint64_t v = 0;
  for (char16_t c : digits) {
    uint64_t d = static_cast<uint64_t>(c - u'0');
    // Stops before v * 10 + d would pass UINT64_MAX. The masks later keep only the low bits of the
    // saturated value, so an endless bus number becomes 0xFF.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Matches "^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$" without a
// regular-expression engine: after "PCI" the text is alternating runs of
// digits and non-digits ending in digits; three digit runs (the first one
// after at least one non-digit) are bus, device and function, four runs put
// the domain first.
void parse_pci_location(std::u16string_view text, PciAddress& out) {
  // Cleared first so that every rejected text leaves address 0.
  out = 0;
  if (text.substr(0, 3) != u"PCI") return;
  std::u16string_view rest = text.substr(3);
  // The text must end in a digit, which is the pattern's trailing (\d+)$.
  if (rest.empty() || !is_digit(rest.back())) return;
  std::vector<std::u16string_view> runs;
  size_t i = 0;
  while (i < rest.size()) {
    if (!is_digit(rest[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < rest.size() && is_digit(rest[j])) ++j;
    runs.push_back(rest.substr(i, j - i));
    // A fifth number can never match, so the scan stops as soon as one appears.
    if (runs.size() > 4) return;
    i = j;
  }
  uint64_t domain = 0, bus, device, function;
  if (runs.size() == 4) {
    domain = decimal(runs[0]);
    bus = decimal(runs[1]);
    device = decimal(runs[2]);
    function = decimal(runs[3]);
  } else if (runs.size() == 3 && !is_digit(rest.front())) {
    bus = decimal(runs[0]);
    device = decimal(runs[1]);
    function = decimal(runs[2]);
  } else {
    return;
  }
  // Fields that are too wide are truncated, not rejected: bus 300 becomes 0x2c and domain 196609
  // becomes 0x10001.
  out = make_pci_address(static_cast<uint32_t>(domain & kPciDomainMask),
                         static_cast<uint32_t>(bus & 0xFF), static_cast<uint32_t>(device & 0xFF),
                         static_cast<uint32_t>(function & 0xFF));
}

// Builds a UTF-16 copy one byte per unit and hands it to the wide parser, so both overloads accept
// exactly the same texts.
void parse_pci_location(std::string_view text, PciAddress& out) {
  std::u16string wide;
  wide.reserve(text.size());
  // Only ASCII matters to the pattern; other bytes count as non-digits.
  for (unsigned char c : text) wide.push_back(c < 0x80 ? char16_t(c) : u'?');
  parse_pci_location(std::u16string_view(wide), out);
}

namespace {

constexpr uint8_t kCapPciExpress = 0x10;

// Steps 1-3 of the standard walk; `cfg` answers all ones for failed reads.
int walk_standard_list(PciConfigReader& cfg, uint8_t id) {
  uint16_t status = cfg.read16(0x06);
  // Bit 4 of the status register at 0x06 marks a capability list. A status of all ones, which is
  // what a failed read gives, does not stop the walk.
  if (status != 0xFFFF && !(status & 0x10)) return -1;
  uint32_t next = cfg.read8(0x34);
  // The pointer at 0x34 is masked to a dword offset below, so any value from 0 to 3 means there is
  // no list.
  if (next <= 3) return -1;
  std::array<bool, 256> seen{};
  do {
    uint32_t p = next & 0xFC;
    uint8_t here = cfg.read8(p);
    next = cfg.read8(p + 1);
    // A repeated offset means the list loops. An id of 0xFF is what a failed read returns, and it
    // also ends the walk.
    if (seen[p] || here == 0xFF) return -1;
    seen[p] = true;
    if (here == id) return static_cast<int>(p);
  } while (next > 3);
  return -1;
}

}  // namespace

int pci_find_capability(PciConfigReader& cfg, uint8_t id) { return walk_standard_list(cfg, id); }

int pci_find_ext_capability(PciConfigReader& cfg, uint16_t id) {
  // Offsets above 0xFF are read only after the PCI Express capability (id 0x10) is found, so a
  // conventional function never gets a read there.
  if (walk_standard_list(cfg, kCapPciExpress) < 0) return -1;
  std::vector<bool> seen(4096, false);
  uint32_t p = 0x100;
  while (true) {
    // The header holds the id in bits 0-15, the version in 16-19 and the next offset in 20-31;
    // both 0 and all ones end the search.
    uint32_t header = cfg.read32(p);
    if (header == 0 || header == 0xFFFFFFFF) return -1;
    if (seen[p]) return -1;
    seen[p] = true;
    if ((header & 0xFFFF) == id) return static_cast<int>(p);
    // A header written with id 1, version 1 and next 0x150 gives 0x150 here; the mask also clears
    // the two low bits.
    p = (header >> 20) & 0xFFC;
    if (p == 0) return -1;
    // Extended capabilities live at 0x100 and above; a pointer below that
    // is a broken list, not a way back into the standard header.
    if (p < 0x100) return -1;
  }
}

uint32_t PciDevice::config_read(uint32_t offset, uint32_t width, uint32_t failure) {
  // A missing ZemraHandle and a handle with no native handle are treated the same way.
  HANDLE h = handle_ ? handle_->NativeHandle() : nullptr;
  if (!h) {
    log()->warn("{}: Failed to get zemra handle", "__pci_config_read");
    return failure;
  }
  PciConfigRequest req{address_, offset, 0, width, 0};
  uint32_t value = 0;
  uint32_t returned = 0;
  uint32_t error = 0;
  // Failed reads are not logged, so the caller sees only the failure value.
  if (!zemra_ioctl(h, IOCTL_PCI_CONFIG_READ, &req, sizeof(req), &value, sizeof(value), &returned,
                   &error))
    return failure;
  // Keeps only the low `width` bytes of the 32-bit output.
  if (width == 1) return value & 0xFF;
  if (width == 2) return value & 0xFFFF;
  return value;
}

int PciDevice::config_write(uint32_t offset, uint32_t value, uint32_t width) {
  HANDLE h = handle_ ? handle_->NativeHandle() : nullptr;
  if (!h) {
    log()->warn("{}: Failed to get zemra handle", "__pci_config_write");
    return -2;
  }
  PciConfigRequest req{address_, offset, value, width, 0};
  uint32_t returned = 0;
  uint32_t error = 0;
  if (!zemra_ioctl(h, IOCTL_PCI_CONFIG_WRITE, &req, sizeof(req), nullptr, 0, &returned, &error)) {
    log()->debug("Failed to write pci config of {}, error = {}", format_bdf(address_), error);
    return -5;
  }
  return 0;
}

// Each width passes its own all-ones failure value, which the capability walks rely on.
uint8_t PciDevice::read8(uint32_t offset) {
  return static_cast<uint8_t>(config_read(offset, 1, 0xFF));
}
uint16_t PciDevice::read16(uint32_t offset) {
  return static_cast<uint16_t>(config_read(offset, 2, 0xFFFF));
}
uint32_t PciDevice::read32(uint32_t offset) { return config_read(offset, 4, 0xFFFFFFFF); }
int PciDevice::write8(uint32_t offset, uint8_t value) { return config_write(offset, value, 1); }
int PciDevice::write16(uint32_t offset, uint16_t value) { return config_write(offset, value, 2); }
int PciDevice::write32(uint32_t offset, uint32_t value) { return config_write(offset, value, 4); }

}  // namespace zemra
