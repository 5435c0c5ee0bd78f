/*
 * Tests the driver-request wrappers and the interface openers against the host simulator. Each
 * fixture test starts a ScopedHost built from machine() and opens the main interface. The tests
 * read the simulator's journal of DeviceIoControl and CreateFile calls to check codes, sizes and
 * the exact bytes sent, and they arm faults on named operations to drive the failure paths and
 * check the log lines. Standalone tests build their own machines for the driver's size reserve,
 * builder disks, the choice among several interfaces and handle lifetime.
 */
#include "zemraserver/platform/ioctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

using hostsim::FaultMode;
using hostsim::json;

// The hex text of v's four bytes in memory order, the form the journal uses for buffers, so it can
// be joined with payload hex.
std::string le32(uint32_t v) { return hostsim::hex(&v, 4); }

class IoctlTest : public ::testing::Test {
 protected:
  IoctlTest() : host_(machine()) {
    host_->journal().set_payload_limit(SIZE_MAX);  // the tests read whole payloads
    drv_ = open_zemra_interface();
  }
  static json machine() {
    // Twelve CPUs, which ioctl_get_cpu_nr must report, and one 128 MiB NVMe drive, the one
    // query_instance asks for by NQN.
    json m = hostsim::basic_machine(12);
    hostsim::add_nvme_drive(m, 0, 128 << 20);
    // Read back by the version checks, including the concurrent test.
    m["driver"]["version"] = "2.5.1-sim";
    // A block device for IOCTL_BLK_CREATE.
    m["disks"].push_back({{"id", "blk0"}, {"file", "disks/blk0.img"}, {"size", 1 << 20}});
    // This device's PDOName is what BlkCreateByPdoName expects at offset 264 of the request.
    m["devices"].push_back(
        {{"instance_id", "SCSI\\DISK&VEN_X\\1"},
         {"disk", "blk0"},
         {"properties", {{"PDOName", "\\Device\\00000042"}}},
         {"interfaces", json::array({{{"class", "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"},
                                      {"path", "\\\\?\\scsi#disk&ven_x#1#{53f56307}"},
                                      {"active", true}}})}});
    // Devices whose PDO name cannot be read: none, and one of the wrong type.
    for (auto [id, path, pdo] : {std::tuple{"SCSI\\DISK&VEN_Y\\2", "\\\\?\\scsi#disk&ven_y#2#{53f56307}", json()},
                                 std::tuple{"SCSI\\DISK&VEN_Z\\3", "\\\\?\\scsi#disk&ven_z#3#{53f56307}", json(42)}}) {
      json d = {{"instance_id", id},
                {"properties", json::object()},
                {"interfaces", json::array({{{"class", "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"},
                                             {"path", path},
                                             {"active", true}}})}};
      // A null pdo leaves the property out; 42 stores a number where a string is expected.
      if (!pdo.is_null()) d["properties"]["PDOName"] = pdo;
      m["devices"].push_back(d);
    }
    return m;
  }
  // The latest DeviceIoControl entry, or null JSON when none was made.
  json last_ioctl() {
    auto e = host_->journal().entries("DeviceIoControl");
    return e.empty() ? json() : e.back();
  }
  size_t ioctl_count() { return host_->journal().entries("DeviceIoControl").size(); }
  uint32_t query_instance() {
    PciNvmeQuery q{};
    std::strcpy(q.guid, "nqn.2024-01.io.zemra:sim:nvme0");
    // In a fresh fixture the drive answers with instance 0, and later requests name that instance.
    EXPECT_EQ(ioctl_query_pci_nvme(drv_, &q), 0);
    return q.driver_instance;
  }

  hostsim::ScopedHost host_;
  std::shared_ptr<ZemraHandle> drv_;
};

TEST_F(IoctlTest, WrappedRequestsCarryTheirEnvelope) {
  ASSERT_TRUE(drv_);
  DgCreateParams dg{};
  dg.block_num = 0x1122334455;
  dg.dg_id = 3;
  VdCreateParams vd{};
  vd.dg_id = 3;
  vd.vd_id = 1;
  vd.block_num = 77;
  std::strcpy(vd.nqn, "nqn.vd");
  // The key carries the group above bit 16 and the drive below: (3 << 16) | 1 = 196609; the resume
  // payload adds bit 32.
  uint32_t key = (3u << 16) | 1u;
  uint64_t resume = key | (uint64_t{1} << 32);
  struct Case {
    const char* name;
    std::function<int()> call;
    uint32_t inner;
    std::string payload;
  } cases[] = {
      {"dg_create", [&] { return ioctl_dg_create(drv_, dg); }, 0x42430, hostsim::hex(&dg, 16)},
      {"vd_create", [&] { return ioctl_vd_create(drv_, vd); }, 0x42438, hostsim::hex(&vd, 392)},
      {"vd_resume", [&] { return ioctl_vd_resume(drv_, resume); }, 0x42444, hostsim::hex(&resume, 8)},
      {"dg_reset", [&] { return ioctl_dg_reset(drv_, 3); }, 0x42454, le32(3)},
      {"vd_destroy", [&] { return ioctl_vd_destroy(drv_, key); }, 0x4243C, le32(key)},
      {"dg_destroy", [&] { return ioctl_dg_destroy(drv_, 3); }, 0x42434, le32(3)},
  };
  // Cases run in array order: the group is created first, because a drive in an unknown group is
  // refused, and the drive is destroyed before its group.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0);
    json e = last_ioctl();
    // Two hex characters per byte.
    uint32_t len = static_cast<uint32_t>(c.payload.size() / 2);
    EXPECT_EQ(e["code"], "0x0004D038");
    EXPECT_EQ(e["in_size"], len + 16);
    EXPECT_EQ(e["out_size"], len + 16);
    // Inner code, payload length, payload, then 8 zero bytes of reserve.
    EXPECT_EQ(e["in"], le32(c.inner) + le32(len) + c.payload + std::string(16, '0'));
  }
}

