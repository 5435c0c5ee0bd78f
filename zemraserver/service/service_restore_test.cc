// A restart brings back what the store holds; a stop takes it down in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;

// Host options with two block drives, as store_mirror needs.
ServiceHostOptions two_disks() {
  ServiceHostOptions o;
  o.blk = 2;
  return o;
}

// Two block drives in a RAID1 group with `vds` virtual drives of 1024 blocks,
// saved to zemra.conf and the drives.
zmapi::DriveGroupConfig store_mirror(ServiceEnv& env, int vds, uint32_t extra_flags = 0) {
  // The two drives are stored first and get ids 0 and 1.
  EXPECT_EQ(env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK), 0);
  EXPECT_EQ(env.store_pd(env.blk_guid(1), zmapi::PDT_GENERIC_BLK), 1);
  auto dg = env.store_dg(zmapi::DGM_RAID1, {env.blk_guid(0), env.blk_guid(1)});
  (*env.store().mutable_dg_map())[dg.dg_id()].set_flags(dg.flags() | extra_flags);
  for (int i = 0; i < vds; ++i) EXPECT_TRUE(env.store_vd(dg.dg_id(), 1024));
  EXPECT_EQ(env.save_store(), 0);
  // Returned by value, so later changes to the store do not alter what the tests compare against.
  return (*env.store().mutable_dg_map())[dg.dg_id()];
}

// Index of the first captured line containing `needle` (-1 when none).
int line_of(const testing::LogCapture& logs, const std::string& needle) {
  // Scans the captured lines in order, so comparing two results shows which message came first.
  auto lines = logs.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// A stored mirror with two virtual drives comes back with the same group id, uuids and block
// offsets, and both drives are marked used in the store.
TEST(ServiceRestore, StoredGroupAndVirtualDrivesComeBackWithTheirIds) {
  ServiceEnv env(two_disks());
  const auto stored = store_mirror(env, 2);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  ASSERT_EQ(s.pd_map_.size(), 2u);
  ASSERT_EQ(s.dg_map_.size(), 1u);
  auto& dg = *s.dg_map_.at(stored.dg_id());
  EXPECT_EQ(dg.uuid, stored.uuid());
  ASSERT_EQ(dg.vds.size(), 2u);
  for (const auto& [id, vd] : dg.vds) {
    EXPECT_EQ(vd.uuid, stored.virtual_drives_map().at(id).uuid());
    EXPECT_EQ(vd.block_offset, stored.virtual_drives_map().at(id).block_offset());
  }
  // Both members are online: their queues are set up at the next launch, and
  // one kick brought the group to the device.
  EXPECT_EQ(s.qp_setup_list_.size(), 2u);
  // A requested_version of 1 shows a single kick since initialization.
  EXPECT_EQ(ipc_load(s.ipc_page_->requested_version), 1u);
  // The drive records follow the drive objects.
  for (const auto& [id, rec] : env.store().pd_map_v3()) {
    EXPECT_EQ(rec.dg_id(), stored.dg_id());
    EXPECT_TRUE(rec.flags() & zmapi::PDF_USED);
  }
}

// stop() ends the GPU thread before stopping VD0, VD1 and then DG0, and only after that destroys
// the drives; a restart then rebuilds the same group from the file.
TEST(ServiceRestore, StopTearsDownInOrderAndRestartRestoresTheSame) {
  ServiceEnv env(two_disks());
  const auto stored = store_mirror(env, 2);
  const uint64_t uuid_low = env.store().uuid_low();
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  {
    testing::LogCapture logs;
    ASSERT_TRUE(env.stop());
    const int gpu_exit = line_of(logs, "gpu thread: exited");
    const int vd_stop = line_of(logs, "DG0: Stop VD0 start");
    const int vd1_stop = line_of(logs, "DG0: Stop VD1 start");
    const int dg_stop = line_of(logs, "DG0: Stop DG0 start");
    const int pd_gone = line_of(logs, "destroyed: guid");
    // Only the first line is asserted present, because any later message that is missing gives -1
    // and breaks the chain of comparisons.
    ASSERT_GE(gpu_exit, 0);
    EXPECT_LT(gpu_exit, vd_stop);
    EXPECT_LT(vd_stop, vd1_stop);
    EXPECT_LT(vd1_stop, dg_stop);
    EXPECT_LT(dg_stop, pd_gone);
  }
  // After the stop the service is not ready and holds no drives, groups, queue setups or GPU.
  EXPECT_FALSE(s.ready());
  EXPECT_TRUE(s.pd_map_.empty());
  EXPECT_TRUE(s.dg_map_.empty());
  EXPECT_TRUE(s.qp_setup_list_.empty());
  EXPECT_EQ(s.gpu_, nullptr);

  env.restart();
  // uuid_low is the same after the restart, so the store was read back rather than created anew.
  EXPECT_EQ(env.store().uuid_low(), uuid_low);
  ASSERT_EQ(env.initialize(), 0);
  TestService& again = env.service();
  ASSERT_EQ(again.dg_map_.count(stored.dg_id()), 1u);
  auto& dg = *again.dg_map_.at(stored.dg_id());
  EXPECT_EQ(dg.uuid, stored.uuid());
  ASSERT_EQ(dg.vds.size(), 2u);
  for (const auto& [id, vd] : dg.vds) EXPECT_EQ(vd.uuid, stored.virtual_drives_map().at(id).uuid());
  // No restored drive is offline after a clean stop.
  for (const auto& [guid, pd] : again.pd_map_) EXPECT_NE(pd->state, zmapi::PDS_OFFLINE) << guid;
}

// A clean stop clears the dirty mark of consistent groups only.
TEST(ServiceRestore, DirtyMarkAfterStop) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool dirty_after;
  };
  for (const Case& c : {Case{"consistent", zmapi::DGF_DIRTY, false},
                        Case{"inconsistent", zmapi::DGF_DIRTY | zmapi::DGF_INCONSISTENT, true}}) {
    SCOPED_TRACE(c.name);
    ServiceEnv env(two_disks());
    const auto stored = store_mirror(env, 1, c.flags);
    ASSERT_EQ(env.initialize(), 0);
    ASSERT_TRUE(env.stop());
    // Step 8 of stop clears DGF_DIRTY only for groups without DGF_INCONSISTENT, and the restart
    // checks that the saved file agrees.
    EXPECT_EQ((env.store().dg_map().at(stored.dg_id()).flags() & zmapi::DGF_DIRTY) != 0,
              c.dirty_after);
    // The file says the same.
    env.restart();
    EXPECT_EQ((env.store().dg_map().at(stored.dg_id()).flags() & zmapi::DGF_DIRTY) != 0,
              c.dirty_after);
  }
}

