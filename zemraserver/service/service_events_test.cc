#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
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
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/drive_group.h"
#include "zemraserver/service/device_events.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/service_host.h"
#include "zemraserver/service/zemra_service.h"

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

class EventsService : public ZemraService {
 public:
  using ZemraService::ZemraService;
  using ZemraService::clean_layout_marks_;
  using ZemraService::dg_map_;
  using ZemraService::event_db_;
  using ZemraService::mu_;
  using ZemraService::handle_pd_added;
  using ZemraService::handle_pd_removed;
  using ZemraService::offline_list_;
  using ZemraService::pd_map_;
  using ZemraService::qp_setup_list_;
  using ZemraService::set_ready;
  using ZemraService::write_cache_marks_;
};

// A ready service on a simulated host, with drives filed by hand.
class EventsEnv {
 public:
  explicit EventsEnv(const json& machine) : host_(machine) {
    char tmpl[] = "/tmp/zemra-events-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    kernel = open_zemra_interface();
    store = std::make_shared<zmapi::ZemraConfig>();
    service = std::make_shared<EventsService>(kernel, 8, nullptr, store);
    service->event_db_ = ZemraEventDB::open((tmp_ / "event.db").string(), (tmp_ / "none.json").string());
    clear_ipc_page(page);
    service->set_ready(true);
    set_current_service(service.get());
  }
  ~EventsEnv() {
    stop_console_window_thread();
    UnregisterDeviceNotifications();
    set_current_service(nullptr);
    service.reset();
    ZemraLedManager::release_instance();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  hostsim::Host& host() { return *host_; }

  // A drive brought up from a fresh record and filed in the drive map.
  std::shared_ptr<ZemraPhysicalDrive> add_drive(int32_t type, const std::string& guid,
                                                int32_t dg_id = -1, uint32_t flags = 0) {
    const int32_t pd_id = ZemraConfig::add_pd(*store, guid, type, flags, -1, 1000, 0, 0);
    zmapi::PhysicalDriveConfig r = store->pd_map_v3().at(pd_id);
    r.set_dg_id(dg_id);
    auto pd = ZemraPhysicalDrive::create(kernel, nullptr, nullptr, nullptr, &page, r);
    service->pd_map_[guid] = pd;
    return pd;
  }

  std::shared_ptr<ZemraDriveGroup> add_group(int32_t dg_id, ZemraDriveGroup::Members members,
                                             uint32_t flags = 0) {
    auto dg = std::make_shared<ZemraDriveGroup>(dg_id, zmapi::DGM_RAID1, 1024, std::move(members),
                                                &page, kernel, flags, 1, ~uint64_t{0},
                                                zmapi::RBS_NORMAL);
    service->dg_map_[dg_id] = dg;
    return dg;
  }

  void add_vd(ZemraDriveGroup& dg, int32_t vd_id, const std::string& nqn) {
    zmapi::VirtualDriveConfig c;
    c.set_dg_id(dg.dg_id);
    c.set_vd_id(vd_id);
    c.set_nqn(nqn);
    c.set_block_num(256);
    dg.vds.emplace(vd_id, ZemraVirtualDrive(&dg, c, kernel));
  }

  std::vector<int64_t> event_types() {
    std::vector<EventRecord> out;
    service->event_db_->list_events(0, ~uint64_t{0} >> 1, 0, out);
    std::vector<int64_t> types;
    for (const auto& e : out) types.push_back(e.event_type);
    return types;
  }

  // The driver control codes this process sent, in order, of those given.
  std::vector<uint32_t> driver_codes(std::initializer_list<uint32_t> wanted) {
    std::vector<uint32_t> out;
    for (const auto& e : host_->journal().entries("DeviceIoControl")) {
      const std::string code = e.value("code", std::string());
      for (uint32_t w : wanted) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", w);
        if (code == buf) out.push_back(w);
      }
    }
    return out;
  }

  std::shared_ptr<ZemraHandle> kernel;
  std::shared_ptr<zmapi::ZemraConfig> store;
  std::shared_ptr<EventsService> service;
  IPCPage page{};

