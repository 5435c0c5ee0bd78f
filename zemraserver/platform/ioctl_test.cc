#include "zemraserver/platform/ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

using hostsim::FaultMode;
using hostsim::json;

std::string le32(uint32_t v) { return hostsim::hex(&v, 4); }

class IoctlTest : public ::testing::Test {
 protected:
  IoctlTest() : host_(machine()) { drv_ = open_zemra_interface(); }
  static json machine() {
    json m = hostsim::basic_machine(12);
    hostsim::add_nvme_drive(m, 0, 64 << 20);
    m["driver"]["version"] = "2.5.1-sim";
    // A block device for IOCTL_BLK_CREATE.
    m["disks"].push_back({{"id", "blk0"}, {"file", "disks/blk0.img"}, {"size", 1 << 20}});
    m["devices"].push_back(
        {{"instance_id", "SCSI\\DISK&VEN_X\\1"},
         {"disk", "blk0"},
         {"properties", {{"PDOName", "\\Device\\00000042"}}},
         {"interfaces", json::array({{{"class", "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"},
                                      {"path", "\\\\?\\scsi#disk&ven_x#1#{53f56307}"},
                                      {"active", true}}})}});
    return m;
  }
  json last_ioctl() {
    auto e = host_->journal().entries("DeviceIoControl");
    return e.empty() ? json() : e.back();
  }
  size_t ioctl_count() { return host_->journal().entries("DeviceIoControl").size(); }
  uint32_t query_instance() {
    PciNvmeQuery q{};
    std::strcpy(q.guid, "nqn.2024-01.io.zemra:sim:nvme0");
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
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0);
    json e = last_ioctl();
    uint32_t len = static_cast<uint32_t>(c.payload.size() / 2);
    EXPECT_EQ(e["code"], "0x0004D038");
    EXPECT_EQ(e["in_size"], len + 16);
    EXPECT_EQ(e["out_size"], len + 16);
    EXPECT_EQ(e["in"], le32(c.inner) + le32(len) + c.payload + std::string(16, '0'));
  }
}

TEST_F(IoctlTest, VirtualDriveOfUnknownGroupIsRefused) {
  VdCreateParams vd{};
  vd.dg_id = 9;
  testing::LogCapture log;
  EXPECT_EQ(ioctl_vd_create(drv_, vd), -5);
  EXPECT_TRUE(log.has(spdlog::level::err, "IOCTL_VD_CREATE with error"));
}

TEST_F(IoctlTest, PlainRequestsUseTheirCodesAndSizes) {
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
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    json e = last_ioctl();
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["in_size"], c.in_size);
    EXPECT_EQ(e["out_size"], c.out_size);
    EXPECT_EQ(e["in"].get<std::string>().substr(0, c.in.size()), c.in);
  }
  // The drive-group id sits at offset 224 of the 228 bytes.
  EXPECT_EQ(last_ioctl()["in"].get<std::string>().substr(448), le32(7));
  std::string v;
  EXPECT_EQ(ioctl_get_driver_version(drv_, v), 0);
  EXPECT_EQ(v, "2.5.1-sim");
  EXPECT_EQ(last_ioctl()["out_size"], 64);
}

TEST_F(IoctlTest, InstancesAreHandedOutLowestFree) {
  EXPECT_EQ(query_instance(), 0u);
  EXPECT_EQ(ioctl_alloc_id(drv_), 1);
  EXPECT_EQ(ioctl_alloc_id(drv_), 2);
  EXPECT_EQ(ioctl_free_id(drv_, 1), 0);
  EXPECT_EQ(ioctl_alloc_id(drv_), 1);
  EXPECT_EQ(query_instance(), 0u);  // the controller keeps its instance
  EXPECT_EQ(ioctl_free_id(drv_, 0), -5);  // not a fake drive's id
}

