/*
 * Tests NVMe identity parsing, lookups and inventory on a simulated host. The table tests feed raw
 * Identify pages built by hostsim to the parsers for the NQN, the namespace size and the
 * capability flags. The NvmeHost fixture installs two controllers and checks per-path queries, NQN
 * lookups with their remembered paths, the NUMA node cache, SMART, write cache and deallocate. The
 * inventory tests run get_nvme_subsys_list. HeldInventory compares passes on held handles with
 * passes on fresh ones while drives are pulled, inserted and made to fail, counting opens in the
 * host's journal.
 */
#include "zemraserver/platform/nvme.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/disk.h"

namespace zemra {
namespace {

using hostsim::json;

json ctrl_fields(json fields) {
  // Defaults for the Identify Controller fields. A case's fields overwrite them one by one, and a
  // value that is not an object, such as null, leaves them all as they are.
  json c = {{"vid", 0x144D}, {"ssvid", 0x1B4B}, {"serial", "S123"}, {"model", "Model X"},
            {"firmware", "FW1"}, {"ver", 0x10400}, {"subnqn", "nqn.2014-08.org.example:a"}};
  if (fields.is_object()) c.update(fields);
  return c;
}

std::vector<uint8_t> ctrl_page(json fields) {
  return hostsim::identify_controller_page(ctrl_fields(std::move(fields)));
}

TEST(NvmeIdentity, NqnWithFallback) {
  // The fallback NQN, worked: the fixed prefix, then vid 0x144D and ssvid 0x1B4B as four lowercase
  // hex digits each, then the 20-byte serial with its padding ("S123" plus 16 blanks), then the
  // model, ending with no blanks.
  const std::string formed = std::string("nqn.2014.08.org.nvmexpress:144d1b4b") + "S123" +
                             std::string(16, ' ') + "Model X";
  struct Case {
    const char* name;
    json fields;
    std::string nqn;
  };
  // An empty or all-blank subsystem NQN, or a version of 0 even with an NQN set, makes the parser
  // form the NQN from the other fields. Trailing blanks of a real NQN are trimmed.
  const Case cases[] = {
      {"subsystem NQN", {}, "nqn.2014-08.org.example:a"},
      {"trailing blanks trimmed", {{"subnqn", "nqn.2014-08.org.example:a   "}},
       "nqn.2014-08.org.example:a"},
      {"empty NQN", {{"subnqn", ""}}, formed},
      {"blank NQN", {{"subnqn", "    "}}, formed},
      {"version 0", {{"ver", 0}}, formed},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(nvme_nqn_from_identify(ctrl_page(tc.fields).data()), tc.nqn) << tc.name;
    // The kernel driver of the host knows the controller by the same NQN.
    EXPECT_EQ(hostsim::controller_nqn(ctrl_fields(tc.fields)), tc.nqn) << tc.name;
  }
}

TEST(NvmeIdentity, NamespaceSizeTable) {
  struct Case {
    uint64_t nsze;
    unsigned lbads;
    unsigned flbas;
    int rc;
    uint64_t bytes;
  };
  // Each size is NSZE blocks times 2^LBADS bytes, for example 1000 × 4096 = 4096000. LBADS 0 is
  // read as 512-byte blocks, and values outside 9..16 give -22. A product past 64 bits also gives
  // -22: 2^60 × 2^12 overflows, while (2^52 − 1) × 2^12 fits.
  const Case cases[] = {
      {1000, 12, 0, 0, 4096000},
      {1000, 0, 0, 0, 512000},  // 0 counts as 512-byte blocks
      {1000, 9, 0, 0, 512000},
      {1000, 16, 0, 0, 65536000},
      {1000, 12, 2, 0, 4096000},  // FLBAS picks the third format
      {1000, 8, 0, -22, 0},
      {1000, 17, 0, -22, 0},
      {1000, 63, 0, -22, 0},
      {uint64_t{1} << 60, 12, 0, -22, 0},        // does not fit 64 bits
      {(uint64_t{1} << 52) - 1, 12, 0, 0, ((uint64_t{1} << 52) - 1) << 12},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> ns(4096, 0);
    // NSZE is the page's first 8 bytes, copied in host byte order.
    std::memcpy(ns.data(), &tc.nsze, 8);
    ns[26] = uint8_t(tc.flbas | 0x10);  // bit 4 (metadata at the end) is not part of the index
    // LBA format entries start at byte 128 and take 4 bytes each. LBADS is byte 2 of the entry
    // chosen by the low bits of FLBAS, so FLBAS 2 reads byte 138.
    ns[128 + 4 * tc.flbas + 2] = uint8_t(tc.lbads | 0xC0);  // the top bits are not LBADS
    uint64_t bytes = 0;
    EXPECT_EQ(nvme_ns_size(ns.data(), bytes), tc.rc) << tc.nsze << " " << tc.lbads;
    if (tc.rc == 0) {
      EXPECT_EQ(bytes, tc.bytes) << tc.nsze << " " << tc.lbads;
    }
  }
}

TEST(NvmeIdentity, CapabilityBits) {
  struct Case {
    json fields;
    unsigned dlfeat;
    uint64_t flags;
  };
  // OACS bit 3 gives namespace management. ONCS bit 2 gives dataset management, bit 3 write zeroes
  // and bit 0 compare. VWC bit 0 gives the volatile write cache, and DLFEAT bits 2:0 equal to 1
  // give reads-zero after deallocate. The last case sets all six flags: 0x3F.
  const Case cases[] = {
      {{{"oacs", 0x08}, {"oncs", 0}, {"vwc", 0}}, 0, kNvmeCapNsManagement},
      {{{"oacs", 0x07}, {"oncs", 0x04}, {"vwc", 0}}, 0, kNvmeCapDatasetManagement},
      {{{"oncs", 0x08}, {"vwc", 0}}, 0, kNvmeCapWriteZeroes},
      {{{"oncs", 0x01}, {"vwc", 0}}, 0, kNvmeCapCompare},
      {{{"oncs", 0}, {"vwc", 1}}, 0, kNvmeCapVolatileWriteCache},
      {{{"oncs", 0}, {"vwc", 6}}, 0, 0},  // only bit 0 of VWC
      {{{"oncs", 0}, {"vwc", 0}}, 1, kNvmeCapDeallocReadsZero},
      {{{"oncs", 0}, {"vwc", 0}}, 0x09, kNvmeCapDeallocReadsZero},  // bits 2:0 only
      {{{"oncs", 0}, {"vwc", 0}}, 2, 0},
      {{{"oacs", 0x08}, {"oncs", 0x0D}, {"vwc", 1}}, 1, 0x3F},
  };
  for (const auto& tc : cases) {
    auto ctrl = ctrl_page(tc.fields);
    std::vector<uint8_t> ns(4096, 0);
    // Byte 33 of the namespace page holds DLFEAT.
    ns[33] = uint8_t(tc.dlfeat);
    EXPECT_EQ(nvme_capability_flags(ctrl.data(), ns.data()), tc.flags) << tc.fields.dump();
  }
}

TEST(NvmeSubsysHelpers, FirstController) {
  NvmeSubsys s;
  // An empty subsystem has no address, node -1, and counts as having no PCIe controller.
  EXPECT_EQ(s.first_ctrl_address(), "");
  EXPECT_EQ(s.first_ctrl_numa_node(), -1);
  EXPECT_TRUE(s.has_no_pcie_ctrl());
  s.controllers["ctrl"] = NvmeController{"ctrl", "0000:3b:00.0", "tcp", "p", 1};
  // Only a controller whose transport is "pcie" counts; "tcp" does not.
  EXPECT_TRUE(s.has_no_pcie_ctrl());
  s.controllers["ctrl"].transport = "pcie";
  EXPECT_FALSE(s.has_no_pcie_ctrl());
  EXPECT_EQ(s.first_ctrl_address(), "0000:3b:00.0");
  EXPECT_EQ(s.first_ctrl_numa_node(), 1);
}

class NvmeHost : public ::testing::Test {
 protected:
  static json machine() {
    json m = hostsim::basic_machine();
    hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 8 << 20}, {"lbads", 12},
                                     {"serial", "SER0"}, {"model", "Sim Model"},
                                     {"subnqn", "nqn.2023-04.io.test:a"}, {"numa_node", 1},
                                     {"bdf", "0000:3b:00.0"}, {"slot_bdf", "0000:3a:02.0"},
                                     {"oacs", 8}, {"oncs", 0x0D}, {"vwc", 1}, {"dlfeat", 1}});
    // vid 0 makes nvme1's Identify Controller data invalid, which the identity calls report as
    // -22.
    hostsim::add_nvme_controller(m, {{"id", "nvme1"}, {"size", 4 << 20}, {"vid", 0}});
    return m;
  }
  // Each test gets its own simulated host, built from machine().
  NvmeHost() : host_(machine()) {}
  std::string disk(const std::string& id) {
    return hostsim::find_disk(host_->machine(), id)["path"].get<std::string>();
  }
  std::string ctrl(const std::string& id) {
    return hostsim::find_controller(host_->machine(), id)["path"].get<std::string>();
  }
  hostsim::ScopedHost host_;
};

