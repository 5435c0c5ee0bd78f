// The service's generations on the real GPU thread and the simulated
// device: which groups and drives get their queues rebuilt, the offline
// list, the kicker's work on virtual drives, and the device's initialisation
// of a group on its members.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/cuda.h"
#include "hostsim/storage.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/common/test_wait.h"

namespace zemra {
namespace {

using namespace std::chrono_literals;
using hostsim::json;
using testing_service::disk_block;
using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;

using testing::eventually;

// The drives carry no on-drive copy (legacy drives): the tests start from
// records alone, without a first save onto the disks.
void without_copies(ServiceEnv& env) {
  for (auto& [id, rec] : *env.store().mutable_pd_map_v3())
    rec.set_flags(rec.flags() | zmapi::PDF_NO_METADATA);
}

// Marks written into table entries: set-up zeroes these words, so a mark
// that survives a generation shows the entry was not rebuilt.
constexpr uint32_t kMark = 0xABCD1234;

class GpuGenerations : public ::testing::Test {
 protected:
  // Four plain disks; drive group 0 (RAID1) over blk0 and blk1 with `vds`
  // virtual drives; blk2 and blk3 stay unconfigured.
  void start(int vds = 0, int32_t init_type = zmapi::DGIT_FORCE_CLEAN,
             const json& commands = json()) {
    ServiceHostOptions o;
    o.blk = 4;
    if (drive_size_) o.drive_size = drive_size_;
    json m = testing_service::service_machine(o);
    if (!commands.is_null()) m["commands"] = commands;
    env = std::make_unique<ServiceEnv>(o, m);
    fill_nvme_qp_table();  // as the program does at its start
    for (int i = 0; i < 4; ++i)
      ASSERT_GE(env->store_pd(env->blk_guid(i), zmapi::PDT_GENERIC_BLK), 0);
    auto dg = env->store_dg(zmapi::DGM_RAID1, {env->blk_guid(0), env->blk_guid(1)}, init_type);
    for (int v = 0; v < vds; ++v) ASSERT_TRUE(env->store_vd(dg.dg_id(), 1 + 64 * v, 64));
    without_copies(*env);
    if (before_init_) before_init_(*env);
    ASSERT_EQ(env->initialize(), 0);
    // The worker reacts to the device's reports on its own; these tests look
    // at the GPU thread alone.
    svc().worker_run_ = false;
    if (svc().worker_.joinable()) svc().worker_.join();
  }
  void TearDown() override { env.reset(); }

  TestService& svc() { return env->service(); }
  json driver() { return env->host().load_state("driver"); }
  int dg_resets(int dg) {
    json d = driver();
    auto key = std::to_string(dg);
    if (!d.contains("drive_groups") || !d["drive_groups"].contains(key)) return -1;
    return d["drive_groups"][key].value("resets", 0);
  }
  int instance_resets(int inst) {
    json d = driver();
    auto key = std::to_string(inst);
    if (!d.contains("instances") || !d["instances"].contains(key)) return -1;
    return d["instances"][key].value("resets", 0);
  }
  json vd(uint32_t key) {
    json d = driver();
    if (!d.contains("virtual_drives") || !d["virtual_drives"].contains(std::to_string(key)))
      return json();
    return d["virtual_drives"][std::to_string(key)];
  }
  void kick() {
    std::lock_guard<std::mutex> g(svc().mu_);
    svc().kick_gpu_thread(false);
  }
  std::shared_ptr<ZemraPhysicalDrive> pd(int i) {
    auto it = svc().pd_map_.find(env->blk_guid(i));
    return it == svc().pd_map_.end() ? nullptr : it->second;
  }
  // The device's copy of a queue-pair entry.
  NVMeQueuePair device_entry(int index) {
    NVMeQueuePair e;
    std::memset(&e, 0, sizeof e);
    hostsim::cuda::cudaMemcpyFromSymbol(&e, "nvme_qps", sizeof e, sizeof e * size_t(index));
    return e;
  }
  // Drive group 1 over blk2 and blk3 as the creation request leaves it:
  // members bound, started in the driver, queued for queue set-up.
  void add_group1() {
    std::lock_guard<std::mutex> g(svc().mu_);
    ZemraDriveGroup::Members m = {pd(2), pd(3)};
    for (auto& p : m) p->bind_dg(1, false);
    uint64_t blocks = svc().dg_map_.at(0)->block_num;
    auto dg = ZemraDriveGroup::create(1, zmapi::DGM_RAID1, blocks, m, svc().ipc_page_,
                                      svc().kernel_, zmapi::DGF_SKIP_HEAD_STRIPE, 77,
                                      ~uint64_t{0}, zmapi::DGIT_FORCE_CLEAN, zmapi::RBS_NORMAL);
    ASSERT_TRUE(dg);
    ASSERT_EQ(dg->start(), 0);
    svc().dg_map_.emplace(1, dg);
    for (auto& p : m) svc().qp_setup_list_.push_back(p);
  }

