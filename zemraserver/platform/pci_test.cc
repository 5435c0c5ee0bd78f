/*
 * Tests the PCI helpers at two levels. The capability walks and the address parsing and formatting
 * run against ConfigBuffer, an in-memory configuration space that can fail chosen offsets and
 * records every read. PciDevice runs through the kernel driver of a simulated host built with
 * hostsim, whose fault injection and request journal show failed requests and the offsets actually
 * read. The table tests build a fresh buffer for every case, so one layout never leaks into the
 * next.
 */
#include "zemraserver/platform/pci.h"

#include <array>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/handle.h"

namespace zemra {
namespace {

// A configuration space in memory; offsets in `unreadable` fail (all ones),
// and every offset read is remembered.
class ConfigBuffer : public PciConfigReader {
 public:
  // The std::array member is not zero-initialised by default, so it is filled here; untouched
  // headers then read as 0, which ends an extended list.
  ConfigBuffer() { bytes.fill(0); }
  uint8_t read8(uint32_t off) override { return static_cast<uint8_t>(get(off, 1)); }
  uint16_t read16(uint32_t off) override { return static_cast<uint16_t>(get(off, 2)); }
  uint32_t read32(uint32_t off) override { return get(off, 4); }

  void put8(uint32_t off, uint8_t v) { bytes[off] = v; }
  // Stores little-endian, low byte first, so that get() reassembles the same value.
  void put16(uint32_t off, uint16_t v) { put8(off, v & 0xFF), put8(off + 1, v >> 8); }
  void put32(uint32_t off, uint32_t v) { put16(off, v & 0xFFFF), put16(off + 2, v >> 16); }
  // Standard capability at `off` with `id` pointing to `next`.
  void cap(uint32_t off, uint8_t id, uint8_t next) { put8(off, id), put8(off + 1, next); }
  // Extended capability header.
  void ext(uint32_t off, uint16_t id, uint32_t next) { put32(off, id | (1u << 16) | (next << 20)); }

  std::array<uint8_t, 4096> bytes;
  std::set<uint32_t> unreadable;
  std::vector<uint32_t> reads;