TEST_F(NvmeHost, IdentityOfDiskAndController) {
  std::string nqn, model, serial, fw, transport;
  uint64_t size = 0;
  // The record starts with other values so the test can see them overwritten. This call sets the
  // marker to not-filled and value0 to 0.
  NvmeCapRecord caps{1, 2, 3};
  ASSERT_EQ(zemra_os_nvme_get_info(disk("nvme0"), nqn, model, serial, fw, size, transport, &caps), 0);
  EXPECT_EQ(nqn, "nqn.2023-04.io.test:a");
  EXPECT_EQ(model, "Sim Model" + std::string(31, ' '));  // raw, with its padding
  EXPECT_EQ(serial, "SER0" + std::string(16, ' '));
  EXPECT_EQ(size, 8u << 20);
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(caps.marker, kNvmeCapRecordNotFilled);
  EXPECT_EQ(caps.value0, 0u);
  std::string nqn2;
  // The controller's path answers with the same NQN as its disk.
  ASSERT_EQ(zemra_os_nvme_get_info(ctrl("nvme0"), nqn2, model, serial, fw, size, transport), 0);
  EXPECT_EQ(nqn2, nqn);

  uint64_t flags = 0;
  ASSERT_EQ(nvme_identify_by_path(disk("nvme0"), flags), 0);
  // oacs 8, oncs 0x0D, vwc 1 and dlfeat 1 together give all six flags: 0x3F.
  EXPECT_EQ(flags, 0x3Fu);

  testing::LogCapture logs;
  EXPECT_EQ(zemra_os_nvme_get_info(disk("nvme1"), nqn, model, serial, fw, size, transport), -22);
  EXPECT_TRUE(logs.has("Get Identify Controller Data not valid."));
  // A path that is not present gives -2.
  EXPECT_EQ(nvme_identify_by_path("\\\\?\\scsi#nothing", flags), -2);
}