 private:
  hostsim::ScopedHost host_;
  std::filesystem::path tmp_;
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

json nvme_machine(int n) {
  json m = hostsim::basic_machine();
  for (int i = 0; i < n; ++i) hostsim::add_nvme_drive(m, i, 1ull << 30);
  return m;
}

template <class Pred>
bool wait_until(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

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

  // Too short to hold the code.
  auto shortb = custom_broadcast(0, "");
  reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(shortb.data())->dbch_size =
      static_cast<win::DWORD>(offsetof(win::DEV_BROADCAST_HANDLE, dbch_data) + 3);
  EXPECT_FALSE(decode_custom_event(reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(shortb.data()), code, nqn));
}

TEST(DeviceEvents, CustomCodesRemoveAddAndOnlyLogResetAndError) {
  EventsEnv env(nvme_machine(2));
  auto member = env.add_drive(zmapi::PDT_NVME_PCI, nvme_nqn(0), 0, zmapi::PDF_USED);
  auto spare = env.add_drive(zmapi::PDT_NVME_PCI, nvme_nqn(1));
  env.add_group(0, {member});
  ASSERT_EQ(member->state, zmapi::PDS_ONLINE);
  ASSERT_EQ(spare->state, zmapi::PDS_UNCONFIGURED_GOOD);

  struct Step {
    uint32_t code;
    std::string nqn;
    int32_t member_state;
    int32_t spare_state;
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
      {0, nvme_nqn(1), zmapi::PDS_ONLINE, zmapi::PDS_UNCONFIGURED_GOOD, {kHotRemoved, kHotPlugged}, 1, 1},
      {1, nvme_nqn(1), zmapi::PDS_ONLINE, zmapi::PDS_MISSING, {kHotRemoved, kHotPlugged, kHotRemoved}, 1, 1},
      {7, nvme_nqn(1), zmapi::PDS_ONLINE, zmapi::PDS_MISSING, {kHotRemoved, kHotPlugged, kHotRemoved}, 1, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("code " + std::to_string(s.code) + " " + s.nqn);
    auto b = custom_broadcast(s.code, s.nqn);
    HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
    EXPECT_EQ(member->state, s.member_state);
    EXPECT_EQ(spare->state, s.spare_state);
    EXPECT_EQ(env.event_types(), s.events);
    EXPECT_EQ(env.service->offline_list_.size(), s.offline);
    EXPECT_EQ(env.service->qp_setup_list_.size(), s.qp_setup);
  }
  // The store follows the drive.
  EXPECT_EQ(env.store->pd_map_v3().at(static_cast<int32_t>(spare->pd_id)).flags(), spare->flags);
}

TEST(DeviceEvents, NothingHappensWhileNotReadyOrForAnotherGuid) {
  EventsEnv env(nvme_machine(1));
  auto pd = env.add_drive(zmapi::PDT_NVME_PCI, nvme_nqn(0));
  auto b = custom_broadcast(1, nvme_nqn(0));
  auto* h = reinterpret_cast<win::DEV_BROADCAST_HANDLE*>(b.data());
  h->dbch_eventguid = win::GUID_DEVINTERFACE_DISK;
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(pd->state, zmapi::PDS_UNCONFIGURED_GOOD);

  h->dbch_eventguid = win::GUID_ZEMRA_DEVICE_EVENT;
  env.service->set_ready(false);
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(pd->state, zmapi::PDS_UNCONFIGURED_GOOD);

  env.service->set_ready(true);
  set_current_service(nullptr);
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(pd->state, zmapi::PDS_UNCONFIGURED_GOOD);
  set_current_service(env.service.get());
  HandleDeviceEvent(win::DBT_CUSTOMEVENT, b.data());
  EXPECT_EQ(pd->state, zmapi::PDS_MISSING);
}

json scsi_machine(int n) {
  json m = hostsim::basic_machine();
  for (int i = 0; i < n; ++i)
    hostsim::add_scsi_disk(m, {{"id", "scsi" + std::to_string(i)}, {"size", 1ull << 30}});
  return m;
}

TEST(DeviceEvents, WindowsAddOfAPresentDriveRemovesThenPlugs) {
  EventsEnv env(scsi_machine(1));
  const std::string path = hostsim::find_disk(env.host().description(), "scsi0")["path"];
  std::string wwid;
  int type = 0;
  ASSERT_EQ(get_dev_type_by_path(path, wwid, type), 0);
  ASSERT_EQ(type, kPdtScsi);
  auto pd = env.add_drive(zmapi::PDT_SCSI, wwid, 0, zmapi::PDF_USED);
  env.add_group(0, {pd});
  ASSERT_EQ(pd->state, zmapi::PDS_ONLINE);
  const auto before = env.driver_codes({kBlkCreate, kBlkDestroy});

  auto b = interface_broadcast(path);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());

  auto after = env.driver_codes({kBlkCreate, kBlkDestroy});
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], kBlkDestroy);
  EXPECT_EQ(after[before.size() + 1], kBlkCreate);
  EXPECT_EQ(pd->state, zmapi::PDS_ONLINE);
  // The removal on the way is no hot removal: only the plug is recorded.
  EXPECT_EQ(env.event_types(), std::vector<int64_t>{kHotPlugged});
  EXPECT_EQ(env.service->offline_list_.size(), 1u);
  EXPECT_EQ(env.service->qp_setup_list_.size(), 1u);

  // Removal by device path, then the arrival plugs it in once.
  auto r = interface_broadcast(pd->dev_path);
  HandleDeviceEvent(win::DBT_DEVICEREMOVECOMPLETE, r.data());
  EXPECT_EQ(pd->state, zmapi::PDS_MISSING);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  EXPECT_EQ(pd->state, zmapi::PDS_ONLINE);
  EXPECT_EQ(env.event_types(), (std::vector<int64_t>{kHotPlugged, kHotRemoved, kHotPlugged}));
}