 private:
  // Every requested offset is recorded, including ones that fail. Only the exact start offset is
  // checked against `unreadable`, and a read that runs past byte 4095 fails too.
  uint32_t get(uint32_t off, uint32_t width) {
    reads.push_back(off);
    uint32_t fail = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
    if (unreadable.count(off) || off + width > bytes.size()) return fail;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint32_t(bytes[off + i]) << (8 * i);
    return v;
  }
};

TEST(PciCapabilityWalk, Table) {
  struct Case {
    const char* name;
    void (*layout)(ConfigBuffer&);
    uint8_t wanted;
    int expected;
  };
  const Case cases[] = {
      {"status bit clear", [](ConfigBuffer& c) { c.put8(0x34, 0x40), c.cap(0x40, 0x05, 0); }, 0x05,
       -1},
      {"status unreadable still walks",
       [](ConfigBuffer& c) {
         // read16(0x06) answers 0xFFFF, which the walk does not count as a cleared status bit.
         c.unreadable.insert(0x06);
         c.put8(0x34, 0x40), c.cap(0x40, 0x05, 0);
       },
       0x05, 0x40},
      {"pointer 0x02", [](ConfigBuffer& c) { c.put16(6, 0x10), c.put8(0x34, 0x02); }, 0x02, -1},
      {"pointer 0x43 used as 0x40",
       [](ConfigBuffer& c) { c.put16(6, 0x10), c.put8(0x34, 0x43), c.cap(0x40, 0x01, 0); }, 0x01,
       0x40},
      {"next pointer masked",
       [](ConfigBuffer& c) {
         c.put16(6, 0x10), c.put8(0x34, 0x40);
         // Next pointer 0x53 is masked to 0x50, which is where the PCI Express capability sits.
         c.cap(0x40, 0x01, 0x53), c.cap(0x50, 0x10, 0);
       },
       0x10, 0x50},
      {"loop back to an earlier capability",
       [](ConfigBuffer& c) {
         c.put16(6, 0x10), c.put8(0x34, 0x40);
         c.cap(0x40, 0x01, 0x50), c.cap(0x50, 0x05, 0x40);
       },
       0x10, -1},
      {"capability pointing at itself",
       [](ConfigBuffer& c) { c.put16(6, 0x10), c.put8(0x34, 0x40), c.cap(0x40, 0x01, 0x40); },
       0x10, -1},
      {"id 0xFF ends the walk",
       [](ConfigBuffer& c) {
         c.put16(6, 0x10), c.put8(0x34, 0x40);
         c.cap(0x40, 0xFF, 0x50), c.cap(0x50, 0x10, 0);
       },
       0x10, -1},
      {"unreadable capability", [](ConfigBuffer& c) {
         // read8(0x40) answers 0xFF, which the walk reads as the end of the list.
         c.put16(6, 0x10), c.put8(0x34, 0x40), c.unreadable.insert(0x40);
       },
       0x10, -1},
      {"found third in chain",
       [](ConfigBuffer& c) {
         c.put16(6, 0x10), c.put8(0x34, 0xDC);
         // Walks 0xDC, then 0x60, then 0xFC, so the last dword-aligned offset of the standard
         // space is still reachable.
         c.cap(0xDC, 0x01, 0x60), c.cap(0x60, 0x05, 0xFC), c.cap(0xFC, 0x11, 0);
       },
       0x11, 0xFC},
      {"absent", [](ConfigBuffer& c) {
         c.put16(6, 0x10), c.put8(0x34, 0x40), c.cap(0x40, 0x01, 0x50), c.cap(0x50, 0x05, 0);
       },
       0x10, -1},
  };
  for (const auto& tc : cases) {
    ConfigBuffer cfg;
    tc.layout(cfg);
    EXPECT_EQ(pci_find_capability(cfg, tc.wanted), tc.expected) << tc.name;
  }
}

// A PCI Express function with extended capabilities at 0x100 onwards.
ConfigBuffer express_function() {
  ConfigBuffer c;
  c.put16(6, 0x10);
  c.put8(0x34, 0x40);
  c.cap(0x40, 0x01, 0x70);
  c.cap(0x70, 0x10, 0);
  return c;
}

TEST(PciExtCapabilityWalk, Table) {
  struct Case {
    const char* name;
    void (*layout)(ConfigBuffer&);
    uint16_t wanted;
    int expected;
  };
  const Case cases[] = {
      {"first", [](ConfigBuffer& c) { c.ext(0x100, 0x0001, 0x150); }, 0x0001, 0x100},
      {"chained", [](ConfigBuffer& c) { c.ext(0x100, 0x0001, 0x150), c.ext(0x150, 0x0019, 0); },
       0x0019, 0x150},
      {"header 0 at 0x100", [](ConfigBuffer&) {}, 0x0001, -1},
      {"header all ones", [](ConfigBuffer& c) { c.put32(0x100, 0xFFFFFFFF); }, 0x0001, -1},
      {"unreadable header", [](ConfigBuffer& c) { c.unreadable.insert(0x100); }, 0x0001, -1},
      {"loop", [](ConfigBuffer& c) { c.ext(0x100, 0x0001, 0x150), c.ext(0x150, 0x0002, 0x100); },
       0x0019, -1},
      {"pointer below 0x100",
       [](ConfigBuffer& c) {
         // The header's next pointer leads to 0x40, where id 0x0019 was planted; the walk must
         // refuse it, not return 0x40.
         c.ext(0x100, 0x0001, 0x040);
         c.put32(0x40, 0x0019);
       },
       0x0019, -1},
      {"end of list", [](ConfigBuffer& c) { c.ext(0x100, 0x0001, 0); }, 0x0019, -1},
  };
  for (const auto& tc : cases) {
    ConfigBuffer cfg = express_function();
    tc.layout(cfg);
    EXPECT_EQ(pci_find_ext_capability(cfg, tc.wanted), tc.expected) << tc.name;
  }
}

// Has a capability list without id 0x10, and a valid extended header at 0x100 that must stay
// unread.
TEST(PciExtCapabilityWalk, WithoutPciExpressNeverReadsExtendedSpace) {
  ConfigBuffer cfg;
  cfg.put16(6, 0x10);
  cfg.put8(0x34, 0x40);
  cfg.cap(0x40, 0x01, 0);
  cfg.ext(0x100, 0x0001, 0);
  EXPECT_EQ(pci_find_ext_capability(cfg, 0x0001), -1);
  // Every recorded offset, including the status, pointer and capability reads, must stay below
  // 0x100.
  for (uint32_t off : cfg.reads) EXPECT_LT(off, 0x100u);
}

TEST(PciLocation, ParseTable) {
  struct Case {
    std::u16string text;
    const char* bdf;
  };
  const Case cases[] = {
      {u"PCI bus 59, device 0, function 0", "0000:3b:00.0"},
      {u"PCI bus 0, device 31, function 3", "0000:00:1f.3"},
      {u"PCI domain 1 bus 2, device 3, function 4", "0001:02:03.4"},
      {u"PCI 1,2,3,4", "0001:02:03.4"},
      {u"PCI65536 bus 1, device 2, function 3", "10000:01:02.3"},
      {u"PCI 196609 bus 1, device 2, function 3", "10001:01:02.3"},  // domain masked to 17 bits
      {u"PCI bus 300, device 257, function 9", "0000:2c:01.9"},   // fields masked
      {u"PCI bus 99999999999999999999999999, device 1, function 1", "0000:ff:01.1"},
      {u"pci bus 59, device 0, function 0", "0000:00:00.0"},      // case-sensitive
      {u"Bus 59, device 0, function 0", "0000:00:00.0"},          // no "PCI"
      {u"PCI bus 59, device 0, function 0.", "0000:00:00.0"},     // must end in digits
      {u"PCI bus 59, device 0", "0000:00:00.0"},                  // two numbers
      {u"PCI59,0,0", "0000:00:00.0"},                             // three numbers need a gap
      {u"PCI 1,2,3,4,5", "0000:00:00.0"},                         // five numbers
      {u"PCI", "0000:00:00.0"},
      {u"", "0000:00:00.0"},
      {u"PCI bus \u0663, device 1, function 2, x 4", "0000:01:02.4"},  // non-ASCII digit is no digit
  };
  for (const auto& tc : cases) {
    // Starts non-zero so that the rejected texts prove the parser resets the output to 0.
    PciAddress a = 0xDEAD;
    parse_pci_location(tc.text, a);
    // The message narrows each UTF-16 unit to char, which is enough for the mostly ASCII texts.
    EXPECT_EQ(format_bdf(a), tc.bdf) << std::string(tc.text.begin(), tc.text.end());
  }
  // Checks the narrow overload against the same text as the first wide case.
  PciAddress a = 0;
  parse_pci_location(std::string_view("PCI bus 59, device 0, function 0"), a);
  EXPECT_EQ(a, make_pci_address(0, 59, 0, 0));
  // No bit above the 17-bit domain (bit 40) is set.
  EXPECT_EQ(a >> 41, 0u);
}

TEST(PciLocation, FormatTable) {
  struct Case {
    uint32_t domain, bus, device, function;
    const char* text;
  };
  const Case cases[] = {
      {0, 0x3b, 0, 0, "0000:3b:00.0"},
      {0x10000, 1, 2, 3, "10000:01:02.3"},
      {0x1234, 0xff, 0x1f, 7, "1234:ff:1f.7"},
      {0, 0, 0, 0xa, "0000:00:00.a"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(format_bdf(tc.domain, tc.bus, tc.device, tc.function), tc.text);
    EXPECT_EQ(format_bdf(make_pci_address(tc.domain, tc.bus, tc.device, tc.function)), tc.text);
  }
  // All-ones fields must come back unchanged and must not spill into each other.
  PciAddress a = make_pci_address(0x1FFFF, 0xAB, 0xCD, 0xEF);
  EXPECT_EQ(pci_domain(a), 0x1FFFFu);
  EXPECT_EQ(pci_bus(a), 0xABu);
  EXPECT_EQ(pci_device(a), 0xCDu);
  EXPECT_EQ(pci_function(a), 0xEFu);
  EXPECT_EQ(a >> 41, 0u);
}

// Through the kernel driver of a simulated host.
class PciDeviceTest : public ::testing::Test {
 protected:
  // host_ is built from machine() first, so the driver interface is opened on the simulated host.
  // Because host_ is declared before handle_, the handle is released before the host goes away.
  PciDeviceTest() : host_(machine()) { handle_ = open_zemra_interface(); }

  static hostsim::json machine() {
    ConfigBuffer c = express_function();
    // Puts a recognisable 16-bit value at offset 0 for the first read through the driver to match.
    c.put16(0, 0x1E5A);
    // Chains extended capabilities at 0x100 and 0x148, after the PCI Express capability that
    // express_function sets up.
    c.ext(0x100, 0x0001, 0x148);
    c.ext(0x148, 0x0019, 0);
    hostsim::json m = hostsim::basic_machine();
    // Registers the function at the same address as addr_.
    hostsim::add_pci_function(m, "0000:3b:00.0",
                              std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    return m;
  }
  hostsim::ScopedHost host_;
  std::shared_ptr<ZemraHandle> handle_;
  PciAddress addr_ = make_pci_address(0, 0x3b, 0, 0);
};

TEST_F(PciDeviceTest, ReadsWritesAndWalksThroughTheDriver) {
  ASSERT_TRUE(handle_);
  PciDevice dev(addr_, handle_);
  EXPECT_EQ(dev.read16(0), 0x1E5A);
  // Finds the PCI Express capability at 0x70 and the second extended capability at 0x148 through
  // driver requests.
  EXPECT_EQ(dev.find_capability(0x10), 0x70);
  EXPECT_EQ(dev.find_ext_capability(0x0019), 0x148);
  EXPECT_EQ(dev.write16(0x50, 0xBEEF), 0);
  // A 16-bit write followed by an 8-bit read returns only the low byte, and the 32-bit read shows
  // the upper bytes still zero.
  EXPECT_EQ(dev.read8(0x50), 0xEF);
  EXPECT_EQ(dev.read32(0x50), 0x0000BEEFu);
  // A function the machine does not have answers all ones.
  PciDevice absent(make_pci_address(0, 0x99, 0, 0), handle_);
  EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);
  // Its status answers 0xFFFF and its pointer 0xFF, so the walk reads id 0xFF at 0xFC and stops.
  EXPECT_EQ(absent.find_capability(0x10), -1);
}

TEST_F(PciDeviceTest, FailedRequestsAnswerAllOnesAndMinusFive) {
  PciDevice dev(addr_, handle_);
  // Makes DeviceIoControl fail for two request targets, so both reads and writes fail from here
  // on.
  host_->faults().add({.op = "DeviceIoControl", .target = "0x8D103448", .count = -1});
  host_->faults().add({.op = "DeviceIoControl", .target = "0x8D10344C", .count = -1});
  testing::LogCapture logs;
  EXPECT_EQ(dev.read8(0), 0xFF);
  EXPECT_EQ(dev.read16(0), 0xFFFF);
  EXPECT_EQ(dev.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(dev.write8(0x50, 1), -5);
  // Only the write failure is logged, at debug level, with the address in bdf form and the error
  // reported by the request.
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Failed to write pci config of 0000:3b:00.0, error = 31"));
}

TEST_F(PciDeviceTest, NullHandleLogsAndFails) {
  class NoHandle : public ZemraHandle {
   public:
    // handle_ is non-null, so this exercises the path where the native handle itself is missing.
    HANDLE NativeHandle() const override { return nullptr; }
  };
  testing::LogCapture logs;
  PciDevice dev(addr_, std::make_shared<NoHandle>());
  EXPECT_EQ(dev.read16(6), 0xFFFF);
  EXPECT_EQ(dev.write32(0x50, 1), -2);
  // The extended walk fails in its first step: status 0xFFFF lets it go on, the pointer 0xFF leads
  // to 0xFC, and id 0xFF there ends it.
  EXPECT_EQ(dev.find_ext_capability(1), -1);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "__pci_config_read: Failed to get zemra handle"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "__pci_config_write: Failed to get zemra handle"));
}

TEST_F(PciDeviceTest, ExtendedWalkWithoutExpressNeverReadsPast0xFF) {
  hostsim::json m = hostsim::basic_machine();
  ConfigBuffer c;
  c.put16(6, 0x10), c.put8(0x34, 0x40), c.cap(0x40, 0x01, 0), c.ext(0x100, 0x0001, 0);
  hostsim::add_pci_function(m, "0000:3b:00.0", std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
  // A host of its own whose only function lacks the PCI Express capability, but still has an
  // extended header at 0x100.
  hostsim::ScopedHost host(m);
  PciDevice dev(addr_, open_zemra_interface());
  // Cleared after the interface is opened, so only requests made by the walk are counted.
  host->journal().clear();
  EXPECT_EQ(dev.find_ext_capability(0x0001), -1);
  int reads = 0;
  for (auto& e : host->journal().entries("DeviceIoControl")) {
    auto d = e.value("decoded", hostsim::json::object()).value("request", hostsim::json::object());
    if (d.value("op", std::string()) != "read") continue;
    ++reads;
    EXPECT_LT(d["offset"].get<uint32_t>(), 0x100u);
  }
  // At least one read must be seen, so the offset checks above are not passed by an empty journal.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace zemra
