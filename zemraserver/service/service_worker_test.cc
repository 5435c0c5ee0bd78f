// The worker thread: when its pass runs, what the pass does on its own
// schedule, the hot-spare replacement and a save that fails on one drive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/service/cc_groups.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/service/worker_test_env.h"

namespace zemra {
namespace {

using namespace zmapi;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;
using namespace testing_worker;

// ---------------------------------------------------------------------------
// When the pass runs

TEST(WorkerThread, LongHandlerDelaysThePassThenTheWorkerQueues) {
  ServiceEnv env;
  TestService& s = env.service();
  // The device asserted; its pools cannot be read, so the report is quick.
  IPCPage page{};
  clear_ipc_page(page);
  ipc_store(page.gpu_assert, 1);
  s.ipc_page_ = &page;
  env.host().faults().add(
      {.op = "cuda", .target = "cudaMemcpyFromSymbolAsync raid_pool_used", .count = -1});
  FakeWorkerClock clock;
  clock.install(s);

  std::unique_lock<std::mutex> handler(s.mu_);
  start_worker(s);
  // Seconds 0 to 3 after the last pass: no pass, no waiting for the mutex;
  // after more than 3 the worker waits for it.
  ASSERT_TRUE(clock.wait_pauses(4));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clock.pauses(), 4);
  EXPECT_EQ(s.worker_passes_run_.load(), 0u);
  // The report was written while the handler held the mutex.
  EXPECT_EQ(ipc_load(page.diag_reported), 1);

  handler.unlock();
  ASSERT_TRUE(eventually([&] { return s.worker_passes_run_.load() >= 3; }));
  stop_worker(s);
  // The pass counter counts loops, with or without a pass.
  EXPECT_GE(s.pass_nr_, s.worker_passes_run_.load() + 4);
  s.ipc_page_ = nullptr;
}

TEST(WorkerThread, NoPassOnceTheStopHasClearedTheFlag) {
  ServiceEnv env;
  TestService& s = env.service();
  FakeWorkerClock clock;
  clock.install(s);
  std::unique_lock<std::mutex> stopper(s.mu_);
  start_worker(s);
  ASSERT_TRUE(clock.wait_pauses(4));  // now queued for the mutex
  s.worker_run_ = false;
  stopper.unlock();
  s.worker_.join();
  EXPECT_EQ(s.worker_passes_run_.load(), 0u);
}

// ---------------------------------------------------------------------------
// The pass's own schedule

TEST(WorkerPass, EventsTrimmedToTheNewest1000OnEveryEighthPass) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  stop_worker(s);
  ASSERT_TRUE(s.event_db_);
  ASSERT_EQ(s.event_db_->count_events(), 0);
  ASSERT_TRUE(add_events(env.install() / "conf" / "event.db", 1001));
  ASSERT_EQ(s.event_db_->count_events(), 1001);

  struct Case {
    uint64_t pass;
    int64_t events_after;
  } cases[] = {{7, 1001}, {9, 1001}, {12, 1001}, {8, 1000}, {16, 1000}};
  for (const auto& c : cases) {
    run_pass(s, c.pass);
    EXPECT_EQ(s.event_db_->count_events(), c.events_after) << "pass " << c.pass;
  }
  // The newest 1000 stay.
  std::vector<EventRecord> left;
  ASSERT_EQ(s.event_db_->list_events(0, ~uint64_t{0} >> 1, 0, left), 0);
  ASSERT_EQ(left.size(), 1000u);
  EXPECT_EQ(left.front().keys.at("pd_id"), "2");
  EXPECT_EQ(left.back().keys.at("pd_id"), "1001");
}