// Fixed-width identify fields can end inside a character: the controller's
// texts are written out where they are not UTF-8, the same way on every read,
// so lookups by the NQN still find it.
TEST(NvmeIdentity, TextsCutInsideACharacter) {
  json m = hostsim::basic_machine();
  const std::string nqn = "nqn.2023-04.io.test:" + std::string(235, 'n') + "\xC3\xA9";  // 257 bytes
  hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 8 << 20}, {"subnqn", nqn},
                                   {"model", std::string(39, 'M') + "\xC3\xA9"},
                                   {"serial", std::string(19, 'S') + "\xE2\x82\xAC"},
                                   {"firmware", "1.0.0.\xC3\xA9"}});
  hostsim::ScopedHost host(m);
  const std::string ctrl = hostsim::find_controller(host->machine(), "nvme0")["path"].get<std::string>();
  testing::LogCapture logs;
  std::string got_nqn, model, serial, fw, transport;
  uint64_t size = 0;
  ASSERT_EQ(zemra_os_nvme_get_info(ctrl, got_nqn, model, serial, fw, size, transport), 0);
  // The NQN field holds 256 bytes: the 255 ASCII bytes and the first byte of é. That dangling byte
  // is written out as the text \\xC3.
  const std::string want_nqn = nqn.substr(0, 255) + "\\xC3";
  EXPECT_EQ(got_nqn, want_nqn);
  // The model is cut at 40 bytes and the serial at 20, each inside a character, so each ends in
  // one escaped byte.
  EXPECT_EQ(model, std::string(39, 'M') + "\\xC3");
  EXPECT_EQ(serial, std::string(19, 'S') + "\\xE2");
  EXPECT_EQ(fw, "1.0.0.\xC3\xA9");  // whole: 8 bytes
  for (const char* field : {"NQN", "model", "serial"})
    EXPECT_TRUE(logs.has(spdlog::level::warn, ctrl + ": the " + std::string(field) + " is not valid UTF-8"))
        << field;
  // The 8-byte firmware field holds é whole, so the text stays as it is and no warning is logged.
  EXPECT_FALSE(logs.has("the firmware is not valid UTF-8"));
  std::string path;
  // Lookups and the inventory both key on the escaped NQN, so the same text finds the controller
  // again.
  ASSERT_EQ(get_devpath_by_nqn(want_nqn, path, false), 0);
  EXPECT_EQ(path, ctrl);
  NvmeSubsysList list;
  ASSERT_EQ(get_nvme_subsys_list(list), 0);
  ASSERT_EQ(list.subsystems.count(want_nqn), 1u);
  EXPECT_EQ(list.subsystems.at(want_nqn).serial, serial);
}