// With VD1 erased from three stored virtual drives, restore warns of the gap and keeps ids 0 and 2
// as stored, filling the gap neither in the service nor in the store.
TEST(ServiceRestore, MissingVirtualDriveIdIsLoggedNotInvented) {
  ServiceEnv env(two_disks());
  const auto stored = store_mirror(env, 3);
  ZemraConfig::erase_vd(env.store(), stored.dg_id(), 1);
  ASSERT_EQ(env.save_store(), 0);
  testing::LogCapture logs;
  ASSERT_EQ(env.initialize(), 0);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "DG0: stored virtual drives skip from 1 to 2"));
  auto& dg = *env.service().dg_map_.at(stored.dg_id());
  EXPECT_EQ(dg.vds.count(0), 1u);
  EXPECT_EQ(dg.vds.count(1), 0u);
  // Nothing was added to the stored record.
  EXPECT_EQ(env.store().dg_map().at(stored.dg_id()).virtual_drives_map().count(1), 0u);
  EXPECT_EQ(env.store().dg_map().at(stored.dg_id()).virtual_drives_map().size(), 2u);
}

TEST(ServiceRestore, StripeCacheLinks) {
  ServiceEnv env(two_disks());
  const auto stored = store_mirror(env, 2);
  const int dg = stored.dg_id();
  // VD1 uses VD0 as its stripe cache; a link naming no virtual drive is
  // skipped.
  ASSERT_EQ(ZemraConfig::update_vd(env.store(), dg, 1, dg << 16 | 0, false), 0);
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  auto& g = *s.dg_map_.at(dg);
  ZemraVirtualDrive* cache = &g.vds.at(0);
  ZemraVirtualDrive* user = &g.vds.at(1);
  // stripe_cache_users_ is keyed by the cache's packed id and points at the user, and
  // stripe_caches_ is keyed by the user's packed id and points at the cache. For DG0 the two keys
  // are 0 and 1.
  ASSERT_EQ(s.stripe_cache_users_.size(), 1u);
  EXPECT_EQ(s.stripe_cache_users_.at(static_cast<uint32_t>(dg << 16 | 0)), user);
  ASSERT_EQ(s.stripe_caches_.size(), 1u);
  EXPECT_EQ(s.stripe_caches_.at(static_cast<uint32_t>(dg << 16 | 1)), cache);
  EXPECT_EQ(user->cache_vd, cache);
  EXPECT_EQ(cache->cache_owner, user);
  // stop() empties both maps.
  EXPECT_TRUE(env.stop());
  EXPECT_TRUE(s.stripe_cache_users_.empty());
  EXPECT_TRUE(s.stripe_caches_.empty());
}