TEST_F(IoctlTest, ImmediateFailureLogsBothLines) {
  host_->faults().add({"DeviceIoControl", "0x0004241C", FaultMode::kImmediate, 31, 1, 0});
  testing::LogCapture log;
  EXPECT_EQ(ioctl_alloc_id(drv_), -5);
  EXPECT_TRUE(log.has(spdlog::level::err, "[271388]DeviceIoControl failed, error31"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to alloc ID, error = 31"));
}

TEST_F(IoctlTest, PendingThenFailureReturnsThePendingError) {
  host_->faults().add({"DeviceIoControl", "0x00042420", FaultMode::kPending, 1167, 1, 0});
  uint32_t error = 0, returned = 0, id = 0;
  testing::LogCapture log;
  EXPECT_FALSE(zemra_ioctl(drv_->NativeHandle(), IOCTL_FREE_ID, &id, 4, nullptr, 0, &returned, &error));
  EXPECT_EQ(error, 1167u);
  EXPECT_FALSE(log.has("DeviceIoControl failed"));
  host_->faults().add({"DeviceIoControl", "0x00042420", FaultMode::kPending, 1167, 1, 0});
  EXPECT_EQ(ioctl_free_id(drv_, 0), -5);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to free ID, error = 1167"));
  EXPECT_EQ(log.find("DeviceIoControl failed").size(), 0u);
}

TEST_F(IoctlTest, PendingThenSuccessCompletesTheRequest) {
  host_->faults().add({"DeviceIoControl", "0x0004244C", FaultMode::kPendingOk, 0, 1, 0});
  testing::LogCapture log;
  EXPECT_EQ(ioctl_get_cpu_nr(drv_), 12);
  EXPECT_TRUE(last_ioctl()["pending"].get<bool>());
  EXPECT_EQ(log.count_at_least(spdlog::level::err), 0u);
}

TEST_F(IoctlTest, QueryOfUnknownControllerIsEmpty) {
  PciNvmeQuery q{};
  std::strcpy(q.guid, "nqn.none");
  testing::LogCapture log;
  EXPECT_EQ(ioctl_query_pci_nvme(drv_, &q), -12);
  EXPECT_EQ(log.count_at_least(spdlog::level::err), 0u);
}

TEST_F(IoctlTest, QueryFailureNamesTheKey) {
  host_->faults().add({"DeviceIoControl", "0x00042410", FaultMode::kImmediate, 21, 1, 0});
  PciNvmeQuery q{};
  std::memset(q.guid, 'k', sizeof q.guid);  // fills the field, no NUL
  testing::LogCapture log;
  EXPECT_EQ(ioctl_query_pci_nvme(drv_, &q), -5);
  EXPECT_TRUE(log.has("Failed to query pci-nvme " + std::string(223, 'k') + ", error = 21"));
}

TEST_F(IoctlTest, BlkCreateByPdoName) {
  BlkCreateParams p{};
  p.nrq = 65;
  std::strcpy(p.path, "\\\\?\\SCSI#DISK&VEN_X#1#{53f56307}");
  EXPECT_EQ(ioctl_blk_create(drv_, &p), 0);
  EXPECT_EQ(p.path[0], '\0');
  EXPECT_EQ(p.driver_instance, 0u);
  EXPECT_EQ(std::u16string(p.pdo_name), u"\\Device\\00000042");
  EXPECT_EQ(last_ioctl()["in_size"], 776);
  EXPECT_EQ(ioctl_blk_destroy(drv_, 0), 0);
}

TEST_F(IoctlTest, BlkCreateOfUnknownPathSendsNothing) {
  BlkCreateParams p{};
  std::strcpy(p.path, "\\\\?\\nothing");
  testing::LogCapture log;
  EXPECT_EQ(ioctl_blk_create(drv_, &p), -2);
  EXPECT_EQ(ioctl_count(), 0u);
  EXPECT_TRUE(log.has("SetupDiOpenDeviceInterface failed: "));
  EXPECT_TRUE(log.has("Failed to get PDO name of \\\\?\\nothing"));
}

TEST_F(IoctlTest, TextsThatDoNotFitAreRefused) {
  EXPECT_EQ(ioctl_forcekmem_set(drv_, std::string(224, 'n')), -22);
  EXPECT_EQ(ioctl_set_pd_dg_id(drv_, std::string(225, 'g'), 1), -22);
  EXPECT_EQ(ioctl_count(), 0u);
  EXPECT_EQ(ioctl_forcekmem_set(drv_, std::string(223, 'n')), 0);
  EXPECT_EQ(ioctl_set_pd_dg_id(drv_, std::string(224, 'g'), 1), 0);
}

TEST_F(IoctlTest, InternalWriteThenReadRoundTrips) {
  uint32_t inst = query_instance();
  std::vector<uint8_t> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  InternalIoRequest w{5, inst, kIoWrite, 0, reinterpret_cast<uintptr_t>(data.data()), 4096 * 3,
                      data.size()};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, w), 0);
  json e = last_ioctl();
  EXPECT_EQ(e["in_size"], 40 + 8192);
  EXPECT_EQ(e["out_size"], 0);
  EXPECT_EQ(ioctl_pci_internal_io(drv_, {5, inst, kIoFlush, 0, 0, 0, 4096}), 0);
  EXPECT_EQ(last_ioctl()["in_size"], 40);

  std::vector<uint8_t> back(8192);
  InternalIoRequest r{5, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(back.data()), 4096 * 3,
                      back.size()};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, r), 0);
  EXPECT_EQ(last_ioctl()["in_size"], 40);
  EXPECT_EQ(last_ioctl()["out_size"], 8192);
  EXPECT_EQ(back, data);

  // The data is in the drive's backing file.
  FILE* f = std::fopen((host_.dir() / "disks/nvme0.img").c_str(), "rb");
  ASSERT_TRUE(f);
  std::fseek(f, 4096 * 3, SEEK_SET);
  std::vector<uint8_t> raw(8192);
  EXPECT_EQ(std::fread(raw.data(), 1, raw.size(), f), raw.size());
  std::fclose(f);
  EXPECT_EQ(raw, data);
}