  std::unique_ptr<ServiceEnv> env;
  std::function<void(ServiceEnv&)> before_init_;  // changes the records before the start
  uint64_t drive_size_ = 0;                         // 0: the default size of the disks
};

// A restart during a rebuild: the member in rebuild serves I/O, so the start
// sets up its queues with the online member's, and it keeps its position.
TEST_F(GpuGenerations, AStoredMemberInRebuildHasItsQueuesSetUpAtStart) {
  before_init_ = [](ServiceEnv& e) {
    auto& rec = (*e.store().mutable_pd_map_v3())[1];
    rec.set_flags(rec.flags() | zmapi::PDF_DEGRADED);
    rec.set_rebuild_pos(4096);
  };
  start();
  ASSERT_EQ(pd(1)->state, zmapi::PDS_REBUILD);
  ASSERT_EQ(pd(0)->state, zmapi::PDS_ONLINE);
  NVMeQueuePair* table = nvme_qp_table();
  // Both members went through the same set-up.
  const int online_resets = instance_resets(pd(0)->driver_instance);
  EXPECT_GT(online_resets, 0);
  EXPECT_EQ(instance_resets(pd(1)->driver_instance), online_resets);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const int inst = pd(i)->driver_instance;
    ASSERT_GE(inst, 0);
    EXPECT_EQ(table[drive_qp_index(inst, 1)].qid, 1);
  }
  EXPECT_EQ(pd(1)->rebuild_pos, 4096u);
  // The unconfigured drives are not touched.
  EXPECT_EQ(table[drive_qp_index(pd(2)->driver_instance, 1)].qid, 0xFFFF);
}

TEST_F(GpuGenerations, OnlyAGroupNewToTheDeviceIsResetAndSetUp) {
  start();
  // The first kick of initialisation: group 0 reset once, its 128 queue
  // pairs set up on the host and on the device.
  EXPECT_EQ(dg_resets(0), 1);
  NVMeQueuePair* table = nvme_qp_table();
  for (int qid : {1, 128}) {
    const NVMeQueuePair& e = table[dg_qp_index(0, qid)];
    EXPECT_EQ(e.qid, qid);
    EXPECT_EQ(e.phase, 1);
    EXPECT_EQ(device_entry(dg_qp_index(0, qid)).sq_addr_p, e.sq_addr_p);
  }
  EXPECT_EQ(table[dg_qp_index(1, 1)].qid, 0xFFFF);  // group 1's entries untouched

  table[dg_qp_index(0, 1)].sq_dev0 = kMark;
  add_group1();
  kick();
  EXPECT_EQ(dg_resets(1), 1);
  EXPECT_EQ(dg_resets(0), 1);  // already active: neither reset nor rebuilt
  EXPECT_EQ(table[dg_qp_index(0, 1)].sq_dev0, kMark);
  for (int qid : {1, 64, 128}) {
    const NVMeQueuePair& e = table[dg_qp_index(1, qid)];
    EXPECT_EQ(e.qid, qid);
    EXPECT_EQ(e.sq_dev0, 0u);
    EXPECT_EQ(device_entry(dg_qp_index(1, qid)).cq_addr_p, e.cq_addr_p);
  }
  EXPECT_TRUE(svc().qp_setup_list_.empty());
  // The staged slots were stored: group 1 now has a record.
  EXPECT_TRUE(env->store().dg_map().contains(1));

  // A restart with nothing new resets nothing.
  kick();
  EXPECT_EQ(dg_resets(0), 1);
  EXPECT_EQ(dg_resets(1), 1);
}

TEST_F(GpuGenerations, AQueuedDriveIsResetOnceAndItsQueuesRebuilt) {
  start();
  auto p = pd(0);
  ASSERT_TRUE(p);
  const int inst = p->driver_instance;
  ASSERT_GE(inst, 0);
  NVMeQueuePair* table = nvme_qp_table();
  const int first = drive_qp_index(inst, 1);
  const int last = drive_qp_index(inst, static_cast<int>(std::min<uint32_t>(p->nrq + 1, 65)));
  table[first].sq_dev0 = kMark;
  table[last].sq_dev0 = kMark;
  table[drive_qp_index(pd(1)->driver_instance, 1)].sq_dev0 = kMark;
  const int resets = instance_resets(inst);
  {
    std::lock_guard<std::mutex> g(svc().mu_);
    // Queued twice (by two changes before one kick): one set-up.
    svc().qp_setup_list_.push_back(p);
    svc().qp_setup_list_.push_back(p);
    svc().kick_gpu_thread(false);
    EXPECT_TRUE(svc().qp_setup_list_.empty());
  }
  EXPECT_EQ(instance_resets(inst), resets + 1);
  EXPECT_EQ(table[first].sq_dev0, 0u);
  EXPECT_EQ(table[last].sq_dev0, 0u);
  EXPECT_EQ(table[first].qid, 1);
  EXPECT_EQ(device_entry(first).sq_mem_d, table[first].sq_mem_d);
  EXPECT_EQ(device_entry(last).qid, table[last].qid);
  // The other member was not queued.
  EXPECT_EQ(table[drive_qp_index(pd(1)->driver_instance, 1)].sq_dev0, kMark);
}

TEST_F(GpuGenerations, RestartStartsThenResumesVirtualDrivesAndStopsThemWhenInactive) {
  start(2);
  const uint32_t k0 = 0, k1 = 1;
  // Initialisation creates them unstarted; the first kick starts them.
  ASSERT_FALSE(vd(k0).is_null());
  ASSERT_FALSE(vd(k1).is_null());
  EXPECT_EQ(vd(k0).value("resumed", -1), 0);
  kick();
  EXPECT_EQ(vd(k0).value("resumed", -1), 1);
  EXPECT_EQ(vd(k1).value("resumed", -1), 1);
  EXPECT_EQ(vd(k0).value("resume_flag", 9u), 1u);  // optimal

  // Both members offline: the group is no longer active and its drives stop.
  {
    std::lock_guard<std::mutex> g(svc().mu_);
    for (int i : {0, 1}) ASSERT_GT(pd(i)->set_marker(zmapi::PDM_OFFLINE), 0);
    svc().kick_gpu_thread(false);
    auto& dg = *svc().dg_map_.at(0);
    EXPECT_FALSE(dg_state_is_active(dg.state));
    for (auto& [id, v] : dg.vds) EXPECT_EQ(v.started, 0) << id;
  }
  EXPECT_TRUE(vd(k0).is_null());
  EXPECT_TRUE(vd(k1).is_null());
}

TEST_F(GpuGenerations, AShutdownKickLeavesVirtualDrivesAlone) {
  start(1);
  {
    std::lock_guard<std::mutex> g(svc().mu_);
    svc().kick_gpu_thread(true);
  }
  svc().gpu_thread_->join();
  EXPECT_EQ(vd(0).value("resumed", -1), 0);
}

TEST_F(GpuGenerations, TheKickDestroysQueuedDriveGroupsInListOrder) {
  start();
  for (uint32_t id : {3u, 2u}) {
    DgCreateParams p{};
    p.block_num = 64;
    p.dg_id = id;
    ASSERT_EQ(ioctl_dg_create(svc().kernel_, p), 0);
  }
  {
    std::lock_guard<std::mutex> g(svc().mu_);
    svc().dg_destroy_list_ = {3, 2};
    svc().kick_gpu_thread(false);
    EXPECT_TRUE(svc().dg_destroy_list_.empty());
  }
  EXPECT_EQ(dg_resets(3), -1);
  EXPECT_EQ(dg_resets(2), -1);
  EXPECT_EQ(dg_resets(0), 1);  // the running group is not touched
  // In the list's order: the destruction requests name 3, then 2.
  std::vector<uint32_t> ids;
  for (const auto& e : env->journal("DeviceIoControl")) {
    if (!e.contains("decoded") || !e["decoded"].contains("request")) continue;
    const json& d = e["decoded"]["request"];
    if (!d.is_object() || !d.contains("dg_id") || d.contains("block_num")) continue;
    uint32_t id = d["dg_id"].get<uint32_t>();
    if (id == 2 || id == 3) ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 2}));
}