TEST(DeviceEvents, LocalNvmeDiskIsTakenOnlyAsItsBlockDrive) {
  json m = hostsim::basic_machine();
  hostsim::add_nvme_controller(m, {{"id", "std0"}, {"size", 1ull << 30}});
  EventsEnv env(m);
  const std::string path = hostsim::find_disk(env.host().description(), "std0")["path"];

  auto b = interface_broadcast(path);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());  // not in the drive map: ignored
  EXPECT_TRUE(env.event_types().empty());

  auto pd = env.add_drive(zmapi::PDT_GENERIC_BLK, "zemra.blk:" + path);
  ASSERT_EQ(pd->state, zmapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_EQ(pd->hot_remove(), 0);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  EXPECT_EQ(pd->state, zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(env.event_types(), std::vector<int64_t>{kHotPlugged});
}

// Two groups with a virtual drive 2 each, their disks present.
struct VdMachine {
  json m = hostsim::basic_machine();
  VdMachine() {
    hostsim::add_virtual_disk(m, {{"id", "vd0"}, {"nqn", "nqn.vd.0.2"}, {"size", 1ull << 20}});
    hostsim::add_virtual_disk(m, {{"id", "vd1"}, {"nqn", "nqn.vd.1.2"}, {"size", 1ull << 20}});
  }
};

TEST(DeviceEvents, FirstArrivalMarksAreConsumedOncePerCombinedKey) {
  VdMachine vm;
  EventsEnv env(vm.m);
  auto g0 = env.add_group(0, {});
  auto g1 = env.add_group(1, {});
  env.add_vd(*g0, 2, "nqn.vd.0.2");
  env.add_vd(*g1, 2, "nqn.vd.1.2");
  const uint32_t k0 = 0 << 16 | 2, k1 = 1 << 16 | 2;
  env.service->clean_layout_marks_ = {k0, k1};
  env.service->write_cache_marks_ = {k0, k1};
  const json& d1 = hostsim::find_disk(env.host().description(), "vd1");
  const std::string path1 = d1["path"];
  ASSERT_GT(path1.size(), 37u);

  auto b = interface_broadcast(path1);
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  EXPECT_EQ(env.service->clean_layout_marks_, std::set<uint32_t>{k0});
  EXPECT_EQ(env.service->write_cache_marks_, std::set<uint32_t>{k0});
  json disks = env.host().load_state("disks");
  EXPECT_EQ(disks["vd1"].value("layout_deletes", 0), 1);
  EXPECT_EQ(disks["vd1"]["cache"], (json{{"savable", 1}, {"read", 1}, {"write", 1}}));
  EXPECT_FALSE(disks.contains("vd0"));
  // Both virtual drives learnt their disk.
  EXPECT_EQ(g1->vds.at(2).dev_path, "\\\\.\\PHYSICALDRIVE" + std::to_string(d1["device_number"].get<int>()));
  EXPECT_NE(g0->vds.at(2).dev_path, g1->vds.at(2).dev_path);

  // The second arrival finds no mark.
  HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
  disks = env.host().load_state("disks");
  EXPECT_EQ(disks["vd1"].value("layout_deletes", 0), 1);
  EXPECT_EQ(env.service->clean_layout_marks_, std::set<uint32_t>{k0});
}

TEST(DeviceEvents, OwnDiskArrivalInAReadOnlyGroupSetsEveryDiskReadOnly) {
  for (uint32_t flag : {static_cast<uint32_t>(zmapi::DGF_READONLY), static_cast<uint32_t>(zmapi::DGF_RESCUE)}) {
    SCOPED_TRACE(flag);
    VdMachine vm;
    EventsEnv env(vm.m);
    auto g = env.add_group(0, {}, flag);
    env.add_vd(*g, 2, "nqn.vd.0.2");
    env.add_vd(*g, 3, "nqn.vd.1.2");
    env.service->clean_layout_marks_ = {2, 3};
    const std::string path = hostsim::find_disk(env.host().description(), "vd0")["path"];
    auto b = interface_broadcast(path);
    HandleDeviceEvent(win::DBT_DEVICEARRIVAL, b.data());
    json disks = env.host().load_state("disks");
    EXPECT_EQ(disks["vd0"].value("attributes", 0) & kDiskAttributeReadOnly, kDiskAttributeReadOnly);
    EXPECT_EQ(disks["vd1"].value("attributes", 0) & kDiskAttributeReadOnly, kDiskAttributeReadOnly);
    EXPECT_EQ(disks["vd0"].value("layout_deletes", 0), 0);
    EXPECT_EQ(env.service->clean_layout_marks_.size(), 2u);
  }
}

TEST(DeviceEvents, RegistrationFailureStopsAtTheFirst) {
  EventsEnv env(nvme_machine(0));
  set_console_mode(true);
  env.host().faults().add({.op = "RegisterDeviceNotification", .target = "53F56307"});
  start_console_window_thread(env.kernel->NativeHandle());
  ASSERT_TRUE(wait_until([&] { return !env.host().journal().entries("RegisterDeviceNotification").empty(); }));
  stop_console_window_thread();
  EXPECT_EQ(env.host().journal().entries("RegisterDeviceNotification").size(), 1u);
  set_console_mode(false);
}

TEST(DeviceEvents, ConsoleWindowReceivesPullAndInsert) {
  EventsEnv env(nvme_machine(1));
  auto pd = env.add_drive(zmapi::PDT_NVME_PCI, nvme_nqn(0), 0, zmapi::PDF_USED);
  env.add_group(0, {pd});
  set_console_mode(true);
  start_console_window_thread(env.kernel->NativeHandle());
  ASSERT_TRUE(wait_until([&] { return env.host().journal().entries("RegisterDeviceNotification").size() == 2; }));
  for (const auto& e : env.host().journal().entries("RegisterDeviceNotification"))
    EXPECT_EQ(e.value("error", -1), 0) << e.dump();

  ASSERT_EQ(hostsim::pull_disk(env.host(), "nvme0"), 0);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(env.service->mu_);
    return pd->state == zmapi::PDS_MISSING;
  }));
  ASSERT_EQ(hostsim::insert_disk(env.host(), "nvme0"), 0);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(env.service->mu_);
    return pd->state == zmapi::PDS_ONLINE;
  }));
  // Suspend and resume reach the window too and change nothing.
  ASSERT_EQ(hostsim::power_event(env.host(), win::PBT_APMSUSPEND), 0);
  ASSERT_EQ(hostsim::power_event(env.host(), win::PBT_APMRESUMESUSPEND), 0);
  stop_console_window_thread();
  set_console_mode(false);
  EXPECT_EQ(env.event_types(), (std::vector<int64_t>{kHotRemoved, kHotPlugged}));
}

}  // namespace
}  // namespace zemra