TEST_F(NvmeHost, LookupsByNqn) {
  std::string path;
  // Trailing blanks of the asked NQN are ignored, but case is not: the upper-case prefix gives -2.
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a  ", path, false), 0);
  EXPECT_EQ(path, ctrl("nvme0"));
  EXPECT_EQ(get_devpath_by_nqn("NQN.2023-04.io.test:a", path, false), -2);
  EXPECT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, true), -2);  // not ours
  PciAddress a = 0;
  // bdf is the controller's PCI address and slot_bdf the slot's, both as set in machine().
  ASSERT_EQ(get_bdf_by_nqn("nqn.2023-04.io.test:a", a, false), 0);
  EXPECT_EQ(format_bdf(a), "0000:3b:00.0");
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.2023-04.io.test:a", a, false), 0);
  EXPECT_EQ(format_bdf(a), "0000:3a:02.0");
  int node = -1;
  ASSERT_EQ(get_numa_node_by_nqn("nqn.2023-04.io.test:a", node), 0);
  EXPECT_EQ(node, 1);
  // An unknown NQN gives -2 from each lookup.
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", node), -2);
  EXPECT_EQ(get_bdf_by_nqn("nqn.none", a, false), -2);
}

// The node is asked once per opened device; a drive that left its device
// (close) or a path that changed is asked again.
TEST_F(NvmeHost, NumaNodeAskedOncePerOpenedDevice) {
  // Counts the node requests sent so far, by their code in the journal.
  auto asked = [&] {
    size_t n = 0;
    for (const auto& e : host_->journal().entries("DeviceIoControl"))
      if (e.value("code", std::string()) == "0x00FF0004") ++n;
    return n;
  };
  NumaNodeQuery q;
  int node = -1;
  ASSERT_EQ(q.get(ctrl("nvme0"), node), 0);
  EXPECT_EQ(node, 1);
  const size_t first = asked();
  EXPECT_EQ(first, 1u);
  for (int i = 0; i < 3; ++i) {
    node = -1;
    ASSERT_EQ(q.get(ctrl("nvme0"), node), 0);
    EXPECT_EQ(node, 1);
  }
  EXPECT_EQ(asked(), first);
  // close drops what was remembered, so the next get asks the device again.
  q.close();
  ASSERT_EQ(q.get(ctrl("nvme0"), node), 0);
  EXPECT_EQ(asked(), first + 1);
  ASSERT_EQ(q.get(ctrl("nvme1"), node), 0);
  // nvme1 was given no node in machine(), and it reads as 0.
  EXPECT_EQ(node, 0);
  EXPECT_EQ(asked(), first + 2);
  // A device that does not answer is not remembered.
  q.close();
  // The request fails at once with error 31. get returns an error, leaves node at -1 and remembers
  // nothing, so once the fault is cleared the next get asks again and reads 1.
  host_->faults().add({"DeviceIoControl", "0x00FF0004", hostsim::FaultMode::kImmediate, 31});
  EXPECT_LT(q.get(ctrl("nvme0"), node), 0);
  EXPECT_EQ(node, -1);
  host_->faults().clear();
  ASSERT_EQ(q.get(ctrl("nvme0"), node), 0);
  EXPECT_EQ(node, 1);
}

