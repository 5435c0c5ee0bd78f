// A member drive pulled out of the running host: its group degrades, the
// worker swaps a hot spare into its slot, the device rebuilds the spare and
// the group is optimal again; the pulled drive put back is handled by what
// it now is (a drive outside any group, or a member that must be rebuilt).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/operations.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/service/worker_test_env.h"

namespace zemra {
namespace {

using namespace zmapi;
using testing::LogCapture;
using testing_service::ServiceEnv;
using namespace testing_worker;

// One recorded event: its type and its drive or group id.
struct Ev {
  int64_t type;
  std::string id;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) { return o << e.type << "(" << e.id << ")"; }

// A RAID5 of nvme0 .. nvme2 with nvme3 as a spare of group 0; the device
// rebuilds on the members' bytes.
class PullEnv : public GroupEnv {
 public:
  explicit PullEnv(bool spare) : GroupEnv(3, 1, DGM_RAID5) {
    if (spare) add_spare(3, {0});
    first_event_ = last_event_id();
  }

  // What the driver tells the service after a pull or an insert.
  void pull(int i) {
    ASSERT_EQ(hostsim::pull_disk(env.host(), "nvme" + std::to_string(i)), 0);
    svc().handle_pd_event(1, ServiceEnv::nvme_guid(i));
  }
  void insert(int i) {
    ASSERT_EQ(hostsim::insert_disk(env.host(), "nvme" + std::to_string(i)), 0);
    svc().handle_pd_event(0, ServiceEnv::nvme_guid(i));
  }
  // Worker passes until the group is in `state`, for at most 60 s.
  bool passes_until(int32_t state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      run_pass(svc(), ++pass_);
      if (run_task(svc(), [&] { return dg()->state; }) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  int32_t state(int i) {
    return run_task(svc(), [&] { return pd(i)->state; });
  }
  std::vector<std::string> member_guids() {
    return run_task(svc(), [&] {
      std::vector<std::string> out;
      for (const auto& m : dg()->members) out.push_back(m->guid);
      return out;
    });
  }

  // The drive and group events since the set-up, in order; the key is pd_id
  // or dg_id.
  std::vector<Ev> events() {
    std::vector<EventRecord> all;
    svc().event_db_->list_events(0, ~uint64_t{0} >> 1, 0, all);
    std::vector<Ev> out;
    for (const auto& e : all) {
      if (e.id <= first_event_) continue;
      auto it = e.keys.find("pd_id");
      if (it == e.keys.end()) it = e.keys.find("dg_id");
      out.push_back({e.event_type, it == e.keys.end() ? "" : it->second});
    }
    return out;
  }
  // Marks the events seen so far as old.
  void forget_events() { first_event_ = last_event_id(); }

 private:
  uint64_t last_event_id() {
    std::vector<EventRecord> all;
    svc().event_db_->list_events(0, ~uint64_t{0} >> 1, 0, all);
    return all.empty() ? 0 : all.back().id;
  }
  uint64_t first_event_ = 0;
  uint64_t pass_ = 0;
};

constexpr int64_t kPdUnconfiguredGood = 10006, kPdMissing = 10003, kPdOnline = 10004,
                  kPdRebuild = 10005, kHotPlugged = 10009, kHotRemoved = 10010,
                  kDgDegraded = 20002, kDgOptimal = 20005, kDgRecovery = 20006;

TEST(PulledMember, SpareTakesItsSlotRebuildsAndTheDriveComesBackUnassigned) {
  PullEnv g(/*spare=*/true);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();
  LogCapture cap;
  const std::string pulled = ServiceEnv::nvme_guid(1), spare = ServiceEnv::nvme_guid(3);

  g.pull(1);
  EXPECT_EQ(g.state(1), PDS_MISSING);
  // The removal's kick re-derived the group's state: one parity member gone.
  EXPECT_EQ(run_task(s, [&] { return g.dg()->state; }), DGS_DEGRADED);
  EXPECT_EQ(g.env.store().pd_map_v3().at(1).dg_id(), 0);

  // The next pass swaps the spare in; it is rebuilt, then the group is whole.
  ASSERT_TRUE(g.passes_until(DGS_OPTIMAL)) << run_task(s, [&] { return g.dg()->state; });
  EXPECT_TRUE(cap.has(spdlog::level::info, "DG0: replace failed PD1 with PD3"));
  EXPECT_EQ(g.member_guids(), (std::vector<std::string>{ServiceEnv::nvme_guid(0), spare,
                                                        ServiceEnv::nvme_guid(2)}));
  EXPECT_EQ(g.state(3), PDS_ONLINE);
  EXPECT_EQ(run_task(s, [&] { return g.pd(3)->rebuild_pos; }), ~uint64_t{0});
  EXPECT_EQ(run_task(s, [&] { return g.pd(1)->dg_id; }), -1);
  EXPECT_TRUE(run_task(s, [&] { return s.hotspares_.spares().empty(); }));
  // The device has nothing more to do for the group.
  EXPECT_EQ(ipc_load(s.ipc_page_->bg_dg_id), -1);
  // The store: the spare holds slot 1 of the group and no pool lists it.
  {
    const auto& rec = g.env.store().dg_map().at(0);
    EXPECT_EQ(rec.physical_drives_map().at(1), spare);
    EXPECT_EQ(g.env.store().pd_map_v3().at(3).dg_id(), 0);
    EXPECT_EQ(g.env.store().pd_map_v3().at(3).flags() & (PDF_DEGRADED | PDF_HOTSPARE), 0u);
    EXPECT_EQ(g.env.store().pd_map_v3().at(1).dg_id(), -1);
    for (const auto& [pool, list] : g.env.store().hotspares()) EXPECT_EQ(list.pd_guids_size(), 0);
  }
  EXPECT_EQ(g.events(), (std::vector<Ev>{{kPdMissing, "1"},
                                         {kHotRemoved, "1"},
                                         {kDgDegraded, "0"},
                                         {kPdRebuild, "3"},
                                         {kDgRecovery, "0"},
                                         {kPdOnline, "3"},
                                         {kDgOptimal, "0"}}));

  // Put back, the drive is no member any more: hot-plugged, unassigned, and
  // the group keeps the spare.
  g.forget_events();
  g.insert(1);
  EXPECT_EQ(g.state(1), PDS_UNCONFIGURED_GOOD);
  run_pass(s, 1001);
  EXPECT_EQ(run_task(s, [&] { return g.dg()->state; }), DGS_OPTIMAL);
  EXPECT_EQ(g.member_guids()[1], spare);
  EXPECT_EQ(g.env.store().pd_map_v3().at(1).dg_id(), -1);
  EXPECT_EQ(g.events(), (std::vector<Ev>{{kPdUnconfiguredGood, "1"}, {kHotPlugged, "1"}}));
}

TEST(PulledMember, WithoutASpareTheGroupWaitsAndTheReturningMemberIsRebuilt) {
  PullEnv g(/*spare=*/false);
  ASSERT_TRUE(g.ok);
  TestService& s = g.svc();

  g.pull(2);
  for (uint64_t pass = 1; pass <= 3; ++pass) run_pass(s, pass);
  EXPECT_EQ(run_task(s, [&] { return g.dg()->state; }), DGS_DEGRADED);
  EXPECT_EQ(g.state(3), PDS_UNCONFIGURED_GOOD);  // not a spare: never taken
  EXPECT_EQ(g.member_guids()[2], ServiceEnv::nvme_guid(2));

  // Back in its own slot, the member missed writes: it is rebuilt.
  g.insert(2);
  EXPECT_EQ(run_task(s, [&] { return g.pd(2)->dg_id; }), 0);
  ASSERT_TRUE(g.passes_until(DGS_OPTIMAL)) << run_task(s, [&] { return g.dg()->state; });
  EXPECT_EQ(g.state(2), PDS_ONLINE);
  EXPECT_EQ(g.member_guids()[2], ServiceEnv::nvme_guid(2));
  EXPECT_EQ(g.env.store().dg_map().at(0).physical_drives_map().at(2), ServiceEnv::nvme_guid(2));
  EXPECT_EQ(g.env.store().pd_map_v3().at(2).flags() & PDF_DEGRADED, 0u);
  EXPECT_EQ(g.events(), (std::vector<Ev>{{kPdMissing, "2"},
                                         {kHotRemoved, "2"},
                                         {kDgDegraded, "0"},
                                         {kPdRebuild, "2"},
                                         {kHotPlugged, "2"},
                                         {kDgRecovery, "0"},
                                         {kPdOnline, "2"},
                                         {kDgOptimal, "0"}}));
}

}  // namespace
}  // namespace zemra