TEST_F(IoctlTest, VirtualDriveOfUnknownGroupIsRefused) {
  VdCreateParams vd{};
  vd.dg_id = 9;
  testing::LogCapture log;
  // No group 9 was created, so the driver refuses and the wrapper returns -5.
  EXPECT_EQ(ioctl_vd_create(drv_, vd), -5);
  EXPECT_TRUE(log.has(spdlog::level::err, "IOCTL_VD_CREATE with error"));
}

TEST_F(IoctlTest, PlainRequestsUseTheirCodesAndSizes) {
  // Run first so the later cases can name the controller's instance; its own request is checked
  // right below.
  uint32_t inst = query_instance();
  json q = last_ioctl();
  EXPECT_EQ(q["code"], "0x00042410");
  EXPECT_EQ(q["in_size"], 384);
  EXPECT_EQ(q["out_size"], 384);

  struct Case {
    const char* name;
    std::function<int()> call;
    const char* code;
    uint32_t in_size, out_size;
    std::string in;  // hex prefix of the input
    int result;
  } cases[] = {
      {"alloc", [&] { return ioctl_alloc_id(drv_); }, "0x0004241C", 0, 4, "", 1},
      {"free", [&] { return ioctl_free_id(drv_, 1); }, "0x00042420", 4, 0, le32(1), 0},
      {"cpu", [&] { return ioctl_get_cpu_nr(drv_); }, "0x0004244C", 0, 4, "", 12},
      {"dealloc", [&] { return ioctl_pci_nvme_dealloc(drv_, inst); }, "0x00042414", 4, 0, le32(inst), 0},
      {"reset", [&] { return ioctl_pci_nvme_reset(drv_, 2, inst); }, "0x00042418", 8, 0, le32(2) + le32(inst), 0},
      {"disable", [&] { return ioctl_pci_nvme_ctrler_disable(drv_, inst); }, "0x00042480", 4, 0, le32(inst), 0},
      {"dblfw", [&] { return ioctl_dblfw_setup(drv_, {inst, 65, 2}); }, "0x00042458", 12, 0,
       le32(inst) + le32(65) + le32(2), 0},
      {"dblfw_clear", [&] { return ioctl_dblfw_clear(drv_, inst); }, "0x0004245C", 4, 0, le32(inst), 0},
      {"forcekmem", [&] { return ioctl_forcekmem_set(drv_, "nqn.x"); }, "0x00042464", 223, 0,
       hostsim::hex("nqn.x", 5) + "000000", 0},
      {"pd_dg", [&] { return ioctl_set_pd_dg_id(drv_, "guid-1", 7); }, "0x0004247C", 228, 0,
       hostsim::hex("guid-1", 6) + "0000", 0},
  };
  // Each call must give its expected result and leave a journal entry with the expected code,
  // sizes and leading input bytes; alloc answers 1 because the controller already holds instance
  // 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    json e = last_ioctl();
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["in_size"], c.in_size);
    EXPECT_EQ(e["out_size"], c.out_size);
    // Only a prefix is compared, for example forcekmem's text followed by three zero bytes of its
    // 223.
    EXPECT_EQ(e["in"].get<std::string>().substr(0, c.in.size()), c.in);
  }
  // The drive-group id sits at offset 224 of the 228 bytes.
  EXPECT_EQ(last_ioctl()["in"].get<std::string>().substr(448), le32(7));
  std::string v;
  // The driver's 64-byte reply is cut at its NUL.
  EXPECT_EQ(ioctl_get_driver_version(drv_, v), 0);
  EXPECT_EQ(v, "2.5.1-sim");
  EXPECT_EQ(last_ioctl()["out_size"], 64);
}

TEST_F(IoctlTest, InstancesAreHandedOutLowestFree) {
  // The controller holds instance 0, so fake drives start at 1 and the lowest freed id is handed
  // out again.
  EXPECT_EQ(query_instance(), 0u);
  EXPECT_EQ(ioctl_alloc_id(drv_), 1);
  EXPECT_EQ(ioctl_alloc_id(drv_), 2);
  EXPECT_EQ(ioctl_free_id(drv_, 1), 0);
  EXPECT_EQ(ioctl_alloc_id(drv_), 1);
  EXPECT_EQ(query_instance(), 0u);  // the controller keeps its instance
  EXPECT_EQ(ioctl_free_id(drv_, 0), -5);  // not a fake drive's id
}