// A lookup by NQN lists the controllers once; the next lookups of the same
// NQN ask the controller found only, and a controller that went away is
// looked for again.
TEST_F(NvmeHost, LookupByNqnRemembersThePath) {
  // The test starts with nothing remembered, so the first lookup lists the controllers.
  forget_nvme_paths();
  std::string path;
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, false), 0);
  EXPECT_EQ(path, ctrl("nvme0"));
  // No listing from here on: the remembered controller answers.
  host_->faults().add({"SetupDiGetClassDevs", "", hostsim::FaultMode::kImmediate, 31, -1});
  const size_t asked = host_->journal().entries("DeviceIoControl").size();
  for (int i = 0; i < 3; ++i) {
    path.clear();
    ASSERT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a ", path, false), 0);
    EXPECT_EQ(path, ctrl("nvme0"));
  }
  // Each: the identify of that controller (its controller and namespace pages).
  EXPECT_EQ(host_->journal().entries("DeviceIoControl").size(), asked + 3 * 2);
  // The remembered path serves only standard-driver lookups. A lookup among the service's
  // controllers needs a listing, which fails here and gives -2 once the fault is cleared.
  EXPECT_LT(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, true), 0);  // the other kind is listed
  host_->faults().clear();
  EXPECT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, true), -2);

  std::string error;
  ASSERT_EQ(hostsim::pull_disk(*host_, "nvme0", &error), 0) << error;
  // With the disk pulled, the remembered controller no longer answers and the new listing does not
  // find it either.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, false), -2);
  ASSERT_EQ(hostsim::insert_disk(*host_, "nvme0", &error), 0) << error;
  path.clear();
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, false), 0);
  EXPECT_EQ(path, ctrl("nvme0"));

  // Forgotten controllers are listed again: all, by NQN, or by path (in
  // any case).
  const std::string upper = [&] {
    std::string p = ctrl("nvme0");
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
  }();
  // Each way of forgetting is checked in turn. After it, a lookup must list again, so with listing
  // made to fail the lookup fails.
  for (auto forget : std::vector<std::function<void()>>{
           [] { forget_nvme_paths(); }, [] { forget_nvme_path("nqn.2023-04.io.test:a  "); },
           [&] { forget_nvme_path(upper); }}) {
    ASSERT_EQ(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, false), 0);
    forget();
    host_->faults().add({"SetupDiGetClassDevs", "", hostsim::FaultMode::kImmediate, 31, -1});
    EXPECT_LT(get_devpath_by_nqn("nqn.2023-04.io.test:a", path, false), 0);
    host_->faults().clear();
  }
}

TEST_F(NvmeHost, SmartFeaturesAndDealloc) {
  uint8_t log_page[512] = {};
  ASSERT_EQ(get_smart_log_by_path(disk("nvme0"), log_page), 0);
  // Bytes 1 and 2 of the SMART log, little-endian, hold the composite temperature in kelvins: 273
  // + 35.
  EXPECT_EQ(log_page[1] | (log_page[2] << 8), 273 + 35);
  bool on = false;
  ASSERT_EQ(nvme_get_write_cache_by_path(disk("nvme0"), on), 0);
  EXPECT_TRUE(on);
  ASSERT_EQ(nvme_set_write_cache_by_path(disk("nvme0"), false), 0);
  ASSERT_EQ(nvme_get_write_cache_by_path(disk("nvme0"), on), 0);
  EXPECT_FALSE(on);
  // Any non-zero dword 0 reads as on.
  ASSERT_EQ(nvme_set_write_cache_by_path(disk("nvme0"), true), 0);
  // Sets feature 6's dword 0 to 0x80, with bit 0 clear.
  host_->update_state("nvme", [](json& s) { s["nvme0"]["6"] = 0x80; });
  ASSERT_EQ(nvme_get_write_cache_by_path(disk("nvme0"), on), 0);
  EXPECT_TRUE(on);

  std::vector<uint8_t> data(4096, 0x5A);
  ASSERT_EQ(dev_rw(disk("nvme0"), data.data(), 0, data.size(), false), 0);
  // After deallocate the block reads back as zero, as dlfeat 1 promises.
  ASSERT_EQ(nvme_dealloc_by_path(disk("nvme0")), 0);
  ASSERT_EQ(dev_rw(disk("nvme0"), data.data(), 0, data.size(), true), 0);
  EXPECT_EQ(data[0], 0);
  uint64_t size = 0;
  EXPECT_EQ(get_dev_size_by_path(disk("nvme0"), size), 0);
  EXPECT_EQ(size, 8u << 20);

  // From here every request with this code fails: the write cache query returns -5 and the SMART
  // read -22.
  host_->faults().add({.op = "DeviceIoControl", .target = "0x002D1400", .count = -1});
  testing::LogCapture logs;
  EXPECT_EQ(nvme_get_write_cache_by_path(disk("nvme0"), on), -5);
  EXPECT_EQ(get_smart_log_by_path(disk("nvme0"), log_page), -22);
}

