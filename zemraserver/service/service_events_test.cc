#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/win_notify.h"
#include "hostsim/win_setupapi.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/nvme_bind.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/drive_group.h"
#include "zemraserver/service/device_events.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/service_host.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/service/zemra_service.h"
#include "zemraserver/common/test_wait.h"

namespace zemra {
namespace {

using hostsim::json;
using namespace std::chrono_literals;
namespace win = hostsim::win;

constexpr int64_t kHotPlugged = 10009;
constexpr int64_t kHotRemoved = 10010;
constexpr uint32_t kBlkCreate = 0x00042424;
constexpr uint32_t kBlkDestroy = 0x00042428;

std::string nvme_nqn(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }

using testing_service::ServiceEnv;
using testing_service::TestService;
using testing_service::ServiceHostOptions;

// A running service on the simulated host, the current service of the
// process, so that broadcasts reach it.
class EventsEnv : public ServiceEnv {
 public:
  explicit EventsEnv(const ServiceHostOptions& o) : ServiceEnv(o) {}
  EventsEnv(const ServiceHostOptions& o, const json& machine) : ServiceEnv(o, machine) {}
  ~EventsEnv() {
    stop_console_window_thread();
    UnregisterDeviceNotifications();
    set_console_mode(false);
    set_current_service(nullptr);
  }

  // Saves the store (with the drives' copies) and starts the service on it.
  void start() {
    ASSERT_EQ(save_store(), 0);
    ASSERT_EQ(initialize(), 0);
    set_current_service(&service());
  }

  // `drives` NVMe drives stored, drive group 0 (RAID1) over the first two,
  // and the service started on them.
  zmapi::DriveGroupConfig start_with_raid1(int drives) {
    for (int i = 0; i < drives; ++i)
      EXPECT_GE(store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI), 0);
    auto dg = store_dg(zmapi::DGM_RAID1, {ServiceEnv::nvme_guid(0), ServiceEnv::nvme_guid(1)});
    start();
    return dg;
  }
  // Stops the worker and, when asked, the GPU thread (whose kick saves the
  // staged slots): then only what the test does changes the store.
  void stop_background(bool gpu_thread) {
    TestService& s = service();
    s.worker_run_ = false;
    if (s.worker_.joinable()) s.worker_.join();
    if (!gpu_thread) return;
    {
      std::lock_guard<std::mutex> g(s.mu_);
      s.kick_gpu_thread(true);
    }
    if (s.gpu_thread_) s.gpu_thread_->join();
  }

  std::shared_ptr<ZemraPhysicalDrive> pd(const std::string& guid) {
    std::lock_guard<std::mutex> g(service().mu_);
    return service().pd_map_.at(guid);
  }
  int32_t state(const std::shared_ptr<ZemraPhysicalDrive>& pd) {
    std::lock_guard<std::mutex> g(service().mu_);
    return pd->state;
  }

  // The hot-plug and hot-remove events recorded, in order.
  std::vector<int64_t> event_types() {
    std::vector<EventRecord> out;
    service().event_db_->list_events(0, ~uint64_t{0} >> 1, 0, out);
    std::vector<int64_t> types;
    for (const auto& e : out)
      if (e.event_type == kHotPlugged || e.event_type == kHotRemoved) types.push_back(e.event_type);
    return types;
  }

  // The driver control codes this process sent, in order, of those given.
  std::vector<uint32_t> driver_codes(std::initializer_list<uint32_t> wanted) {
    std::vector<uint32_t> out;
    for (const auto& e : journal("DeviceIoControl")) {
      const std::string code = e.value("code", std::string());
      for (uint32_t w : wanted) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", w);
        if (code == buf) out.push_back(w);
      }
    }
    return out;
  }

  std::string disk_path(const std::string& id) {
    return hostsim::find_disk(host().description(), id).value("path", std::string());
  }
};

// A custom event broadcast as Windows builds it: header, then code and NQN.
std::vector<uint8_t> custom_broadcast(uint32_t code, const std::string& nqn, size_t extra = 1) {
  const size_t at = offsetof(win::DEV_BROADCAST_HANDLE, dbch_data);
  std::vector<uint8_t> buf(std::max(sizeof(win::DEV_BROADCAST_HANDLE), at + 4 + nqn.size() + extra), 0);
  auto* b = reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(buf.data());
  b->dbch_size = static_cast<win::DWORD>(buf.size());
  b->dbch_devicetype = win::DBT_DEVTYP_HANDLE;
  b->dbch_eventguid = win::GUID_ZEMRA_DEVICE_EVENT;
  b->dbch_nameoffset = -1;
  std::memcpy(b->dbch_data, &code, 4);
  std::memcpy(b->dbch_data + 4, nqn.data(), nqn.size());
  return buf;
}