TEST_F(IoctlTest, ImmediateFailureLogsBothLines) {
  // The alloc-ID request fails at once with Win32 error 31.
  host_->faults().add({"DeviceIoControl", "0x0004241C", FaultMode::kImmediate, 31, 1, 0});
  testing::LogCapture log;
  EXPECT_EQ(ioctl_alloc_id(drv_), -5);
  // zemra_ioctl prints the code in decimal: 0x4241C is 271388.
  EXPECT_TRUE(log.has(spdlog::level::err, "[271388]DeviceIoControl failed, error31"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to alloc ID, error = 31"));
}

TEST_F(IoctlTest, PendingThenFailureReturnsThePendingError) {
  host_->faults().add({"DeviceIoControl", "0x00042420", FaultMode::kPending, 1167, 1, 0});
  uint32_t error = 0, returned = 0, id = 0;
  testing::LogCapture log;
  // Called directly: when a pending request then fails, error receives GetOverlappedResult's 1167,
  // and zemra_ioctl writes no line, because it logs only immediate failures.
  EXPECT_FALSE(zemra_ioctl(drv_->NativeHandle(), IOCTL_FREE_ID, &id, 4, nullptr, 0, &returned, &error));
  EXPECT_EQ(error, 1167u);
  EXPECT_FALSE(log.has("DeviceIoControl failed"));
  // Armed again for the wrapper's own request.
  host_->faults().add({"DeviceIoControl", "0x00042420", FaultMode::kPending, 1167, 1, 0});
  EXPECT_EQ(ioctl_free_id(drv_, 0), -5);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to free ID, error = 1167"));
  // Only the wrapper's own line appears.
  EXPECT_EQ(log.find("DeviceIoControl failed").size(), 0u);
}

TEST_F(IoctlTest, PendingThenSuccessCompletesTheRequest) {
  host_->faults().add({"DeviceIoControl", "0x0004244C", FaultMode::kPendingOk, 0, 1, 0});
  testing::LogCapture log;
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), 12);
  // The journal records that the request took the pending path, yet the result is still 12.
  EXPECT_TRUE(last_ioctl()["pending"].get<bool>());
  EXPECT_EQ(log.count_at_least(spdlog::level::err), 0u);
}

TEST_F(IoctlTest, QueryOfUnknownControllerIsEmpty) {
  PciNvmeQuery q{};
  std::strcpy(q.guid, "nqn.none");
  testing::LogCapture log;
  // An unknown controller is an answer rather than a failure: -12 and no error line.
  EXPECT_EQ(ioctl_query_pci_nvme(drv_, &q), -12);
  EXPECT_EQ(log.count_at_least(spdlog::level::err), 0u);
}

// The kernel driver keeps the last 64 MiB of a drive (its size rounded down
// to 4 KiB) for itself and reports only the sectors before it.
TEST(DriverReserve, QueryReportsTheSizeLessTheReserve) {
  // Sectors are 512 bytes: 1 GiB is 2097152 and the 64 MiB reserve is 131072; (1 << 30) + 4096 +
  // 512 rounds down to 1 GiB + 4096, which is 8 more sectors; a drive of 64 MiB or less leaves
  // nothing and the query answers -12.
  struct Case {
    uint64_t size;
    uint64_t sectors;
  } cases[] = {
      {1ull << 30, 2097152 - 131072},
      {(1ull << 30) + 4095, 2097152 - 131072},        // a partial 4 KiB block is not counted
      {(1ull << 30) + 4096 + 512, 2097152 - 131072 + 8},
      {(64ull << 20) + 4096, 8},
      {64ull << 20, 0},                               // all reserve: answered as no drive
      {32ull << 20, 0},
  };
  for (const auto& c : cases) {
    json m = hostsim::basic_machine();
    hostsim::add_nvme_drive(m, 0, c.size);
    // A fresh host for each case, so each drive size starts with a new driver.
    hostsim::ScopedHost host(m);
    auto drv = open_zemra_interface();
    ASSERT_TRUE(drv);
    PciNvmeQuery q{};
    std::strcpy(q.guid, "nqn.2024-01.io.zemra:sim:nvme0");
    // nr_sects is checked even when the result is -12, and then it is 0.
    EXPECT_EQ(ioctl_query_pci_nvme(drv, &q), c.sectors ? 0 : -12) << c.size;
    EXPECT_EQ(q.nr_sects, c.sectors) << c.size;
  }
}

TEST_F(IoctlTest, QueryFailureNamesTheKey) {
  host_->faults().add({"DeviceIoControl", "0x00042410", FaultMode::kImmediate, 21, 1, 0});
  PciNvmeQuery q{};
  std::memset(q.guid, 'k', sizeof q.guid);  // fills the field, no NUL
  testing::LogCapture log;
  EXPECT_EQ(ioctl_query_pci_nvme(drv_, &q), -5);
  // strnlen keeps the key within its 223-byte field, so the line shows exactly 223 characters.
  EXPECT_TRUE(log.has("Failed to query pci-nvme " + std::string(223, 'k') + ", error = 21"));
}

// Every disk the host builders make can be attached as a block device, and
// its internal I/O reaches that disk's backing file.
TEST(BlockDevices, BuilderDisksAttachByPdoName) {
  json m = hostsim::basic_machine(4);
  // One SCSI disk and one standard NVMe controller, expected to become block devices with
  // instances 0 and 1 in turn.
  hostsim::add_scsi_disk(m, {{"id", "scsi0"}, {"size", 8 << 20}});
  hostsim::add_nvme_controller(m, {{"id", "std0"}, {"size", 8 << 20}});
  hostsim::ScopedHost host(m);
  host->journal().set_payload_limit(SIZE_MAX);
  auto drv = open_zemra_interface();
  ASSERT_TRUE(drv);
  uint32_t want = 0;
  for (const char* id : {"scsi0", "std0"}) {
    json disk = hostsim::find_disk(host->machine(), id);
    BlkCreateParams p{};
    p.nrq = 65;
    const std::string path = disk["path"];
    // p starts zeroed and at most 255 bytes are copied, so the path keeps its NUL.
    std::strncpy(p.path, path.c_str(), sizeof p.path - 1);
    ASSERT_EQ(ioctl_blk_create(drv, &p), 0) << id;
    EXPECT_EQ(p.driver_instance, want++);
    std::string data(4096, 'z');
    InternalIoRequest w{};
    w.driver_instance = p.driver_instance;
    // 1 is kIoWrite: the 4 KiB of 'z' go to byte 8192 of the disk.
    w.direction = 1;
    w.data = reinterpret_cast<uint64_t>(data.data());
    w.pos = 8192;
    w.len = data.size();
    ASSERT_EQ(ioctl_pci_internal_io(drv, w), 0) << id;
    // The disk's backing file, under the host's directory, shows whether the write arrived.
    std::ifstream f(host.dir() / disk["file"].get<std::string>(), std::ios::binary);
    f.seekg(8192);
    std::string back(4096, '\0');
    f.read(back.data(), back.size());
    EXPECT_EQ(back, data) << id;
  }
}

