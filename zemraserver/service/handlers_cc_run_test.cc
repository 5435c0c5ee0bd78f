// A manual consistency check started over the API on a running service: the
// device sweeps the group, the worker's tick follows it and ends the check,
// with the events of what the device found on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/gpu_sim.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/service/worker_test_env.h"

namespace zemra {
namespace {

using namespace zmapi;
using testing_service::ServiceEnv;
using namespace testing_worker;

std::vector<int64_t> cc_events(TestService& s) {
  std::vector<EventRecord> all;
  s.event_db_->list_events(0, ~uint64_t{0} >> 1, 0, all);
  std::vector<int64_t> out;
  for (const auto& e : all)
    if (e.event_type >= 20011 && e.event_type <= 20030) {
      out.push_back(e.event_type);
      EXPECT_EQ(e.keys.at("dg_id"), "0") << e.event_type;
    }
  return out;
}

TEST(ManualCheckOverApi, DeviceSweepsTheGroupAndTheTickEndsTheCheck) {
  struct Case {
    const char* name;
    CCPolicy policy;
    int finding_kind;  // -1: the device finds nothing
    std::vector<int64_t> events;
    bool aborted;
  } cases[] = {
      {"clean", CCP_AUTO_FIX, -1, {20027, 20030}, false},
      {"repaired", CCP_AUTO_FIX, CCE_REPAIRED, {20027, 20028, 20030}, false},
      {"found, stop on error", CCP_STOP_ON_ERROR, CCE_FOUND_INCONSISTENT, {20027, 20029, 20021}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupEnv g(2);  // RAID1 of nvme0 and nvme1, worker passes run here
    ASSERT_TRUE(g.ok);
    TestService& s = g.svc();
    hostsim::gpu::set_bg_rate(g.env.host(), 1 << 30);
    if (c.finding_kind >= 0)
      hostsim::gpu::add_cc_finding(g.env.host(), 0, 4096, 7, static_cast<unsigned>(c.finding_kind));

    CCStartManualTaskRequest req;
    req.add_dg_ids(0);
    req.set_policy(c.policy);
    Void v;
    ASSERT_TRUE(s.CCStartManualTask(nullptr, &req, &v).ok());
    CCDescribeReply d;
    ASSERT_TRUE(s.CCDescribe(nullptr, &v, &d).ok());
    ASSERT_TRUE(d.cur_task().running());

    // Worker passes until the check has ended, for at most 60 s.
    uint64_t pass = 0;
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !ended && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      run_pass(s, ++pass);
      ended = !run_task(s, [&] { return s.cc_->task().running(); });
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(cc_events(s), c.events);

    ASSERT_TRUE(s.CCDescribe(nullptr, &v, &d).ok());
    EXPECT_FALSE(d.cur_task().running());
    ASSERT_EQ(d.cur_task().sub_tasks_size(), 1);
    const auto& sub = d.cur_task().sub_tasks(0);
    EXPECT_EQ(sub.aborted(), c.aborted);
    EXPECT_GT(sub.end_epoch(), 0);
    EXPECT_EQ(sub.dg_uuid(), run_task(s, [&] { return g.dg()->uuid; }));
    EXPECT_EQ(sub.nr_cc_errors(), c.finding_kind >= 0 ? 1u : 0u);
    if (!c.aborted) {
      EXPECT_GT(sub.cur_pos(), 0u);  // where the sweep ended
    }
    // The ended task is what the stored configuration holds.
    EXPECT_FALSE(g.env.store().cc_conf().cur_task().running());
  }
}

}  // namespace
}  // namespace zemra