TEST_F(IoctlTest, ShortInternalReadIsAnError) {
  uint32_t inst = query_instance();
  std::vector<uint8_t> back(4096);
  host_->faults().add({"DeviceIoControl", "0x0004246C", FaultMode::kPartial, 0, 1, 0});
  InternalIoRequest r{5, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(back.data()), 0, 4096};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, r), -5);
  // Beyond the end of the drive.
  InternalIoRequest past{5, inst, kIoRead, 0, reinterpret_cast<uintptr_t>(back.data()), 64 << 20, 4096};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, past), -5);
}

TEST_F(IoctlTest, OversizedInternalWriteIsRefusedBeforeSizing) {
  uint8_t byte = 0;
  InternalIoRequest w{1, 0, kIoWrite, 0, reinterpret_cast<uintptr_t>(&byte), 0,
                      uint64_t{0xFFFFFFFF} - 39};
  EXPECT_EQ(ioctl_pci_internal_io(drv_, w), -22);
  EXPECT_EQ(ioctl_count(), 0u);
}

TEST_F(IoctlTest, StubsAnswerTheirFixedResults) {
  EXPECT_EQ(remove_stripe_cache_dev(1, 2), -130);
  EXPECT_EQ(unsupported_op(), -1);
}

TEST(OpenInterfaces, MainInterfaceSortsFirstAndVnvmeLastWins) {
  json m = hostsim::basic_machine();
  auto& devs = m["devices"];
  json drv2 = devs[0];
  drv2["instance_id"] = "ROOT\\ZEMRA\\0001";
  drv2["interfaces"][0]["path"] = "\\\\?\\root#zemra#0000#{1}";  // sorts before the first
  devs.insert(devs.begin(), drv2);
  json inactive = devs[1];
  inactive["instance_id"] = "ROOT\\ZEMRA\\0002";
  inactive["interfaces"][0]["path"] = "\\\\?\\root#zemra#0000#{0}";
  inactive["interfaces"][0]["active"] = false;
  devs.push_back(inactive);
  json vn2 = devs[2];
  vn2["instance_id"] = "ROOT\\ZEMRAWORX_VIRTUAL-NVME\\0001";
  vn2["properties"]["MatchingDeviceId"] = "ROOT\\ZemraWorx\\Virtual-NVMe";
  vn2["interfaces"][0]["path"] = "\\\\?\\root#zemraworx_virtual-nvme#0001#{x}";
  devs.push_back(vn2);
  hostsim::ScopedHost host(m);
  testing::LogCapture log;
  auto h = open_zemra_interface();
  ASSERT_TRUE(h);
  auto opens = host->journal().entries("CreateFile");
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back()["path"], "\\\\?\\root#zemra#0000#{1}");
  EXPECT_TRUE(opens.back()["overlapped"].get<bool>());
  EXPECT_TRUE(log.has(spdlog::level::debug, "Skip inactive interface"));
  auto v = open_vnvme_interface();
  ASSERT_TRUE(v);
  opens = host->journal().entries("CreateFile");
  EXPECT_EQ(opens.back()["path"], "\\\\?\\root#zemraworx_virtual-nvme#0001#{x}");
  EXPECT_FALSE(opens.back()["overlapped"].get<bool>());
}

TEST(OpenInterfaces, NoDriverFailsWithLogLine) {
  hostsim::ScopedHost host(json{{"devices", json::array()}});
  testing::LogCapture log;
  EXPECT_FALSE(open_zemra_interface());
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile: "));
  EXPECT_FALSE(open_vnvme_interface());
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile() : "));
  EXPECT_FALSE(open_handle_by_path("\\\\.\\nothing"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile() \\\\.\\nothing: 2"));
}

TEST(OpenInterfaces, HandleClosesWithLastHolder) {
  hostsim::ScopedHost host(hostsim::basic_machine());
  size_t before = hostsim::open_handle_count();
  std::shared_ptr<ZemraHandle> h = open_zemra_interface();
  ASSERT_TRUE(h);
  EXPECT_EQ(hostsim::open_handle_count(), before + 1);
  auto copy = h;
  h.reset();
  EXPECT_EQ(hostsim::open_handle_count(), before + 1);
  copy.reset();
  EXPECT_EQ(hostsim::open_handle_count(), before);
}

}  // namespace
}  // namespace zemra