TEST_F(IoctlTest, BlkCreateByPdoName) {
  ASSERT_EQ(ioctl_alloc_id(drv_), 0);  // so the block device gets instance 1
  BlkCreateParams p{};
  p.nrq = 65;
  // Upper case where the machine's interface path is lower case; the lookup still finds the
  // device.
  std::strcpy(p.path, "\\\\?\\SCSI#DISK&VEN_X#1#{53f56307}");
  EXPECT_EQ(ioctl_blk_create(drv_, &p), 0);
  // ioctl_blk_create clears the path before sending.
  EXPECT_EQ(p.path[0], '\0');
  EXPECT_EQ(p.driver_instance, 1u);
  EXPECT_EQ(std::u16string(p.pdo_name), u"\\Device\\00000042");
  json e = last_ioctl();
  EXPECT_EQ(e["in_size"], 776);
  EXPECT_EQ(e["out_size"], 776);
  // Sent with the path cleared and the PDO name at offset 264.
  std::string in = e["in"];
  // Offset 8 is path[0], after driver_instance and nrq; the hex text doubles each offset.
  EXPECT_EQ(in.substr(8 * 2, 2), "00");
  std::u16string pdo = u"\\Device\\00000042";
  // Each char16_t is 2 bytes, which is 4 hex characters.
  EXPECT_EQ(in.substr(264 * 2, pdo.size() * 4), hostsim::hex(pdo.data(), pdo.size() * 2));
  // Destroyed by the instance the driver handed back.
  EXPECT_EQ(ioctl_blk_destroy(drv_, 1), 0);
}