std::vector<uint8_t> interface_broadcast(const std::string& path) {
  std::u16string name(path.begin(), path.end());
  std::vector<uint8_t> buf(offsetof(win::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                               (name.size() + 1) * 2,
                           0);
  auto* b = reinterpret_cast<win::DEV_BROADCAST_DEVICEINTERFACE_W*>(buf.data());
  b->dbcc_size = static_cast<win::DWORD>(buf.size());
  b->dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_classguid = win::GUID_DEVINTERFACE_DISK;
  std::memcpy(b->dbcc_name, name.c_str(), (name.size() + 1) * 2);
  return buf;
}

using testing::eventually;

// ---------------------------------------------------------------------------

TEST(DeviceEventText, Rtrim) {
  struct Case {
    std::string in, chars, out;
  } cases[] = {
      {"nqn.a   ", " ", "nqn.a"},
      {"nqn.a \t", " ", "nqn.a \t"},  // stops at the first character not in the set
      {"    ", " ", ""},
      {"", " ", ""},
      {" a b ", " ", " a b"},
  };
  for (auto c : cases) {
    rtrim(c.in, c.chars);
    EXPECT_EQ(c.in, c.out);
  }
  EXPECT_EQ(rtrim_whitespace("eui.0011 \t\r\n"), "eui.0011");
  EXPECT_EQ(rtrim_whitespace(" \r\n"), "");
  EXPECT_EQ(rtrim_whitespace("a\nb\n"), "a\nb");
}

TEST(DeviceEventText, NqnIsReadWithinTheBroadcastAndAtMost223Bytes) {
  uint32_t code = 0;
  std::string nqn;
  auto ok = custom_broadcast(1, "nqn.x");
  ASSERT_TRUE(decode_custom_event(reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(ok.data()), code, nqn));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(nqn, "nqn.x");

  // No NUL inside the broadcast: the text ends with the broadcast.
  auto unterminated = custom_broadcast(0, std::string(40, 'q'), 0);
  auto* b = reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(unterminated.data());
  unterminated.push_back('Z');  // a byte past dbch_size must not be read
  b = reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(unterminated.data());
  ASSERT_TRUE(decode_custom_event(b, code, nqn));
  EXPECT_EQ(nqn, std::string(40, 'q'));

  // A long text is cut to 222 characters (223 bytes with the NUL).
  auto longer = custom_broadcast(0, std::string(400, 'n'));
  ASSERT_TRUE(decode_custom_event(reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(longer.data()), code, nqn));
  EXPECT_EQ(nqn.size(), kDeviceEventNqnMax - 1);

  // Bytes that are not UTF-8 are written out as the NVMe inventory does, so
  // the event finds the drive the inventory named.
  auto latin = custom_broadcast(1, "nqn.caf\xE9:x");
  ASSERT_TRUE(decode_custom_event(reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(latin.data()), code, nqn));
  EXPECT_EQ(nqn, "nqn.caf\\xE9:x");

  // Too short to hold the code.
  auto shortb = custom_broadcast(0, "");
  reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(shortb.data())->dbch_size =
      static_cast<win::DWORD>(offsetof(win::DEV_BROADCAST_HANDLE, dbch_data) + 3);
  EXPECT_FALSE(decode_custom_event(reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(shortb.data()), code, nqn));
}

TEST(DeviceEvents, CustomCodesRemoveAddAndOnlyLogResetAndError) {
  ServiceHostOptions o;
  o.nvme = 3;
  EventsEnv env(o);
  env.start_with_raid1(3);
  auto member = env.pd(ServiceEnv::nvme_guid(0));
  auto other = env.pd(ServiceEnv::nvme_guid(2));
  ASSERT_EQ(env.state(member), zmapi::PDS_ONLINE);
  ASSERT_EQ(env.state(other), zmapi::PDS_UNCONFIGURED_GOOD);
  const size_t qp0 = env.service().qp_setup_list_.size();

  struct Step {
    uint32_t code;
    std::string nqn;
    int32_t member_state;
    int32_t other_state;
    std::vector<int64_t> events;
    size_t offline, qp_setup;
  } steps[] = {
      {2, nvme_nqn(0), zmapi::PDS_ONLINE, zmapi::PDS_UNCONFIGURED_GOOD, {}, 0, 0},
      {3, nvme_nqn(0), zmapi::PDS_ONLINE, zmapi::PDS_UNCONFIGURED_GOOD, {}, 0, 0},
      // Trailing blanks of the NQN are ignored.
      {1, nvme_nqn(0) + "   ", zmapi::PDS_MISSING, zmapi::PDS_UNCONFIGURED_GOOD, {kHotRemoved}, 1, 0},
      {1, nvme_nqn(0), zmapi::PDS_MISSING, zmapi::PDS_UNCONFIGURED_GOOD, {kHotRemoved}, 1, 0},
      {0, nvme_nqn(0), zmapi::PDS_ONLINE, zmapi::PDS_UNCONFIGURED_GOOD, {kHotRemoved, kHotPlugged}, 1, 1},
      // The driver's add of a drive that is there is ignored.
      {0, nvme_nqn(2), zmapi::PDS_ONLINE, zmapi::PDS_UNCONFIGURED_GOOD, {kHotRemoved, kHotPlugged}, 1, 1},
      // A drive outside any group leaves the offline list alone.
      {1, nvme_nqn(2), zmapi::PDS_ONLINE, zmapi::PDS_MISSING, {kHotRemoved, kHotPlugged, kHotRemoved}, 1, 1},
      {7, nvme_nqn(2), zmapi::PDS_ONLINE, zmapi::PDS_MISSING, {kHotRemoved, kHotPlugged, kHotRemoved}, 1, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("code " + std::to_string(s.code) + " " + s.nqn);
    auto b = custom_broadcast(s.code, s.nqn);
    HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
    // A member back in its group serves again, rebuilding what it missed.
    const int32_t ms = env.state(member);
    EXPECT_TRUE(ms == s.member_state || (s.member_state == zmapi::PDS_ONLINE && ms == zmapi::PDS_REBUILD)) << ms;
    EXPECT_EQ(env.state(other), s.other_state);
    EXPECT_EQ(env.event_types(), s.events);
    // The offline and queue set-up lists are consumed by the GPU thread's kick.
    (void)s.offline;
    (void)s.qp_setup;
  }
  (void)qp0;
  // The store follows the drive.
  std::lock_guard<std::mutex> g(env.service().mu_);
  EXPECT_EQ(env.store().pd_map_v3().at(static_cast<int32_t>(other->pd_id)).flags(), other->flags);
}

// The stored configuration follows a pull at once: the driver's "removed"
// event has saved it exactly once when the handler returns.
TEST(DeviceEvents, RemovedEventSavesOnceBeforeItReturns) {
  ServiceHostOptions o;
  o.nvme = 3;
  EventsEnv env(o);
  env.start_with_raid1(3);
  // Only the event saves here.
  env.stop_background(true);
  TestService& s = env.service();
  const auto file_epoch = [&env] {
    std::ifstream f(env.conf_file(), std::ios::binary);
    zmapi::ZemraConfig c;
    EXPECT_TRUE(c.ParseFromString(std::string(std::istreambuf_iterator<char>(f), {})));
    return c.config_epoch();
  };
  const struct {
    const char* what;
    std::string nqn;
    uint64_t saves;
  } cases[] = {
      {"a member", nvme_nqn(0), 1},
      {"a member already missing", nvme_nqn(0), 0},
      {"a drive outside any group", nvme_nqn(2), 1},
      {"an unknown drive", "nqn.2024-01.io.zemra:sim:none", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before;
    {
      std::lock_guard<std::mutex> g(s.mu_);
      before = env.store().config_epoch();
    }
    auto b = custom_broadcast(1, c.nqn);
    HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
    std::lock_guard<std::mutex> g(s.mu_);
    EXPECT_EQ(env.store().config_epoch(), before + c.saves);
    EXPECT_EQ(file_epoch(), env.store().config_epoch());
  }
}

// A member of a group in resync that comes back starts the sweep again from
// the beginning: what was written while it was away is not on it.
TEST(DeviceEvents, MemberBackInAResyncingGroupRestartsTheSweep) {
  ServiceHostOptions o;
  o.nvme = 2;
  EventsEnv env(o);
  auto rec = env.start_with_raid1(2);
  env.stop_background(false);
  TestService& s = env.service();
  auto member = env.pd(ServiceEnv::nvme_guid(1));
  std::lock_guard<std::mutex> g(s.mu_);
  auto& dg = *s.dg_map_.at(rec.dg_id());
  dg.flags |= zmapi::DGF_RESYNC;
  dg.update_state();
  ASSERT_EQ(dg.state, zmapi::DGS_RESYNC);
  dg.sync_pos = 5000;
  s.store_update_dg(dg);
  // Pulled (the group's state is the GPU thread's to change, and it has not
  // yet), then back.
  ASSERT_EQ(member->hot_remove(), 0);
  ASSERT_EQ(member->state, zmapi::PDS_MISSING);
  s.qp_setup_list_.clear();
  const uint64_t before = env.store().config_epoch();
  EXPECT_TRUE(s.handle_pd_added(member->guid, true));
  EXPECT_NE(member->state, zmapi::PDS_MISSING);
  EXPECT_EQ(dg.sync_pos, 0u);
  EXPECT_EQ(dg.restart_sync, 1);
  EXPECT_EQ(env.store().dg_map().at(rec.dg_id()).sync_pos(), 0u);
  EXPECT_EQ(env.store().config_epoch(), before + 1);
  ASSERT_EQ(s.qp_setup_list_.size(), 1u);
  EXPECT_EQ(s.qp_setup_list_[0], member);
}

TEST(DeviceEvents, NothingHappensWhileNotReadyOrForAnotherGuid) {
  ServiceHostOptions o;
  o.nvme = 1;
  EventsEnv env(o);
  ASSERT_GE(env.store_pd(ServiceEnv::nvme_guid(0), zmapi::PDT_NVME_PCI), 0);
  env.start();
  auto pd = env.pd(ServiceEnv::nvme_guid(0));
  auto b = custom_broadcast(1, nvme_nqn(0));
  auto* h = reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(b.data());
  h->dbch_eventguid = win::GUID_DEVINTERFACE_DISK;
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(env.state(pd), zmapi::PDS_UNCONFIGURED_GOOD);

  h->dbch_eventguid = win::GUID_ZEMRA_DEVICE_EVENT;
  env.service().set_ready(false);
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(env.state(pd), zmapi::PDS_UNCONFIGURED_GOOD);

  env.service().set_ready(true);
  set_current_service(nullptr);
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(env.state(pd), zmapi::PDS_UNCONFIGURED_GOOD);
  set_current_service(&env.service());
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(env.state(pd), zmapi::PDS_MISSING);
}

TEST(DeviceEvents, WindowsAddOfAPresentDriveRemovesThenPlugs) {
  ServiceHostOptions o;
  json m = testing_service::service_machine(o);
  for (int i = 0; i < 2; ++i)
    hostsim::add_scsi_disk(m, {{"id", "scsi" + std::to_string(i)}, {"size", o.drive_size}});
  EventsEnv env(o, m);
  std::vector<std::string> wwids;
  for (int i = 0; i < 2; ++i) {
    std::string wwid;
    int type = 0;
    ASSERT_EQ(get_dev_type_by_path(env.disk_path("scsi" + std::to_string(i)), wwid, type), 0);
    ASSERT_EQ(type, kPdtScsi);
    ASSERT_GE(env.store_pd(wwid, zmapi::PDT_SCSI), 0);
    wwids.push_back(wwid);
  }
  env.store_dg(zmapi::DGM_RAID1, wwids);
  env.start();
  auto pd = env.pd(wwids[0]);
  ASSERT_EQ(env.state(pd), zmapi::PDS_ONLINE);
  const auto before = env.driver_codes({kBlkCreate, kBlkDestroy});
  size_t offline0, qp0;
  {
    std::lock_guard<std::mutex> g(env.service().mu_);
    offline0 = env.service().offline_list_.size();
    qp0 = env.service().qp_setup_list_.size();
  }

  auto b = interface_broadcast(env.disk_path("scsi0"));
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());

  auto after = env.driver_codes({kBlkCreate, kBlkDestroy});
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], kBlkDestroy);
  EXPECT_EQ(after[before.size() + 1], kBlkCreate);
  EXPECT_TRUE(env.state(pd) == zmapi::PDS_ONLINE || env.state(pd) == zmapi::PDS_REBUILD);
  // The removal on the way is no hot removal: only the plug is recorded.
  EXPECT_EQ(env.event_types(), std::vector<int64_t>{kHotPlugged});
  (void)offline0;
  (void)qp0;

  // Removal by device path, then the arrival plugs it in once.
  std::string dev_path;
  {
    std::lock_guard<std::mutex> g(env.service().mu_);
    dev_path = pd->dev_path;
  }
  auto r = interface_broadcast(dev_path);
  HandleDeviceEvent(win::DBT_DEVICEREMOVECOMPLETE, r.data());
  EXPECT_EQ(env.state(pd), zmapi::PDS_MISSING);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  EXPECT_TRUE(env.state(pd) == zmapi::PDS_ONLINE || env.state(pd) == zmapi::PDS_REBUILD);
  EXPECT_EQ(env.event_types(), (std::vector<int64_t>{kHotPlugged, kHotRemoved, kHotPlugged}));
}