TEST(WorkerPass, HealthPollOnEveryThirtySecondPass) {
  ServiceEnv env;
  TestService& s = env.service();
  auto probe = std::make_shared<SmartProbe>();
  s.pd_map_["zemra.fake:probe"] = probe->drive(env.kernel);
  struct Case {
    uint64_t pass;
    bool answer;  // what the drive answers
    bool polled;
    bool changed;
  } cases[] = {{1, true, false, false}, {31, true, false, false}, {33, true, false, false},
               {0, false, true, false}, {32, true, true, true},  {64, false, true, false}};
  for (const auto& c : cases) {
    probe->answer = c.answer;
    probe->calls = 0;
    s.pass_nr_ = c.pass;
    std::lock_guard<std::mutex> g(s.mu_);
    EXPECT_EQ(s.poll_smart(), c.changed) << "pass " << c.pass;
    EXPECT_EQ(probe->calls, c.polled ? 1 : 0) << "pass " << c.pass;
  }
  s.pd_map_.clear();
}

// ---------------------------------------------------------------------------
// A save that cannot write one drive's copy

TEST(WorkerPass, FailedCopyTakesThatDriveOfflineWithOneKick) {
  GroupEnv g(3);  // RAID1 of nvme0, nvme1 and nvme2
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  auto bad_copy = g.pd(0);
  auto failed = g.pd(1);
  g.env.host().faults().add({.op = "DriverIo", .target = "nvme0", .count = -1});

  // Directly: one kick, the drive disabled, listed and stored as such.
  uint64_t kicks = g.kicks();
  {
    std::lock_guard<std::mutex> l(s.mu_);
    EXPECT_EQ(s.persist_config(), 0);
  }
  EXPECT_EQ(g.kicks(), kicks + 1);
  EXPECT_EQ(bad_copy->state, PDS_OFFLINE);
  EXPECT_TRUE(bad_copy->flags & PDF_DISABLED);
  ASSERT_EQ(s.offline_list_.size(), 1u);
  EXPECT_EQ(s.offline_list_[0], bad_copy);
  EXPECT_TRUE(g.env.store().pd_map_v3().at(0).flags() & PDF_DISABLED);
  EXPECT_EQ(failed->state, PDS_ONLINE);

  // Through the pass: a drive reported failed is saved; the disabled drive
  // takes no copy, so the save succeeds and only the pass kicks.
  kicks = g.kicks();
  ipc_store(s.ipc_page_->pd_state[failed->driver_instance], 3);
  run_pass(s, 1);
  EXPECT_EQ(failed->state, PDS_FAILED);
  EXPECT_EQ(g.kicks(), kicks + 1);
  EXPECT_EQ(s.offline_list_.size(), 1u);
}

TEST(WorkerPass, FailedCopyDuringThePass) {
  GroupEnv g(3);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  auto bad_copy = g.pd(0);
  auto failed = g.pd(1);
  g.env.host().faults().add({.op = "DriverIo", .target = "nvme0", .count = -1});
  const uint64_t kicks = g.kicks();
  ipc_store(s.ipc_page_->pd_state[failed->driver_instance], 3);
  run_pass(s, 1);
  EXPECT_EQ(failed->state, PDS_FAILED);
  EXPECT_EQ(bad_copy->state, PDS_OFFLINE);
  ASSERT_EQ(s.offline_list_.size(), 1u);
  EXPECT_EQ(s.offline_list_[0], bad_copy);
  // The save's kick for the disabled drive, then the pass's for its changes.
  EXPECT_EQ(g.kicks(), kicks + 2);
}

// ---------------------------------------------------------------------------
// Consistency checks and the drive objects' hooks

TEST(WorkerCc, TickFollowsTheCheckAndPersistsWhenItEnds) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  ASSERT_TRUE(s.cc_);
  IPCPage& page = *s.ipc_page_;
  ASSERT_EQ(run_task(s, [&] {
              return s.cc_->start_task({0}, CCP_AUTO_FIX, GroupMapCCView(s.dg_map_));
            }),
            0);
  // The drive group's slot writer sees the check through the hook.
  uint8_t policy = 0;
  uint64_t pos = 1;
  EXPECT_TRUE(run_task(s, [&] { return dg_cc_current_task(0, policy, pos); }));
  EXPECT_EQ(policy, CCP_AUTO_FIX);
  EXPECT_EQ(pos, 0u);
  EXPECT_FALSE(run_task(s, [&] { return dg_cc_current_task(1, policy, pos); }));

  const uint64_t saves = g.saves();
  ipc_store(page.bg_done, 100);
  ipc_store(page.bg_total, 400);
  ipc_store(page.bg_dg_id, 0);
  EXPECT_FALSE(run_task(s, [&] { return s.cc_tick(); }));
  EXPECT_EQ(g.saves(), saves);
  EXPECT_TRUE(run_task(s, [&] { return dg_cc_current_task(0, policy, pos); }));
  EXPECT_EQ(pos, 100u);

  ipc_store(page.bg_done, 400);
  EXPECT_TRUE(run_task(s, [&] { return s.cc_tick(); }));
  EXPECT_EQ(g.saves(), saves + 1);
  EXPECT_FALSE(s.cc_->task().running());
  EXPECT_FALSE(run_task(s, [&] { return dg_cc_current_task(0, policy, pos); }));
  EXPECT_FALSE(run_task(s, [&] { return s.cc_tick(); }));
}