TEST(NvmeInventory, TwoDisksOfOneSubsystem) {
  json m = hostsim::basic_machine();
  hostsim::add_nvme_controller(m, {{"id", "nvmea"}, {"size", 4 << 20}, {"subnqn", "nqn.x:shared"},
                                   {"numa_node", 1}});
  hostsim::add_nvme_controller(m, {{"id", "nvmeb"}, {"size", 6 << 20}, {"subnqn", "nqn.x:shared"},
                                   {"model", "Other Model"}});
  hostsim::add_nvme_controller(m, {{"id", "nvmec"}, {"size", 2 << 20}, {"subnqn", "nqn.x:solo"}});
  hostsim::add_scsi_disk(m, {{"id", "sata0"}});
  hostsim::ScopedHost host(m);
  NvmeSubsysList list;
  ASSERT_EQ(get_nvme_subsys_list(list), 0);
  // nvmea and nvmeb share an NQN and form one subsystem, which with nvmec makes two.
  ASSERT_EQ(list.subsystems.size(), 2u);
  const NvmeSubsys& shared = list.subsystems.at("nqn.x:shared");
  std::string pa = hostsim::find_disk(m, "nvmea")["path"], pb = hostsim::find_disk(m, "nvmeb")["path"];
  // The shared subsystem keeps a single namespace 1: the disk whose path sorts last, with that
  // disk's own size.
  const std::string& last = std::max(pa, pb);
  ASSERT_EQ(shared.namespaces.size(), 1u);
  EXPECT_EQ(shared.namespaces.at(1).dev_path, last);
  EXPECT_EQ(shared.namespaces.at(1).size, last == pa ? 4u << 20 : 6u << 20);
  // The two controllers that share the NQN are kept as one entry.
  EXPECT_EQ(shared.controllers.size(), 1u);
  EXPECT_EQ(shared.nqn, "nqn.x:shared");
  EXPECT_FALSE(shared.has_no_pcie_ctrl());
  // Both disks are in the index; the SCSI disk is not.
  EXPECT_EQ(list.disks.size(), 3u);
  int shared_disks = 0;
  for (auto& [id, ref] : list.disks) {
    // Every disk id in the index starts with "eui.".
    EXPECT_EQ(id.rfind("eui.", 0), 0u) << id;
    if (ref.nqn == "nqn.x:shared") ++shared_disks;
  }
  EXPECT_EQ(shared_disks, 2);
  // first_ctrl_address is the controller's bdf as configured.
  EXPECT_EQ(list.subsystems.at("nqn.x:solo").first_ctrl_address(),
            hostsim::find_controller(m, "nvmec")["bdf"].get<std::string>());
}

TEST(NvmeInventory, SkipsDisksWhoseIdentityFails) {
  json m = hostsim::basic_machine();
  hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 4 << 20}});
  // lbads 7 is below the accepted range, so nvme1's size fails and its subsystem is left out,
  // while the pass still returns 0.
  hostsim::add_nvme_controller(m, {{"id", "nvme1"}, {"size", 4 << 20}, {"lbads", 7}});
  hostsim::ScopedHost host(m);
  NvmeSubsysList list;
  ASSERT_EQ(get_nvme_subsys_list(list), 0);
  ASSERT_EQ(list.subsystems.size(), 1u);
  EXPECT_EQ(list.subsystems.begin()->first, hostsim::controller_nqn(hostsim::find_controller(m, "nvme0")));
}