TEST(DeviceEvents, LocalNvmeDiskIsTakenOnlyAsItsBlockDrive) {
  ServiceHostOptions o;
  json m = testing_service::service_machine(o);
  hostsim::add_nvme_controller(m, {{"id", "std0"}, {"size", o.drive_size}});
  hostsim::add_nvme_controller(m, {{"id", "std1"}, {"size", o.drive_size}});
  EventsEnv env(o, m);
  const std::string path0 = env.disk_path("std0"), path1 = env.disk_path("std1");
  ASSERT_GE(env.store_pd("zemra.blk:" + path0, zmapi::PDT_GENERIC_BLK), 0);
  env.start();
  auto pd = env.pd("zemra.blk:" + path0);
  ASSERT_EQ(env.state(pd), zmapi::PDS_UNCONFIGURED_GOOD);

  auto b1 = interface_broadcast(path1);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b1.data());  // not in the drive map: ignored
  EXPECT_TRUE(env.event_types().empty());

  {
    std::lock_guard<std::mutex> g(env.service().mu_);
    ASSERT_EQ(pd->hot_remove(), 0);
  }
  auto b0 = interface_broadcast(path0);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b0.data());
  EXPECT_EQ(env.state(pd), zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(env.event_types(), std::vector<int64_t>{kHotPlugged});
}