// Doorbell forwarding makes the set-up and the tear-down visible in the
// driver: a queued drive's forwarding is set up, an offline one's cleared.
TEST(GpuGenerationDoorbells, QueuedDrivesSetUpAndTheOfflineListTearsDown) {
  ServiceHostOptions o;
  o.nvme = 2;
  ServiceEnv env(o);
  std::vector<int> ids;
  for (int i = 0; i < 2; ++i) {
    ids.push_back(env.store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI));
    ASSERT_GE(ids.back(), 0);
  }
  env.store_dg(zmapi::DGM_RAID1, {ServiceEnv::nvme_guid(0), ServiceEnv::nvme_guid(1)});
  for (int id : ids)
    (*env.store().mutable_pd_map_v3())[id].set_flags(zmapi::PDF_USED | zmapi::PDF_DBLFWD);
  without_copies(env);
  ASSERT_EQ(env.initialize(), 0);
  TestService& svc = env.service();
  auto dblfw = [&](int inst) {
    json d = env.host().load_state("driver");
    return d.contains("dblfw") && d["dblfw"].contains(std::to_string(inst));
  };
  std::shared_ptr<ZemraPhysicalDrive> p0, p1;
  {
    std::lock_guard<std::mutex> g(svc.mu_);
    p0 = svc.pd_map_.at(ServiceEnv::nvme_guid(0));
    p1 = svc.pd_map_.at(ServiceEnv::nvme_guid(1));
  }
  ASSERT_EQ(p0->dblfwd, 1);
  const int i0 = p0->driver_instance, i1 = p1->driver_instance;
  ASSERT_GE(i0, 0);
  EXPECT_TRUE(dblfw(i0));  // set up by the first generation's queue set-up
  EXPECT_TRUE(dblfw(i1));
  {
    std::lock_guard<std::mutex> g(svc.mu_);
    svc.offline_list_.push_back(p0);
    svc.kick_gpu_thread(false);
    EXPECT_TRUE(svc.offline_list_.empty());
  }
  EXPECT_FALSE(dblfw(i0));
  EXPECT_TRUE(dblfw(i1));
}

