// A member drive pulled out of the running zemra_server's host with the host
// tool, as an administrator would: the RAID5 degrades, the hot spare takes
// the drive's slot and is rebuilt until the group is optimal again; the drive
// put back comes back outside the group; event.db holds every step in order.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/raid_api_fixture.h"

namespace {

namespace fs = std::filesystem;
using hostsim::json;
using namespace std::chrono_literals;
using zemra_test::Proc;
using zemra_test::until;

// Small drives (192 MiB usable each) and a fast device: a rebuild takes a
// fraction of a second.
constexpr uint64_t kDriveBytes = 256ull << 20;
constexpr uint64_t kVdBytes = 64ull << 20;

std::string hostsim_bin() {
  const char* b = std::getenv("ZEMRA_HOSTSIM_BIN");
  if (b && *b) return b;
  return ZEMRA_HOSTSIM_BIN_PATH;
}

// One event of event.db: type and the id it names (pd_id, else dg_id).
struct Ev {
  int64_t type;
  std::string id;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) { return o << e.type << "(" << e.id << ")"; }

class PullRebuild : public zemra_test::RaidApiTest {
 protected:
  PullRebuild() : RaidApiTest("zemra_pull_sys_", kDriveBytes) {}

  // Runs the host tool on this host: zemra-hostsim VERB <host> ARGS...
  int hostsim_tool(const std::vector<std::string>& words) {
    std::vector<std::string> all{hostsim_bin(), words[0], (root_ / "host").string()};
    all.insert(all.end(), words.begin() + 1, words.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Proc p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return p.wait(30s);
  }

  zmapi::DriveGroupInfo group() {
    zmapi::DriveGroupDescribeRequest req;
    req.set_dg_id(0);
    zmapi::DriveGroupDescribeReply reply;
    EXPECT_TRUE(stub_->DriveGroupDescribe(ctx().get(), req, &reply).ok());
    return reply.drive_group();
  }
  std::vector<int32_t> members() {
    auto g = group();
    return {g.pd_ids().begin(), g.pd_ids().end()};
  }
  zmapi::PhysicalDriveInfo drive(uint32_t id) {
    zmapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(id);
    zmapi::PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(stub_->PhysicalDriveDescribe(ctx().get(), req, &reply).ok());
    return reply.physical_drive();
  }

  // event.db, opened read-only as another program would while the service runs.
  std::vector<Ev> stored_events() {
    std::vector<Ev> out;
    sqlite3* db = nullptr;
    const std::string file = (install_ / "conf" / "event.db").string();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT event_type, event_keys FROM events_v2 ORDER BY id", -1,
                                 &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      json keys = json::parse(text ? text : "{}", nullptr, false);
      std::string id;
      if (keys.is_object()) id = keys.value("pd_id", keys.value("dg_id", std::string()));
      out.push_back({sqlite3_column_int64(st, 0), id});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(PullRebuild, SpareRebuildsThePulledMembersSlotAndTheDriveComesBack) {
  start();
  if (HasFatalFailure()) return;

  // RAID5 of PD0..PD2, PD3 the spare of DG0, one virtual drive.
  build_raid5_with_spare(kVdBytes);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until(60s, [&] { return group().state() == zmapi::DGS_OPTIMAL; }))
      << zmapi::DriveGroupState_Name(group().state());
  ASSERT_EQ(members(), (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(drive(3).state(), zmapi::PDS_HOTSPARE);
  // A pattern on the virtual drive's disk, through the host's disk calls.
  hostsim::Host::set_current(host_);
  const std::string disk = vd_disk_path();
  ASSERT_FALSE(disk.empty());
  std::vector<uint8_t> pattern(kVdBytes);
  for (size_t i = 0; i < pattern.size(); i += 8) {
    uint64_t v = i * 0x9E3779B97F4A7C15ull + 5;
    std::memcpy(pattern.data() + i, &v, 8);
  }
  ASSERT_TRUE(whole_disk(disk, pattern, true));
  const size_t before = stored_events().size();

  // Pulled: the spare takes slot 1 and is rebuilt.
  ASSERT_EQ(hostsim_tool({"pull", "nvme1"}), 0);
  ASSERT_TRUE(until(60s, [&] {
    return group().state() == zmapi::DGS_OPTIMAL && members() == std::vector<int32_t>{0, 3, 2};
  })) << zmapi::DriveGroupState_Name(group().state()) << "\n" << log_text();
  EXPECT_EQ(drive(3).state(), zmapi::PDS_ONLINE);
  EXPECT_EQ(drive(3).dg_id(), 0);
  EXPECT_EQ(drive(1).state(), zmapi::PDS_MISSING);
  EXPECT_EQ(drive(1).dg_id(), -1);
  // The pattern reads back: slot 1's blocks now come from the rebuilt PD3.
  std::vector<uint8_t> back(kVdBytes);
  ASSERT_TRUE(whole_disk(vd_disk_path(), back, false));
  size_t wrong = 0;
  for (size_t b = 0; b < kVdBytes / 4096; ++b)
    if (std::memcmp(back.data() + b * 4096, pattern.data() + b * 4096, 4096)) ++wrong;
  EXPECT_EQ(wrong, 0u) << "of " << kVdBytes / 4096 << " blocks";
  hostsim::Host::set_current(nullptr);

  // Put back: hot-plugged, and no member any more; the group keeps the spare.
  ASSERT_EQ(hostsim_tool({"insert", "nvme1"}), 0);
  ASSERT_TRUE(until(60s, [&] { return drive(1).state() != zmapi::PDS_MISSING; })) << log_text();
  EXPECT_EQ(drive(1).state(), zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive(1).dg_id(), -1);
  EXPECT_EQ(group().state(), zmapi::DGS_OPTIMAL);
  EXPECT_EQ(members(), (std::vector<int32_t>{0, 3, 2}));

  // Every step in event.db, in order.
  std::vector<Ev> after;
  ASSERT_TRUE(until(10s, [&] {
    after = stored_events();
    return !after.empty() && after.back() == Ev{10009, "1"};
  })) << ::testing::PrintToString(after);
  ASSERT_GE(after.size(), before);
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(after, (std::vector<Ev>{{10003, "1"},    // PD1 online -> missing
                                    {10010, "1"},    // hot removed
                                    {20002, "0"},    // DG0 optimal -> degraded
                                    {10005, "3"},    // PD3 hot spare -> rebuild
                                    {20006, "0"},    // DG0 degraded -> recovery
                                    {10004, "3"},    // PD3 rebuild -> online
                                    {20005, "0"},    // DG0 recovery -> optimal
                                    {10006, "1"},    // PD1 missing -> unconfigured good
                                    {10009, "1"}}))  // hot plugged
      << ::testing::PrintToString(after);

  stop();
}

}  // namespace