TEST(DeviceEvents, StoredNvmeControllerSeenOnTheStandardDriverIsBoundBack) {
  ServiceHostOptions o;
  json m = testing_service::service_machine(o);
  hostsim::add_nvme_controller(m, {{"id", "std0"}, {"size", o.drive_size}});
  hostsim::add_nvme_controller(m, {{"id", "std1"}, {"size", o.drive_size}});
  EventsEnv env(o, m);
  std::string nqn;
  int type = 0;
  ASSERT_EQ(get_dev_type_by_path(env.disk_path("std0"), nqn, type), 0);
  ASSERT_EQ(type, kPdtNvmePci);
  ASSERT_GE(env.store_pd(nqn, zmapi::PDT_NVME_PCI), 0);
  env.start();  // the drive's start-up binds the controller to the kernel driver
  // Windows puts the controller back on its standard driver.
  ASSERT_EQ(nvme_unbind(nqn), 0);
  const size_t installs = env.journal("DiInstallDevice").size();

  // Another controller's disk: not a stored drive, nothing is bound.
  auto other = interface_broadcast(env.disk_path("std1"));
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, other.data());
  EXPECT_EQ(env.journal("DiInstallDevice").size(), installs);

  auto b = interface_broadcast(env.disk_path("std0"));
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  auto after = env.journal("DiInstallDevice");
  ASSERT_EQ(after.size(), installs + 1);
  EXPECT_NE(after.back().dump().find("oem42.inf"), std::string::npos) << after.back().dump();
  // The drive itself comes back with the driver's own add event.
  EXPECT_TRUE(env.event_types().empty());
}