TEST(WorkerCc, DriveEventsReachTheEventDatabase) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  stop_worker(s);
  const int64_t before = s.event_db_->count_events();
  EXPECT_EQ(record_raid_event(10010, {{"pd_id", "7"}}), 0);
  EXPECT_LT(record_raid_event(-1, {}), 0);
  EXPECT_EQ(s.event_db_->count_events(), before + 1);
  std::vector<EventRecord> events;
  ASSERT_EQ(s.event_db_->list_events(0, ~uint64_t{0} >> 1, 0, events), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event_type, 10010);
  EXPECT_EQ(events.back().keys.at("pd_id"), "7");
}

// ---------------------------------------------------------------------------
// Hot spares

TEST(HotspareReplace, LowerSlotFirstTheOtherWaits) {
  GroupEnv g(3, /*spares=*/1);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  LogCapture cap;
  g.fail(1);
  g.fail(2);
  auto dg = g.dg();
  ASSERT_EQ(dg->state, DGS_DEGRADED);
  auto spare = g.pd(3);
  g.add_spare(3, {0});
  ASSERT_EQ(spare->state, PDS_HOTSPARE);
  auto failed1 = g.pd(1);
  const size_t queued = s.qp_setup_list_.size();

  ASSERT_TRUE(run_task(s, [&] { return s.auto_replace_hotspare(); }));
  EXPECT_TRUE(cap.has(spdlog::level::info, "DG0: replace failed PD1 with PD3"));
  EXPECT_EQ(dg->members[1]->guid, spare->guid);
  EXPECT_EQ(dg->members[2]->guid, g.pd(2)->guid);
  EXPECT_EQ(spare->dg_id, 0);
  EXPECT_EQ(failed1->dg_id, -1);
  ASSERT_EQ(s.qp_setup_list_.size(), queued + 1);
  EXPECT_EQ(s.qp_setup_list_.back(), spare);
  ASSERT_EQ(s.offline_list_.size(), 1u);
  EXPECT_EQ(s.offline_list_[0], failed1);
  EXPECT_TRUE(s.hotspares_.spares().empty());
  // The store: the spare took slot 1, the pools are empty, the failed drive
  // left the group.
  const auto& rec = g.env.store().dg_map().at(0);
  EXPECT_EQ(rec.physical_drives_map().at(1), spare->guid);
  for (const auto& [pool, list] : g.env.store().hotspares()) EXPECT_EQ(list.pd_guids_size(), 0);
  EXPECT_EQ(g.env.store().pd_map_v3().at(1).dg_id(), -1);

  // The second failed member waits for another spare.
  EXPECT_FALSE(run_task(s, [&] { return s.auto_replace_hotspare(); }));
  EXPECT_EQ(dg->members[2]->guid, g.pd(2)->guid);
}