TEST_F(GpuGenerations, StripeCachesAreAttachedAgainWithoutClearingOrSkippedWhenStale) {
  start(2, zmapi::DGIT_FORCE_CLEAN, json::array({{{"prefix", "dmsetup create"}, {"exit_code", 0}}}));
  kick();
  std::lock_guard<std::mutex> g(svc().mu_);
  auto& dg = *svc().dg_map_.at(0);
  ZemraVirtualDrive* user = dg.find_vd(0);
  ZemraVirtualDrive* cache = dg.find_vd(1);
  ASSERT_TRUE(user && cache && user->started && cache->started);
  user->cache_vd = cache;
  cache->cache_owner = user;
  svc().stripe_cache_users_[cache->id] = user;
  svc().stripe_caches_[user->id] = cache;
  // A stale link (a pointer that is no drive of any group) is skipped.
  ZemraVirtualDrive ghost(&dg, zmapi::VirtualDriveConfig(), nullptr);
  svc().stripe_cache_users_[5] = &ghost;
  testing::LogCapture cap;
  const size_t writes = env->journal("DiskWrite").size();
  svc().kick_gpu_thread(false);
  EXPECT_EQ(user->cache_active, 1);
  EXPECT_TRUE(cap.has("Stripe cache 0x5: its user no longer exists"));
  size_t creates = 0;
  for (const auto& e : env->journal("CreateProcess"))
    if (e.dump().find("dmsetup create dg0vd0 --table") != std::string::npos) ++creates;
  EXPECT_EQ(creates, 1u);
  // Attached again, not anew: the cache device's start is not zeroed.
  EXPECT_EQ(env->journal("DiskWrite").size(), writes);
  svc().stripe_cache_users_.clear();
  svc().stripe_caches_.clear();
  user->cache_vd = nullptr;
  cache->cache_owner = nullptr;
}