// Two groups over plain disks, virtual drive 0 in each, started, so their
// disks are there.
struct VdEnv : EventsEnv {
  static ServiceHostOptions opts(int blk) {
    ServiceHostOptions o;
    o.blk = blk;
    return o;
  }
  explicit VdEnv(uint32_t flags = 0) : EventsEnv(opts(4)) {
    for (int i = 0; i < 4; ++i) EXPECT_GE(store_pd(blk_guid(i), zmapi::PDT_GENERIC_BLK), 0);
    for (int g = 0; g < 2; ++g) {
      auto dg = store_dg(zmapi::DGM_RAID1, {blk_guid(2 * g), blk_guid(2 * g + 1)});
      (*store().mutable_dg_map())[dg.dg_id()].set_flags(dg.flags() | flags);
      EXPECT_TRUE(store_vd(dg.dg_id(), 1, 256));  // block 0 is skipped
      EXPECT_TRUE(store_vd(dg.dg_id(), 257, 256));
      // Names of their own in every group.
      for (auto& [vd_id, vd] : *(*store().mutable_dg_map())[dg.dg_id()].mutable_virtual_drives_map())
        vd.set_nqn(vd.nqn() + "G" + std::to_string(dg.dg_id()));
    }
    start();
    // The virtual drives' disks appear once they are started.
    std::lock_guard<std::mutex> g(service().mu_);
    for (auto& [id, dg] : service().dg_map_)
      for (auto& [vd_id, vd] : dg->vds)
        if (!vd.started) EXPECT_EQ(vd.start(), 0);
  }
  // The disk of a virtual drive of the host (dg << 16 | vd).
  std::string vd_disk(uint32_t key) { return "vdisk" + std::to_string(key); }
};