TEST(HotspareReplace, FailedReplacementIsTriedAgainOnTheNextPass) {
  GroupEnv g(3, 1);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  LogCapture cap;
  g.fail(1);
  g.fail(2);
  auto dg = g.dg();
  auto spare = g.pd(3);
  g.add_spare(3, {0});
  // The spare's reset fails once; the failed reset takes the spare away.
  g.env.host().faults().add({.op = "DeviceIoControl", .target = kNvmeResetIoctl, .count = 1});
  const size_t queued = s.qp_setup_list_.size();

  EXPECT_FALSE(run_task(s, [&] { return s.auto_replace_hotspare(); }));
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to replace PD 1 with PD3"));
  // The spare, now missing, is not made a member for slot 2 either.
  EXPECT_FALSE(cap.has("replace failed PD2"));
  EXPECT_EQ(dg->members[1]->guid, g.pd(1)->guid);
  EXPECT_EQ(dg->members[2]->guid, g.pd(2)->guid);
  EXPECT_EQ(spare->dg_id, -1);
  EXPECT_EQ(s.hotspares_.spares().size(), 1u);
  EXPECT_EQ(s.qp_setup_list_.size(), queued);
  EXPECT_TRUE(s.offline_list_.empty());

  // Back again, it is tried on the next pass and takes the lower slot.
  ASSERT_EQ(run_task(s, [&] { return spare->hot_plug(); }), 0);
  ASSERT_EQ(spare->state, PDS_HOTSPARE);
  EXPECT_TRUE(run_task(s, [&] { return s.auto_replace_hotspare(); }));
  EXPECT_EQ(dg->members[1]->guid, spare->guid);
  EXPECT_EQ(dg->members[2]->guid, g.pd(2)->guid);
}

TEST(HotspareReplace, OnlyDegradedOrRecoveringGroupsGetASpare) {
  // Members 1, 2 and 3 failed; spares 4, 5 and 6 come one at a time. Each
  // state in turn: a group that takes the spare puts it into its lowest
  // failed slot.
  GroupEnv g(4, 3);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  for (int i : {1, 2, 3}) g.fail(i);
  auto dg = g.dg();
  struct Case {
    int32_t state;
    bool replaced;
  } cases[] = {{DGS_OPTIMAL, false},  {DGS_DEGRADED, true},
               {DGS_FAILED, false},   {DGS_PARTIALLY_DEGRADED, true},
               {DGS_OFFLINE, false},  {DGS_INIT, false},
               {DGS_RESYNC, false},   {DGS_RECOVERY, true}};
  int next = 1;
  for (const auto& c : cases) {
    if (s.hotspares_.spares().empty()) g.add_spare(next + 3, {0});
    dg->state = c.state;
    EXPECT_EQ(run_task(s, [&] { return s.auto_replace_hotspare(); }), c.replaced)
        << dg_state_name_for(c.state);
    if (c.replaced) {
      EXPECT_EQ(dg->members[next]->guid, g.pd(next + 3)->guid) << dg_state_name_for(c.state);
      ++next;
    }
    for (int i = next; i <= 3; ++i) {
      EXPECT_EQ(dg->members[i]->guid, g.pd(i)->guid) << dg_state_name_for(c.state);
    }
  }
}

TEST(HotspareReplace, SpareOfAnotherGroupOrTooSmallIsNoCandidate) {
  GroupEnv g(3, 2);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  g.fail(1);
  g.fail(2);
  auto dg = g.dg();
  struct Case {
    int spare;
    std::set<int32_t> pools;
    uint64_t spare_sectors;  // 0: as it is
    int slot;                // -1: no replacement
  } cases[] = {{3, {1}, 0, -1}, {3, {0}, 1024, -1}, {3, {-1}, 0, 1}, {4, {0, 1}, 0, 2}};
  for (const auto& c : cases) {
    auto spare = g.pd(c.spare);
    const uint64_t sectors = spare->nr_sects;
    if (c.spare_sectors) spare->nr_sects = c.spare_sectors;
    g.add_spare(c.spare, c.pools);
    EXPECT_EQ(run_task(s, [&] { return s.auto_replace_hotspare(); }), c.slot >= 0) << c.spare;
    if (c.slot >= 0) {
      EXPECT_EQ(dg->members[c.slot]->guid, spare->guid);
    }
    spare->nr_sects = sectors;
    run_task(s, [&] {
      s.hotspares_.remove_pd(spare->guid);
      return 0;
    });
  }
  EXPECT_EQ(dg->members[1]->guid, g.pd(3)->guid);
  EXPECT_EQ(dg->members[2]->guid, g.pd(4)->guid);
}

}  // namespace
}  // namespace zemra