// The inventory on held handles: a pass after the first opens nothing and
// answers what a pass on fresh handles answers, while drives leave, come
// back and fail.
class HeldInventory : public ::testing::Test {
 protected:
  static json machine() {
    json m = hostsim::basic_machine();
    for (int i = 0; i < 3; ++i)
      hostsim::add_nvme_controller(m, {{"id", "nvme" + std::to_string(i)}, {"size", (4 + i) << 20},
                                       {"subnqn", "nqn.x:" + std::to_string(i)}, {"numa_node", i % 2}});
    return m;
  }
  // Remembered paths are forgotten first, so each test starts with none.
  HeldInventory() : host_(machine()) { forget_nvme_paths(); }
  // Opens are counted as the CreateFile entries in the host's journal.
  size_t opens() { return host_->journal().entries("CreateFile").size(); }
  // The NQNs a pass on `held` lists, with the same pass on fresh handles
  // checked to answer the same.
  std::vector<std::string> listed(NvmeHandles& held) {
    NvmeSubsysList on_held, fresh;
    EXPECT_EQ(get_nvme_subsys_list(on_held, &held), 0);
    EXPECT_EQ(get_nvme_subsys_list(fresh), 0);
    std::vector<std::string> nqns;
    for (const auto& [nqn, sub] : on_held.subsystems) {
      nqns.push_back(nqn);
      const auto it = fresh.subsystems.find(nqn);
      if (it == fresh.subsystems.end()) {
        ADD_FAILURE() << nqn << " listed on held handles only";
        continue;
      }
      EXPECT_EQ(sub.model, it->second.model);
      EXPECT_EQ(sub.serial, it->second.serial);
      // namespaces.at(1) throws if namespace 1 is missing, which fails the test.
      EXPECT_EQ(sub.namespaces.at(1).size, it->second.namespaces.at(1).size);
      EXPECT_EQ(sub.namespaces.at(1).disk_id, it->second.namespaces.at(1).disk_id);
      EXPECT_EQ(sub.first_ctrl_address(), it->second.first_ctrl_address());
      EXPECT_EQ(sub.first_ctrl_numa_node(), it->second.first_ctrl_numa_node());
    }
    EXPECT_EQ(on_held.subsystems.size(), fresh.subsystems.size());
    EXPECT_EQ(on_held.disks.size(), fresh.disks.size());
    return nqns;
  }
  std::string disk(const std::string& id) {
    return hostsim::find_disk(host_->machine(), id)["path"].get<std::string>();
  }
  const std::vector<std::string> all_ = {"nqn.x:0", "nqn.x:1", "nqn.x:2"};
  hostsim::ScopedHost host_;
};

TEST_F(HeldInventory, LaterPassesOpenNothing) {
  NvmeHandles held;
  EXPECT_EQ(listed(held), all_);
  EXPECT_EQ(held.held(), 6u);  // each disk and each controller
  NvmeSubsysList list;
  const size_t before = opens();
  // Three more passes on the held handles open no file at all.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get_nvme_subsys_list(list, &held), 0);
  EXPECT_EQ(opens(), before);
  EXPECT_EQ(list.subsystems.size(), 3u);
  // Forgotten handles are opened again: by path (in any case), by NQN, all.
  std::string upper = disk("nvme1");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::function<void()> forget;
    size_t reopened;
  };
  // A disk goes with its controller, which answers the same NQN.
  const Case cases[] = {{[&] { forget_nvme_path(upper); }, 2},
                        {[] { forget_nvme_path("nqn.x:2 "); }, 2},
                        {[] { forget_nvme_paths(); }, 6}};
  for (const auto& c : cases) {
    c.forget();
    const size_t at = opens();
    ASSERT_EQ(get_nvme_subsys_list(list, &held), 0);
    // Forgetting a disk by its upper-case path, or an NQN given with blanks, reopens that disk and
    // its controller (2). Forgetting all reopens all 6.
    EXPECT_EQ(opens() - at, c.reopened);
    EXPECT_EQ(list.subsystems.size(), 3u);
  }
}