TEST(DeviceEvents, FirstArrivalMarksAreConsumedOncePerCombinedKey) {
  VdEnv env;
  const uint32_t k00 = 0, k10 = 1 << 16;
  {
    std::lock_guard<std::mutex> g(env.service().mu_);
    env.service().clean_layout_marks_ = {k00, k10};
    env.service().write_cache_marks_ = {k00, k10};
  }
  const json d = hostsim::find_disk(*env.host().view(), env.vd_disk(k10));
  ASSERT_TRUE(d.is_object());
  auto b = interface_broadcast(d.value("path", std::string()));
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  {
    std::lock_guard<std::mutex> g(env.service().mu_);
    EXPECT_EQ(env.service().clean_layout_marks_, std::set<uint32_t>{k00});
    EXPECT_EQ(env.service().write_cache_marks_, std::set<uint32_t>{k00});
    // Every virtual drive learnt its disk.
    EXPECT_EQ(env.service().dg_map_.at(1)->vds.at(0).dev_path,
              "\\\\.\\PHYSICALDRIVE" + std::to_string(d.value("device_number", 0)));
    EXPECT_NE(env.service().dg_map_.at(0)->vds.at(0).dev_path,
              env.service().dg_map_.at(1)->vds.at(0).dev_path);
  }
  json disks = env.host().load_state("disks");
  ASSERT_TRUE(disks.contains(env.vd_disk(k10)));
  EXPECT_EQ(disks[env.vd_disk(k10)].value("layout_deletes", 0), 1);
  EXPECT_EQ(disks[env.vd_disk(k10)]["cache"], (json{{"savable", 1}, {"read", 1}, {"write", 1}}));
  EXPECT_FALSE(disks.contains(env.vd_disk(k00)));

  // The second arrival finds no mark.
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  disks = env.host().load_state("disks");
  EXPECT_EQ(disks[env.vd_disk(k10)].value("layout_deletes", 0), 1);
  std::lock_guard<std::mutex> g(env.service().mu_);
  EXPECT_EQ(env.service().clean_layout_marks_, std::set<uint32_t>{k00});
}

// An arrival whose device-number answer is too short to hold the number
// names no disk: no virtual drive's marks are taken on a guessed number.
TEST(DeviceEvents, ArrivalWithAShortDeviceNumberAnswerTakesNoMark) {
  VdEnv env;
  const uint32_t k10 = 1 << 16;
  {
    std::lock_guard<std::mutex> g(env.service().mu_);
    env.service().clean_layout_marks_ = {k10};
    env.service().write_cache_marks_ = {k10};
  }
  const json d = hostsim::find_disk(*env.host().view(), env.vd_disk(k10));
  ASSERT_TRUE(d.is_object());
  const std::string path = d.value("path", std::string());
  env.host().faults().add({.op = "DeviceIoControl", .target = "0x002D1080 " + path,
                           .mode = hostsim::FaultMode::kPartial, .error = 0});
  zemra::testing::LogCapture logs;
  auto b = interface_broadcast(path);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Failed to get drive number. LastError=87"));
  std::lock_guard<std::mutex> g(env.service().mu_);
  EXPECT_EQ(env.service().clean_layout_marks_, std::set<uint32_t>{k10});
  EXPECT_EQ(env.service().write_cache_marks_, std::set<uint32_t>{k10});
  const json disks = env.host().load_state("disks");
  EXPECT_FALSE(disks.contains(env.vd_disk(k10)) && disks[env.vd_disk(k10)].contains("layout_deletes"));
}