// Every wrapper's failure: the I/O path's line, the wrapper's own line with
// the Win32 error, and the failure result of the request table.
TEST_F(IoctlTest, EveryWrapperLogsItsFailure) {
  uint32_t inst = query_instance();
  std::vector<uint8_t> pool(kDmaPoolSize), prealloc(kPreallocMemoryInfoSize), data(512);
  std::string version = "kept";
  // Any non-null address will do, since unmap only passes it on to the driver.
  void* mapped = &inst;
  struct Case {
    const char* name;
    uint32_t code;  // the code on the wire (outer code for wrapped requests)
    std::function<int()> call;
    int result;
    std::string text;
  } cases[] = {
      {"dma pool", 0x42400, [&] { return ioctl_get_dma_pool(drv_, reinterpret_cast<ZEMRA_DMA_Pool*>(pool.data())); }, -5,
       "Failed to get DMA pool, error = 21"},
      {"map", 0x42404, [&] { return ioctl_map_address(drv_, 0x1000, 4096) == nullptr ? -5 : 0; }, -5,
       "Failed to map address, error = 21"},
      {"unmap", 0x42408, [&] { ioctl_unmap_address(drv_, 0x1000, mapped, 4096); return -5; }, -5,
       "Failed to unmap address, error = 21"},
      {"prealloc", 0x4240C, [&] { return ioctl_get_prealloc_memory(drv_, reinterpret_cast<PreallocMemoryInfo*>(prealloc.data())); }, -5,
       "Failed to get prealloc memory, error = 21"},
      {"query", 0x42410, [&] {
         PciNvmeQuery q{};
         std::strcpy(q.guid, "nqn.key");
         return ioctl_query_pci_nvme(drv_, &q);
       }, -5, "Failed to query pci-nvme nqn.key, error = 21"},
      {"dealloc", 0x42414, [&] { return ioctl_pci_nvme_dealloc(drv_, inst); }, -5, "IOCTL_PCI_NVME_DEALLOC with error 21"},
      {"nvme reset", 0x42418, [&] { return ioctl_pci_nvme_reset(drv_, 0, inst); }, -5, "IOCTL_PCI_NVME_RESET with error 21"},
      {"alloc", 0x4241C, [&] { return ioctl_alloc_id(drv_); }, -5, "Failed to alloc ID, error = 21"},
      {"free", 0x42420, [&] { return ioctl_free_id(drv_, 1); }, -5, "Failed to free ID, error = 21"},
      {"blk create", 0x42424, [&] {
         BlkCreateParams p{};
         std::strcpy(p.path, "\\\\?\\scsi#disk&ven_x#1#{53f56307}");
         return ioctl_blk_create(drv_, &p);
       }, -5, "IOCTL_BLK_CREATE with error 21"},
      {"blk destroy", 0x42428, [&] { return ioctl_blk_destroy(drv_, 1); }, -5, "IOCTL_BLK_DESTROY with error 21"},
      {"blk reset", 0x4242C, [&] { return ioctl_blk_reset(drv_, 0, 1); }, -5, "IOCTL_BLK_RESET with error 21"},
      {"dg create", 0x4D038, [&] { return ioctl_dg_create(drv_, DgCreateParams{8, 0, 0}); }, -5, "IOCTL_DG_CREATE with error 21"},
      {"dg destroy", 0x4D038, [&] { return ioctl_dg_destroy(drv_, 0); }, -5, "IOCTL_DG_DESTROY with error 21"},
      {"vd create", 0x4D038, [&] { return ioctl_vd_create(drv_, VdCreateParams{}); }, -5, "IOCTL_VD_CREATE with error 21"},
      {"vd destroy", 0x4D038, [&] { return ioctl_vd_destroy(drv_, 1); }, -5, "IOCTL_VD_DESTROY with error 21"},
      {"vd resume", 0x4D038, [&] { return ioctl_vd_resume(drv_, 1); }, -5, "IOCTL_VD_RESUME with error 21"},
      {"cpu", 0x4244C, [&] { return ioctl_get_cpu_nr(drv_); }, -5, "Failed to get cpu nr, 21"},
      {"dg reset", 0x4D038, [&] { return ioctl_dg_reset(drv_, 0); }, -5, "IOCTL_DG_RESET with error 21"},
      {"dblfw", 0x42458, [&] { return ioctl_dblfw_setup(drv_, {inst, 65, 0}); }, -5, "IOCTL_DBLFW_SETUP with error 21"},
      {"dblfw clear", 0x4245C, [&] { return ioctl_dblfw_clear(drv_, inst); }, -5, "IOCTL_DBLFW_CLEAR with error 21"},
      {"version", 0x42460, [&] { return ioctl_get_driver_version(drv_, version); }, -5, "21"},
      {"forcekmem", 0x42464, [&] { return ioctl_forcekmem_set(drv_, "nqn.f"); }, -5, "IOCTL_FORCEKMEM_SET with error 21"},
      {"internal write", 0x4246C, [&] {
         return ioctl_pci_internal_io(drv_, {1, inst, kIoWrite, 0, reinterpret_cast<uintptr_t>(data.data()), 0, data.size()});
       }, -5, "IOCTL_PCI_INTERNAL_IO with error 21"},
      {"internal read", 0x4246C, [&] {
         return ioctl_pci_internal_io(drv_, {1, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(data.data()), 0, data.size()});
       }, -5, "IOCTL_PCI_INTERNAL_IO with error 21"},
      {"internal flush", 0x4246C, [&] { return ioctl_pci_internal_io(drv_, {1, inst, kIoFlush, 0, 0, 0, 0}); }, -5,
       "IOCTL_PCI_INTERNAL_IO with error 21"},
      {"pd dg id", 0x4247C, [&] { return ioctl_set_pd_dg_id(drv_, "guid", 1); }, -5, "21"},
      {"disable", 0x42480, [&] { return ioctl_pci_nvme_ctrler_disable(drv_, inst); }, -5,
       "IOCTL_PCI_NVME_CTRLER_DISABLE with error 21"},
  };
  // Each case arms one immediate failure with error 21 on its wire code and expects exactly two
  // error lines: first zemra_ioctl's, with the code in decimal, then the wrapper's own.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    char target[16];
    // The journal's code format, such as 0x0004D038 for every wrapped request.
    std::snprintf(target, sizeof target, "0x%08X", c.code);
    host_->faults().add({"DeviceIoControl", target, FaultMode::kImmediate, 21, 1, 0});
    testing::LogCapture log;
    EXPECT_EQ(c.call(), c.result);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, "[" + std::to_string(c.code) + "]DeviceIoControl failed, error21");
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    // A substring match; the version and pd dg id cases check only the error number.
    EXPECT_NE(lines[1].text.find(c.text), std::string::npos) << lines[1].text;
  }
  // The failed version request left the caller's string unchanged.
  EXPECT_EQ(version, "kept");
}

TEST_F(IoctlTest, RequestsCompletedAtOnceLogNothing) {
  testing::LogCapture log;
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), 12);
  EXPECT_EQ(ioctl_dg_create(drv_, DgCreateParams{8, 1, 0}), 0);
  EXPECT_EQ(ioctl_set_pd_dg_id(drv_, "guid-2", 1), 0);
  // Successful requests, wrapped or plain, write no log line.
  EXPECT_TRUE(log.lines().empty());
}

// Every request closes its own event, whatever the outcome.
TEST_F(IoctlTest, RequestsLeaveNoHandleOpen) {
  size_t before = hostsim::open_handle_count();
  // Three faults on the CPU-count code, used in the order they were added: pending then failing,
  // failing at once, pending then succeeding; the fourth call runs with no fault.
  host_->faults().add({"DeviceIoControl", "0x0004244C", FaultMode::kPending, 31, 1, 0});
  host_->faults().add({"DeviceIoControl", "0x0004244C", FaultMode::kImmediate, 31, 1, 0});
  host_->faults().add({"DeviceIoControl", "0x0004244C", FaultMode::kPendingOk, 0, 1, 0});
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), -5);
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), -5);
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), 12);
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), 12);
  // A refusal by the driver, and below it a lookup failure before any request, must leave no
  // handle open either.
  EXPECT_EQ(ioctl_dg_reset(drv_, 3), -5);  // no such group
  BlkCreateParams p{};
  std::strcpy(p.path, "\\\\?\\nothing");
  EXPECT_EQ(ioctl_blk_create(drv_, &p), -2);
  // Equal counts show that every event and the device-info list were closed.
  EXPECT_EQ(hostsim::open_handle_count(), before);
}

