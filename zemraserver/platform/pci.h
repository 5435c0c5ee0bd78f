// PCI functions: their packed address and text form, and configuration-space
// access through the kernel driver's two private requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zemra {

class ZemraHandle;

// function in bits 0-7, device 8-15, bus 16-23, domain 24-40 (17 bits).
using PciAddress = uint64_t;

inline constexpr uint32_t kPciDomainMask = 0x1FFFF;
// IOCTL_PCI_CONFIG_READ and IOCTL_PCI_CONFIG_WRITE are in ioctl.h.

inline constexpr PciAddress make_pci_address(uint32_t domain, uint32_t bus, uint32_t device,
                                             uint32_t function) {
  return (uint64_t{domain & kPciDomainMask} << 24) | (uint64_t{bus & 0xFF} << 16) |
         (uint64_t{device & 0xFF} << 8) | uint64_t{function & 0xFF};
}
inline constexpr uint32_t pci_domain(PciAddress a) { return (a >> 24) & kPciDomainMask; }
inline constexpr uint32_t pci_bus(PciAddress a) { return (a >> 16) & 0xFF; }
inline constexpr uint32_t pci_device(PciAddress a) { return (a >> 8) & 0xFF; }
inline constexpr uint32_t pci_function(PciAddress a) { return a & 0xFF; }

// "%.4x:%.2x:%.2x.%.1x" of domain, bus, device, function.
std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
std::string format_bdf(PciAddress address);

// Reads Windows' location text ("PCI bus 59, device 0, function 0", optionally
// with a leading domain number). A text that does not match gives address 0.
void parse_pci_location(std::u16string_view location, PciAddress& out);
void parse_pci_location(std::string_view location, PciAddress& out);

// The 24-byte input of both configuration requests.
struct PciConfigRequest {
  uint64_t address;
  uint32_t offset;
  uint32_t value;
  uint32_t width;
  uint32_t reserved;
};
static_assert(sizeof(PciConfigRequest) == 24);

// Configuration-space reads as the capability walks see them: a read that
// fails answers all ones.
class PciConfigReader {
 public:
  virtual ~PciConfigReader() = default;
  virtual uint8_t read8(uint32_t offset) = 0;
  virtual uint16_t read16(uint32_t offset) = 0;
  virtual uint32_t read32(uint32_t offset) = 0;
};

// Offset of capability `id` in the standard list; -1 when absent, when the
// list loops or when it cannot be read.
int pci_find_capability(PciConfigReader& cfg, uint8_t id);
// Offset (0x100 or above) of extended capability `id`; -1 when absent. Only a
// function with the PCI Express capability is looked at beyond offset 0xFF.
int pci_find_ext_capability(PciConfigReader& cfg, uint16_t id);

// One PCI function reached through the kernel driver's main interface.
class PciDevice : public PciConfigReader {
 public:
  PciDevice(PciAddress address, std::shared_ptr<ZemraHandle> handle)
      : address_(address), handle_(std::move(handle)) {}

  PciAddress address() const { return address_; }

  // 0xFF / 0xFFFF / 0xFFFFFFFF on any failure.
  uint8_t read8(uint32_t offset) override;
  uint16_t read16(uint32_t offset) override;
  uint32_t read32(uint32_t offset) override;
  // 0; -5 the request failed; -2 no handle.
  int write8(uint32_t offset, uint8_t value);
  int write16(uint32_t offset, uint16_t value);
  int write32(uint32_t offset, uint32_t value);

  int find_capability(uint8_t id) { return pci_find_capability(*this, id); }
  int find_ext_capability(uint16_t id) { return pci_find_ext_capability(*this, id); }

 private:
  uint32_t config_read(uint32_t offset, uint32_t width, uint32_t failure);
  int config_write(uint32_t offset, uint32_t value, uint32_t width);

  PciAddress address_;
  std::shared_ptr<ZemraHandle> handle_;
};

}  // namespace zemra
