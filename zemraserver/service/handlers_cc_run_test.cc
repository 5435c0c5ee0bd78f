// A manual consistency check started over the API on a running service: the
// device reads the members of the group and compares the copies, the
// worker's tick follows it and ends the check, with an event for each block
// the device found on the way (a block corrupted on a member's file).
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/data_faults.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/service/worker_test_env.h"

namespace zemra {
namespace {

using namespace zmapi;
using testing_service::ServiceEnv;
using testing_service::disk_block;
using namespace testing_worker;

constexpr uint64_t kDriveBytes = 192ull << 20;  // 128 MiB usable: a check takes a second or two
constexpr uint64_t kBadBlock = 1000;            // RAID1: group block = member block

// A consistency-check event: its type and the group block it names.
struct CcEvent {
  int64_t type;
  std::string dg_offset;
  bool operator==(const CcEvent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const CcEvent& e) { return o << e.type << "@" << e.dg_offset; }

std::vector<CcEvent> cc_events(TestService& s) {
  std::vector<EventRecord> all;
  s.event_db_->list_events(0, ~uint64_t{0} >> 1, 0, all);
  std::vector<CcEvent> out;
  for (const auto& e : all)
    if (e.event_type >= 20011 && e.event_type <= 20030) {
      EXPECT_EQ(e.keys.at("dg_id"), "0") << e.event_type;
      auto at = e.keys.find("dg_offset");
      out.push_back({e.event_type, at == e.keys.end() ? "" : at->second});
    }
  return out;
}

// Starts a manual check of group 0 and runs worker passes until it ended
// (at most 60 s); false when it did not end.
bool run_check(GroupEnv& g, CCPolicy policy, uint64_t& pass) {
  TestService& s = g.svc();
  CCStartManualTaskRequest req;
  req.add_dg_ids(0);
  req.set_policy(policy);
  Void v;
  if (!s.CCStartManualTask(nullptr, &req, &v).ok()) return false;
  CCDescribeReply d;
  if (!s.CCDescribe(nullptr, &v, &d).ok() || !d.cur_task().running()) return false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    run_pass(s, ++pass);
    if (!run_task(s, [&] { return s.cc_->task().running(); })) return true;
  }
  return false;
}

TEST(ManualCheckOverApi, DeviceComparesTheMirrorsAndTheTickEndsTheCheck) {
  const std::string at = std::to_string(kBadBlock);
  struct Case {
    const char* name;
    CCPolicy policy;
    bool corrupt;  // nvme1's copy of kBadBlock changed before the check
    std::vector<CcEvent> events;
    bool aborted;
  } cases[] = {
      {"clean", CCP_AUTO_FIX, false, {{20027, ""}, {20030, ""}}, false},
      {"repaired", CCP_AUTO_FIX, true, {{20027, ""}, {20028, at}, {20030, ""}}, false},
      {"found, stop on error", CCP_STOP_ON_ERROR, true, {{20027, ""}, {20029, at}, {20021, ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupEnv g(2, 0, DGM_RAID1, kDriveBytes);  // RAID1 of nvme0 and nvme1, worker passes run here
    ASSERT_TRUE(g.ok);
    TestService& s = g.svc();
    hostsim::Host& host = g.env.host();
    const std::vector<uint8_t> good = disk_block(host, "nvme0", kBadBlock);
    ASSERT_EQ(good.size(), 4096u);
    if (c.corrupt) {
      std::string error;
      ASSERT_EQ(hostsim::corrupt_blocks(host, "nvme1", kBadBlock, 1, &error), 0) << error;
      ASSERT_NE(disk_block(host, "nvme1", kBadBlock), good);
    }

    uint64_t pass = 0;
    ASSERT_TRUE(run_check(g, c.policy, pass));
    EXPECT_EQ(cc_events(s), c.events);

    Void v;
    CCDescribeReply d;
    ASSERT_TRUE(s.CCDescribe(nullptr, &v, &d).ok());
    EXPECT_FALSE(d.cur_task().running());
    ASSERT_EQ(d.cur_task().sub_tasks_size(), 1);
    const auto& sub = d.cur_task().sub_tasks(0);
    EXPECT_EQ(sub.aborted(), c.aborted);
    EXPECT_GT(sub.end_epoch(), 0);
    EXPECT_EQ(sub.dg_uuid(), run_task(s, [&] { return g.dg()->uuid; }));
    EXPECT_EQ(sub.nr_cc_errors(), c.corrupt ? 1u : 0u);
    if (!c.aborted) EXPECT_EQ(sub.cur_pos(), sub.end_pos());  // the sweep reached the end
    // The ended task is what the stored configuration holds.
    EXPECT_FALSE(g.env.store().cc_conf().cur_task().running());

    // Auto-fix rewrote the mirror from the first member; stop-on-error left
    // the block as it found it.
    const bool repaired = c.corrupt && c.policy == CCP_AUTO_FIX;
    EXPECT_EQ(disk_block(host, "nvme0", kBadBlock), good);
    EXPECT_EQ(disk_block(host, "nvme1", kBadBlock) == good, !c.corrupt || repaired);
    if (!repaired) continue;

    // A second check finds nothing.
    const size_t before = cc_events(s).size();
    ASSERT_TRUE(run_check(g, CCP_AUTO_FIX, pass));
    auto events = cc_events(s);
    EXPECT_EQ(std::vector<CcEvent>(events.begin() + std::ptrdiff_t(before), events.end()),
              (std::vector<CcEvent>{{20027, ""}, {20030, ""}}));
    ASSERT_TRUE(s.CCDescribe(nullptr, &v, &d).ok());
    ASSERT_EQ(d.cur_task().sub_tasks_size(), 1);
    EXPECT_EQ(d.cur_task().sub_tasks(0).nr_cc_errors(), 0u);
  }
}

}  // namespace
}  // namespace zemra