// Any thread may send on the shared handle at once; each waits only for its
// own completion.
TEST_F(IoctlTest, ConcurrentRequestsOnOneHandle) {
  // Pending completions on the CPU-count code and pending failures on the version code, hit by
  // whichever thread comes next.
  host_->faults().add({"DeviceIoControl", "0x0004244C", FaultMode::kPendingOk, 0, 40, 0});
  host_->faults().add({"DeviceIoControl", "0x00042460", FaultMode::kPending, 1167, 20, 0});
  std::atomic<int> cpu_ok{0}, version_failed{0}, version_ok{0};
  std::vector<std::thread> threads;
  // 8 threads of 10 iterations each: 80 calls of each kind.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (ioctl_get_cpu_nr(drv_) == 12) ++cpu_ok;
        std::string v;
        if (ioctl_get_driver_version(drv_, v) == 0 && v == "2.5.1-sim") ++version_ok;
        else ++version_failed;
      }
    });
  for (auto& t : threads) t.join();
  // Each CPU-count call answers 12, and exactly 20 version calls fail, so no completion or error
  // reached another thread's request.
  EXPECT_EQ(cpu_ok, 80);
  EXPECT_EQ(version_failed, 20);
  EXPECT_EQ(version_ok, 60);
}

// Each step of the PDO-name lookup and its result; nothing is sent to the
// driver when the lookup fails.
TEST_F(IoctlTest, PdoNameLookupFailures) {
  struct Case {
    const char* name;
    const char* path;
    const char* fault_op;  // null: none
    int result;
    std::string text;
  } cases[] = {
      {"no info list", "\\\\?\\scsi#disk&ven_x#1#{53f56307}", "SetupDiCreateDeviceInfoList", -2,
       "SetupDiCreateDeviceInfoList failed: 5"},
      {"no such interface", "\\\\?\\scsi#disk&ven_q#9#{53f56307}", nullptr, -2,
       "SetupDiOpenDeviceInterface failed: "},
      {"detail fails", "\\\\?\\scsi#disk&ven_x#1#{53f56307}", "SetupDiGetDeviceInterfaceDetail", -22,
       "SetupDiGetDeviceInterfaceDetail failed: 5"},
      {"property read fails", "\\\\?\\scsi#disk&ven_x#1#{53f56307}", "SetupDiGetDeviceProperty", -22,
       "SetupDiGetDeviceProperty failed: 5"},
      {"no PDO name", "\\\\?\\scsi#disk&ven_y#2#{53f56307}", nullptr, -22,
       "SetupDiGetDeviceProperty failed: 1168"},
      {"PDO name not a string", "\\\\?\\scsi#disk&ven_z#3#{53f56307}", nullptr, -22,
       "SetupDiGetDeviceProperty failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The armed fault fails the named SetupAPI call with error 5; the cases without one rely on
    // the machine itself: an unknown path, a device with no PDOName, and one whose PDOName is a
    // number.
    if (c.fault_op) host_->faults().add({c.fault_op, "", FaultMode::kImmediate, 5, 1, 0});
    BlkCreateParams p{};
    std::strcpy(p.path, c.path);
    testing::LogCapture log;
    // Lookup results pass through: -2 when no device is found, -22 afterwards.
    EXPECT_EQ(ioctl_blk_create(drv_, &p), c.result);
    EXPECT_TRUE(log.has(spdlog::level::err, c.text));
    EXPECT_TRUE(log.has(spdlog::level::err, std::string("Failed to get PDO name of ") + c.path));
    EXPECT_STREQ(p.path, c.path);  // not cleared: nothing was sent
    // The journal is never cleared between cases, so zero means no case sent a request.
    EXPECT_EQ(ioctl_count(), 0u);
  }
}

TEST_F(IoctlTest, BlkCreateOfUnknownPathSendsNothing) {
  BlkCreateParams p{};
  std::strcpy(p.path, "\\\\?\\nothing");
  testing::LogCapture log;
  // -2 comes from the interface lookup, before any request.
  EXPECT_EQ(ioctl_blk_create(drv_, &p), -2);
  EXPECT_EQ(ioctl_count(), 0u);
  EXPECT_TRUE(log.has("SetupDiOpenDeviceInterface failed: "));
  EXPECT_TRUE(log.has("Failed to get PDO name of \\\\?\\nothing"));
}

TEST_F(IoctlTest, TextsThatDoNotFitAreRefused) {
  // One byte over each field: 224 > 223 and 225 > 224.
  EXPECT_EQ(ioctl_forcekmem_set(drv_, std::string(224, 'n')), -22);
  EXPECT_EQ(ioctl_set_pd_dg_id(drv_, std::string(225, 'g'), 1), -22);
  EXPECT_EQ(ioctl_count(), 0u);
  // Texts of exactly the field's size are accepted and sent without a NUL.
  EXPECT_EQ(ioctl_forcekmem_set(drv_, std::string(223, 'n')), 0);
  EXPECT_EQ(ioctl_set_pd_dg_id(drv_, std::string(224, 'g'), 1), 0);
}

TEST_F(IoctlTest, InternalWriteThenReadRoundTrips) {
  uint32_t inst = query_instance();
  std::vector<uint8_t> data(8192);
  // The pattern i * 7 + 1 modulo 256, so misplaced bytes show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // Writes 8 KiB at byte 12288 for pd 5 through the controller's instance.
  InternalIoRequest w{5, inst, kIoWrite, 0, reinterpret_cast<uintptr_t>(data.data()), 4096 * 3,
                      data.size()};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, w), 0);
  json e = last_ioctl();
  // Header and data in one input buffer: 40 + 8192 bytes, and no output.
  EXPECT_EQ(e["in_size"], 40 + 8192);
  EXPECT_EQ(e["out_size"], 0);
  // A flush sends only the 40-byte header, whatever its len.
  EXPECT_EQ(ioctl_pci_internal_io(drv_, {5, inst, kIoFlush, 0, 0, 0, 4096}), 0);
  EXPECT_EQ(last_ioctl()["in_size"], 40);

  std::vector<uint8_t> back(8192);
  InternalIoRequest r{5, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(back.data()), 4096 * 3,
                      back.size()};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, r), 0);
  EXPECT_EQ(last_ioctl()["in_size"], 40);
  // The read lands directly in back, the output buffer, sized to len.
  EXPECT_EQ(last_ioctl()["out_size"], 8192);
  EXPECT_EQ(back, data);

  // The data is in the drive's backing file.
  FILE* f = std::fopen((host_.dir() / "disks/nvme0.img").c_str(), "rb");
  ASSERT_TRUE(f);
  // The same offset, 12288, as the drive position written.
  std::fseek(f, 4096 * 3, SEEK_SET);
  std::vector<uint8_t> raw(8192);
  EXPECT_EQ(std::fread(raw.data(), 1, raw.size(), f), raw.size());
  std::fclose(f);
  EXPECT_EQ(raw, data);
}