TEST_F(HeldInventory, DrivesThatLeaveAndComeStayExact) {
  NvmeHandles held;
  std::string error;
  ASSERT_EQ(hostsim::pull_disk(*host_, "nvme2", &error), 0) << error;
  EXPECT_EQ(listed(held), std::vector<std::string>({"nqn.x:0", "nqn.x:1"}));
  // A drive that arrives is listed.
  ASSERT_EQ(hostsim::insert_disk(*host_, "nvme2", &error), 0) << error;
  EXPECT_EQ(listed(held), all_);
  // A drive pulled while held is not listed, and its handles are let go.
  ASSERT_EQ(hostsim::pull_disk(*host_, "nvme0", &error), 0) << error;
  EXPECT_EQ(listed(held), std::vector<std::string>({"nqn.x:1", "nqn.x:2"}));
  // Pulling nvme0 lets go of its disk and controller handles: 6 − 2 = 4.
  EXPECT_EQ(held.held(), 4u);
  // Pulled and put back before anything forgot it: the dead handles are
  // opened anew and the drive is listed.
  ASSERT_EQ(hostsim::insert_disk(*host_, "nvme0", &error), 0) << error;
  EXPECT_EQ(listed(held), all_);
  ASSERT_EQ(hostsim::pull_disk(*host_, "nvme1", &error), 0) << error;
  ASSERT_EQ(hostsim::insert_disk(*host_, "nvme1", &error), 0) << error;
  EXPECT_EQ(listed(held), all_);
  const size_t at = opens();
  NvmeSubsysList list;
  ASSERT_EQ(get_nvme_subsys_list(list, &held), 0);
  EXPECT_EQ(list.subsystems.size(), 3u);
  // Once the drives have settled, a further pass opens nothing.
  EXPECT_EQ(opens(), at);
}

// A request that fails on a held handle fails the pass as it fails one on
// a fresh handle: the same drive is left out, with the same log; the next
// pass lists it again on the same handle.
TEST_F(HeldInventory, FailedRequestOnAHeldHandle) {
  NvmeHandles held;
  EXPECT_EQ(listed(held), all_);
  struct Case {
    const char* op;
    std::string target;
    const char* log;
  };
  const Case cases[] = {
      {"DeviceIoControl", "0x002D1400 " + disk("nvme1"), "Identify Controller: DeviceIoControl failed: 31"},
      {"DeviceIoControl", "0x0007405C " + disk("nvme1"), "scsi_get_dev_size: DeviceIoControl failed: 31"},
  };
  for (const auto& c : cases) {
    // Each fault has count 1 and so hits a single pass. It is added once for the held handles and
    // once for a fresh pass (nullptr).
    for (NvmeHandles* h : {&held, static_cast<NvmeHandles*>(nullptr)}) {
      host_->faults().add({.op = c.op, .target = c.target, .error = 31, .count = 1});
      testing::LogCapture logs;
      NvmeSubsysList list;
      // A failed request leaves that drive out, but the pass still returns 0.
      ASSERT_EQ(get_nvme_subsys_list(list, h), 0);
      EXPECT_EQ(list.subsystems.count("nqn.x:1"), 0u) << c.target;
      EXPECT_EQ(list.subsystems.size(), 2u) << c.target;
      EXPECT_TRUE(logs.has(spdlog::level::err, c.log)) << c.target;
    }
    const size_t at = opens();
    NvmeSubsysList list;
    ASSERT_EQ(get_nvme_subsys_list(list, &held), 0);
    EXPECT_EQ(list.subsystems.size(), 3u);
    // The next pass lists nvme1 again on the handle already held and opens nothing.
    EXPECT_EQ(opens(), at);
  }
  // A device that cannot be opened is left out and asked again next time.
  forget_nvme_path(disk("nvme1"));
  // Forgetting nvme1's disk makes the next pass open it, and that single open fails with error 5.
  host_->faults().add({.op = "CreateFile", .target = disk("nvme1"), .error = 5, .count = 1});
  testing::LogCapture logs;
  NvmeSubsysList list;
  ASSERT_EQ(get_nvme_subsys_list(list, &held), 0);
  EXPECT_EQ(list.subsystems.size(), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to CreateFile " + disk("nvme1") + ": 5"));
  // The fault is spent, so the next pass opens the disk and lists all three.
  EXPECT_EQ(listed(held), all_);
}

}  // namespace
}  // namespace zemra