TEST(ServiceRestore, StripeCacheLinkToNothingIsSkipped) {
  ServiceEnv env(two_disks());
  const auto stored = store_mirror(env, 1);
  const int dg = stored.dg_id();
  // The link names DG7/VD3, which does not exist.
  ASSERT_EQ(ZemraConfig::update_vd(env.store(), dg, 0, 7 << 16 | 3, false), 0);
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  // The user entry is still recorded under the named key, but no cache is linked and VD0 gets no
  // cache_vd.
  EXPECT_EQ(s.stripe_cache_users_.size(), 1u);
  EXPECT_TRUE(s.stripe_caches_.empty());
  EXPECT_EQ(s.dg_map_.at(dg)->vds.at(0).cache_vd, nullptr);
}

// Either gpu_assert or diag_reported makes prepare_shutdown and stop refuse, each logging once,
// and leaves the threads and the group in place.
TEST(ServiceStop, GpuAssertionRefusesEveryStop) {
  ServiceEnv env(two_disks());
  store_mirror(env, 1);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "gpu_assert" : "diag_reported");
    if (which == 0) ipc_store(s.ipc_page_->gpu_assert, 1);
    else ipc_store(s.ipc_page_->diag_reported, 1);
    testing::LogCapture logs;
    EXPECT_FALSE(s.prepare_shutdown());
    s.stop();
    EXPECT_EQ(logs.find("GPU Asserted: Force shutdown required.").size(), 2u);
    EXPECT_TRUE(s.ready());
    EXPECT_TRUE(s.worker_.joinable());
    EXPECT_TRUE(s.gpu_thread_ && s.gpu_thread_->joinable());
    EXPECT_EQ(s.dg_map_.size(), 1u);
    // Both marks are cleared, so the next round and the final stop start without an assertion.
    ipc_store(s.ipc_page_->gpu_assert, 0);
    ipc_store(s.ipc_page_->diag_reported, 0);
  }
  EXPECT_TRUE(env.stop());
}

TEST(ServiceStop, BusyVirtualDriveRefusesTheStop) {
  ServiceEnv env(two_disks());
  store_mirror(env, 2);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  // VD1 is a started cache in use: its device-mapper table cannot be asked
  // (no answer for dmsetup), which counts as busy.
  ZemraVirtualDrive& vd = s.dg_map_.at(0)->vds.at(1);
  vd.started = 1;
  vd.cache_vd = &vd;
  vd.cache_active = 1;
  testing::LogCapture logs;
  // prepare_shutdown asks check_vd about each virtual drive and refuses at the first busy one, so
  // VD0 is never named.
  EXPECT_FALSE(s.prepare_shutdown());
  EXPECT_TRUE(logs.has(spdlog::level::warn, "DG0/VD1 busy; Abort shutdown!"));
  EXPECT_FALSE(logs.has("DG0/VD0 busy"));
  vd.started = 0;
  vd.cache_vd = nullptr;
  vd.cache_active = 0;
  EXPECT_TRUE(s.prepare_shutdown());
  EXPECT_TRUE(env.stop());
}

// Without a GPU, initialization fails and the service never becomes ready, so prepare_shutdown
// agrees and stop returns at once.
TEST(ServiceStop, ServiceThatNeverBecameReadyTouchesNothing) {
  ServiceHostOptions o = two_disks();
  o.gpu = ServiceHostOptions::Gpu::kNone;
  ServiceEnv env(o);
  store_mirror(env, 1);
  ASSERT_LT(env.initialize(), 0);
  // The journal is cleared, so only calls made during the stop are checked.
  env.host().journal().clear();
  EXPECT_TRUE(env.service().prepare_shutdown());
  env.service().stop();
  EXPECT_TRUE(env.journal("DeviceIoControl").empty());
  EXPECT_TRUE(env.journal("MoveFileEx").empty());
}

// Dropping the last handle of a started service whose stop is refused ends the process with code
// 3. Exit code 10 marks a failed setup and 0 a process that survived, and both fail the test.
TEST(ServiceStopDeathTest, DestroyedWhileThreadsRunEndsTheProcess) {
  // The threadsafe style runs the child in a freshly started process, which matters here because
  // the service starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ServiceEnv env;
        if (env.initialize() != 0) std::_Exit(10);
        ipc_store(env.service().ipc_page_->gpu_assert, 1);
        env.drop_service();  // the stop is refused; the last handle goes
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace zemra