TEST_F(IoctlTest, ShortInternalReadIsAnError) {
  uint32_t inst = query_instance();
  std::vector<uint8_t> back(4096);
  // A partial completion returns fewer bytes than asked for, and the wrapper turns that into -5.
  host_->faults().add({"DeviceIoControl", "0x0004246C", FaultMode::kPartial, 0, 1, 0});
  InternalIoRequest r{5, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(back.data()), 0, 4096};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, r), -5);
  // Beyond the end of the drive (the reserve before it is the driver's, still reachable).
  InternalIoRequest past{5, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(back.data()), 128 << 20, 4096};
  // A read at 128 MiB, the drive's full size, also gives -5.
  EXPECT_EQ(ioctl_pci_internal_io(drv_, past), -5);
}

TEST_F(IoctlTest, OversizedInternalWriteIsRefusedBeforeSizing) {
  uint8_t byte = 0;
  // 0xFFFFFFFF - 39 is one more than 0xFFFFFFFF - 40, the most data that fits together with the
  // 40-byte header.
  InternalIoRequest w{1, 0, kIoWrite, 0, reinterpret_cast<uintptr_t>(&byte), 0,
                      uint64_t{0xFFFFFFFF} - 39};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, w), -22);
  // 1 << 32 bytes is one more than the 32-bit output size can carry.
  InternalIoRequest r{1, 0, kIoRead, 0, reinterpret_cast<uintptr_t>(&byte), 0, uint64_t{1} << 32};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, r), -22);
  // Both are refused before any request.
  EXPECT_EQ(ioctl_count(), 0u);
}

TEST_F(IoctlTest, StubsAnswerTheirFixedResults) {
  // The stubs accept any arguments.
  EXPECT_EQ(remove_stripe_cache_dev(1, 2), -130);
  EXPECT_EQ(unsupported_op(), -1);
}

// The main interface: the path that sorts first opens, whatever the
// enumeration order; the virtual NVMe adapter: the last matching active
// interface enumerated wins, whatever the sort order.
json two_of_each() {
  json m = hostsim::basic_machine();
  // Devices 0 and 1 of the basic machine serve as templates for the driver's devices and the
  // adapter's devices.
  json drv = m["devices"][0], vnvme = m["devices"][1];
  json devs = json::array();
  // d is taken by value, so each added device is a copy, and a later change to vnvme's properties
  // affects only devices added after it.
  auto add = [&](json d, const char* id, const char* path, bool active = true) {
    d["instance_id"] = id;
    d["interfaces"][0]["path"] = path;
    d["interfaces"][0]["active"] = active;
    devs.push_back(d);
  };
  add(drv, "ROOT\\ZEMRA\\0000", "\\\\?\\root#zemra#0000#{9}");
  add(drv, "ROOT\\ZEMRA\\0001", "\\\\?\\root#zemra#0000#{1}");  // enumerated later, sorts first
  // Its path would sort first, but it is inactive and never collected.
  add(drv, "ROOT\\ZEMRA\\0002", "\\\\?\\root#zemra#0000#{0}", false);
  // Keeps the template's matching id, so it is an adapter too, and it is enumerated first.
  add(vnvme, "ROOT\\VN\\0000", "\\\\?\\root#vn#0000#{9}");
  vnvme["properties"]["MatchingDeviceId"] = "ROOT\\ZemraWorx\\Virtual-NVMe";  // any letter case
  add(vnvme, "ROOT\\VN\\0001", "\\\\?\\root#vn#0000#{5}");  // last active match: wins
  add(vnvme, "ROOT\\VN\\0002", "\\\\?\\root#vn#0000#{7}", false);
  vnvme["properties"]["MatchingDeviceId"] = "ROOT\\OTHER\\VIRTUAL-NVME";
  add(vnvme, "ROOT\\VN\\0003", "\\\\?\\root#vn#0000#{8}");  // not the adapter
  vnvme["properties"]["MatchingDeviceId"] = "ROOT\\ZEMRAWORX\\VIRTUAL-NVME";
  add(vnvme, "ROOT\\VN\\0004", "\\\\?\\root#vn#0000#{6}", false);  // inactive: no candidate
  m["devices"] = devs;
  return m;
}

std::vector<std::string> device_opens(hostsim::Host& host) {
  std::vector<std::string> out;
  for (auto& e : host.journal().entries("CreateFile"))
    if (e["path"].get<std::string>().rfind("\\\\", 0) == 0) out.push_back(e["path"]);
  return out;
}