// A group that starts in INIT is initialised by the device on its members'
// bytes: the mirror becomes a copy of the first member, and the progress the
// GPU thread reads runs to the group's sweep end.
TEST_F(GpuGenerations, TheDeviceInitialisesAGroupOnItsMembersToTheEnd) {
  drive_size_ = 192ull << 20;  // a quick sweep
  const std::vector<uint64_t> blocks = {0, 4097, 20000};
  before_init_ = [&](ServiceEnv& e) {
    // Data on the first member only, as a group that was never initialised.
    json d = hostsim::find_disk(*e.host().view(), "blk0");
    std::fstream f(e.host().path(d.value("file", std::string())), std::ios::binary | std::ios::in | std::ios::out);
    for (uint64_t b : blocks) {
      std::vector<char> data(4096, char(0x5A ^ b));
      f.seekp(std::streamoff(b * 4096));
      f.write(data.data(), std::streamsize(data.size()));
    }
  };
  start(0, zmapi::DGIT_BACKGROUND);
  uint64_t end = 0;
  {
    std::lock_guard<std::mutex> g(svc().mu_);
    auto& dg = *svc().dg_map_.at(0);
    ASSERT_EQ(dg.state, zmapi::DGS_INIT);
    end = dg.sync_end_pos();
  }
  IPCPage& ipc = *svc().ipc_page_;
  ASSERT_TRUE(eventually([&] { return ipc_load(ipc.bg_dg_id) == 0; }));
  EXPECT_EQ(ipc_load(ipc.bg_total), end);
  ASSERT_TRUE(eventually([&] { return ipc_load(ipc.bg_done) == end; }, 60s));
  for (uint64_t b : blocks) {
    SCOPED_TRACE(b);
    auto first = disk_block(env->host(), "blk0", b);
    ASSERT_EQ(first, std::vector<uint8_t>(4096, uint8_t(0x5A ^ b)));
    EXPECT_EQ(disk_block(env->host(), "blk1", b), first);
  }

  // Once the host ends the sweep, the next generation has nothing to run.
  {
    std::lock_guard<std::mutex> g(svc().mu_);
    svc().dg_map_.at(0)->finish_sync();
    svc().kick_gpu_thread(false);
    EXPECT_EQ(svc().dg_map_.at(0)->state, zmapi::DGS_OPTIMAL);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ipc_load(ipc.bg_dg_id), -1);
}

}  // namespace
}  // namespace zemra