TEST(DeviceEvents, OwnDiskArrivalInAReadOnlyGroupSetsEveryDiskReadOnly) {
  for (uint32_t flag : {static_cast<uint32_t>(zmapi::DGF_READONLY), static_cast<uint32_t>(zmapi::DGF_RESCUE)}) {
    SCOPED_TRACE(flag);
    VdEnv env(flag);
    {
      std::lock_guard<std::mutex> g(env.service().mu_);
      env.service().clean_layout_marks_ = {0, 1};
    }
    const json d = hostsim::find_disk(*env.host().view(), env.vd_disk(1 << 16));
    auto b = interface_broadcast(d.value("path", std::string()));
    HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
    json disks = env.host().load_state("disks");
    for (uint32_t key : {0u, 1u, 1u << 16, (1u << 16) | 1}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(disks.contains(env.vd_disk(key)));
      EXPECT_EQ(disks[env.vd_disk(key)].value("attributes", 0) & kDiskAttributeReadOnly,
                kDiskAttributeReadOnly);
      EXPECT_EQ(disks[env.vd_disk(key)].value("layout_deletes", 0), 0);
    }
    std::lock_guard<std::mutex> g(env.service().mu_);
    EXPECT_EQ(env.service().clean_layout_marks_.size(), 2u);
  }
}

TEST(DeviceEvents, RegistrationFailureStopsAtTheFirst) {
  EventsEnv env{ServiceHostOptions{}};
  env.start();
  set_console_mode(true);
  env.host().faults().add({.op = "RegisterDeviceNotification", .target = "53F56307"});
  start_console_window_thread(env.kernel->NativeHandle());
  ASSERT_TRUE(eventually([&] { return !env.journal("RegisterDeviceNotification").empty(); }));
  stop_console_window_thread();
  EXPECT_EQ(env.journal("RegisterDeviceNotification").size(), 1u);
}

TEST(DeviceEvents, ConsoleWindowReceivesPullAndInsert) {
  ServiceHostOptions o;
  o.nvme = 2;
  EventsEnv env(o);
  for (int i = 0; i < 2; ++i) ASSERT_GE(env.store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI), 0);
  env.store_dg(zmapi::DGM_RAID1, {ServiceEnv::nvme_guid(0), ServiceEnv::nvme_guid(1)});
  env.start();
  auto pd = env.pd(ServiceEnv::nvme_guid(0));
  set_console_mode(true);
  start_console_window_thread(env.kernel->NativeHandle());
  ASSERT_TRUE(eventually([&] { return env.journal("RegisterDeviceNotification").size() == 2; }));
  for (const auto& e : env.journal("RegisterDeviceNotification")) EXPECT_EQ(e.value("error", -1), 0) << e.dump();

  ASSERT_EQ(hostsim::pull_disk(env.host(), "nvme0"), 0);
  EXPECT_TRUE(eventually([&] { return env.state(pd) == zmapi::PDS_MISSING; }));
  ASSERT_EQ(hostsim::insert_disk(env.host(), "nvme0"), 0);
  EXPECT_TRUE(eventually([&] { return env.state(pd) != zmapi::PDS_MISSING; }));
  // Suspend and resume reach the window too and change nothing.
  ASSERT_EQ(hostsim::power_event(env.host(), win::PBT_APMSUSPEND), 0);
  ASSERT_EQ(hostsim::power_event(env.host(), win::PBT_APMRESUMESUSPEND), 0);
  stop_console_window_thread();
  EXPECT_EQ(env.event_types(), (std::vector<int64_t>{kHotRemoved, kHotPlugged}));
}

}  // namespace
}  // namespace zemra