TEST(OpenInterfaces, MainInterfaceSortsFirstAndVnvmeLastWins) {
  hostsim::ScopedHost host(two_of_each());
  testing::LogCapture log;
  auto h = open_zemra_interface();
  ASSERT_TRUE(h);
  auto opens = host->journal().entries("CreateFile");
  // Only {1} is opened: it sorts before {9}, and the inactive {0} is never a candidate.
  ASSERT_EQ(device_opens(*host), std::vector<std::string>{"\\\\?\\root#zemra#0000#{1}"});
  // The main interface is opened for overlapped I/O, the adapter below for synchronous I/O.
  EXPECT_TRUE(opens.back()["overlapped"].get<bool>());
  EXPECT_TRUE(log.has(spdlog::level::debug, "Skip inactive interface"));
  // All paths are collected before any open, so {9} is found as well even though {1} is the one
  // that opens.
  EXPECT_TRUE(log.has(spdlog::level::debug, "found path: \\\\?\\root#zemra#0000#{9}"));
  // Cleared so device_opens sees only the adapter's open.
  host->journal().clear();
  auto v = open_vnvme_interface();
  ASSERT_TRUE(v);
  // {5} beats {9} by being enumerated later, though it sorts earlier.
  ASSERT_EQ(device_opens(*host), std::vector<std::string>{"\\\\?\\root#vn#0000#{5}"});
  EXPECT_FALSE(host->journal().entries("CreateFile").back()["overlapped"].get<bool>());
}

// The main interface's paths are tried in order until one opens.
TEST(OpenInterfaces, MainInterfaceFallsBackToTheNextPath) {
  hostsim::ScopedHost host(two_of_each());
  // The fault matches only the {1} path, so that open fails and {9} is tried next.
  host->faults().add({"CreateFile", "{1}", FaultMode::kImmediate, 5, 1, 0});
  EXPECT_TRUE(open_zemra_interface());
  EXPECT_EQ(device_opens(*host),
            (std::vector<std::string>{"\\\\?\\root#zemra#0000#{1}", "\\\\?\\root#zemra#0000#{9}"}));
  // Both main paths contain this text, so no open succeeds and the last error, 5, is logged.
  host->faults().add({"CreateFile", "root#zemra#", FaultMode::kImmediate, 5, 2, 0});
  testing::LogCapture log;
  EXPECT_FALSE(open_zemra_interface());
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile: 5"));
}

TEST(OpenInterfaces, EnumerationFailuresSkipTheDevice) {
  hostsim::ScopedHost host(two_of_each());
  struct Case {
    const char* op;
    const char* target;
    bool vnvme;
    spdlog::level::level_enum level;
    std::string text;
    const char* opened;
  } cases[] = {
      {"SetupDiEnumDeviceInterfaces", "ROOT\\ZEMRA\\0001", false, spdlog::level::err,
       "SetupDiEnumDeviceInterfaces failed", "\\\\?\\root#zemra#0000#{9}"},
      {"SetupDiGetDeviceInterfaceDetail", "ROOT\\ZEMRA\\0001", false, spdlog::level::debug,
       "SetupDiGetDeviceInterfaceDetail failed", "\\\\?\\root#zemra#0000#{9}"},
      {"SetupDiEnumDeviceInterfaces", "ROOT\\VN\\0001", true, spdlog::level::err,
       "Failed to  SetupDiEnumDeviceInterfaces(): 13", "\\\\?\\root#vn#0000#{9}"},
      {"SetupDiGetDeviceInterfaceDetail", "ROOT\\VN\\0001", true, spdlog::level::debug,
       "Failed to SetupDiGetDeviceInterfaceDetail(): 13", "\\\\?\\root#vn#0000#{9}"},
  };
  // Each case fails a step for the device that would otherwise win, so the other active device is
  // opened: {9} for both openers.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.target);
    // The size query and the read both go through the detail call.
    host->faults().add({c.op, c.target, FaultMode::kImmediate, 13, -1, 0});
    // Cleared for each case so device_opens sees only this case's opens.
    host->journal().clear();
    testing::LogCapture log;
    EXPECT_TRUE(c.vnvme ? open_vnvme_interface() : open_zemra_interface());
    // Enumeration failures are logged at error level and detail failures at debug.
    EXPECT_TRUE(log.has(c.level, c.text));
    EXPECT_EQ(device_opens(*host), std::vector<std::string>{c.opened});
    host->faults().clear();
  }
}

TEST(OpenInterfaces, NoDriverFailsWithLogLine) {
  // With no devices, every opener fails.
  hostsim::ScopedHost host(json{{"devices", json::array()}});
  testing::LogCapture log;
  EXPECT_FALSE(open_zemra_interface());
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile: "));
  EXPECT_FALSE(open_vnvme_interface());
  // With no match, the adapter opener tries the empty path and logs it as an empty name.
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile() : "));
  EXPECT_FALSE(open_handle_by_path("\\\\.\\nothing"));
  // The path opener logs the path and CreateFileA's error, here 2.
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile() \\\\.\\nothing: 2"));
}

TEST(OpenInterfaces, HandleClosesWithLastHolder) {
  hostsim::ScopedHost host(hostsim::basic_machine());
  size_t before = hostsim::open_handle_count();
  std::shared_ptr<ZemraHandle> h = open_zemra_interface();
  ASSERT_TRUE(h);
  // Opening adds exactly one host handle.
  EXPECT_EQ(hostsim::open_handle_count(), before + 1);
  auto copy = h;
  h.reset();
  // The copy still holds the handle, so it stays open.
  EXPECT_EQ(hostsim::open_handle_count(), before + 1);
  copy.reset();
  // Closed once the last holder lets go.
  EXPECT_EQ(hostsim::open_handle_count(), before);
}

}  // namespace
}  // namespace zemra
