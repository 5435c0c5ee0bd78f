// The real zemra_server ended by SIGKILL, as a crash ends it: the kernel
// driver keeps the drive groups and virtual drives of the dead process, and
// the next start must still become ready with the same RAID. The kill loop
// kills it again and again while requests change the RAID and while it
// starts, and checks after every start that nothing it acknowledged is lost.
//
// ZEMRA_KILL_LOOP sets the number of kills of the loop (the suite's short
// form runs a few; `ZEMRA_KILL_LOOP=200` is the long run).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/service/raid_api_fixture.h"

namespace {

using namespace std::chrono_literals;
using hostsim::json;

constexpr uint64_t kDriveBytes = 2ull << 30;
constexpr uint64_t kVdBytes = 16ull << 20;

int r_between(std::mt19937& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

class CrashRestart : public zemra_test::RaidApiTest {
 protected:
  CrashRestart() : RaidApiTest("zemra_crash_sys_", kDriveBytes) {}

  // Ends the program at once, as a crash does.
  void kill_now() {
    stub_.reset();
    ASSERT_EQ(::kill(server_.pid, SIGKILL), 0);
    ASSERT_EQ(server_.wait(10s), -1000 - SIGKILL);
  }

  // What a client can see of the RAID: drive id -> (uuid, state, group),
  // the virtual drives of group 0 (id -> uuid), the group's state and the
  // consistency-check policy.
  struct View {
    std::map<uint32_t, std::tuple<uint64_t, int, int>> drives;
    std::map<int32_t, uint64_t> vds;
    int dg_state = -1;
    int cc_policy = -1;
    bool operator==(const View&) const = default;
  };
  View view() {
    View v;
    zmapi::PhysicalDriveListRequest pr;
    pr.set_all(true);
    zmapi::PhysicalDriveListReply pd;
    EXPECT_TRUE(stub_->PhysicalDriveList(ctx().get(), pr, &pd).ok());
    for (const auto& d : pd.physical_drives()) v.drives[d.pd_id()] = {d.uuid(), d.state(), d.dg_id()};
    zmapi::VirtualDriveListRequest vr;
    vr.set_all(true);
    zmapi::VirtualDriveListReply vd;
    EXPECT_TRUE(stub_->VirtualDriveList(ctx().get(), vr, &vd).ok());
    for (const auto& d : vd.virtual_drives()) v.vds[d.vd_id()] = d.uuid();
    zmapi::DriveGroupListRequest gr;
    gr.set_all(true);
    zmapi::DriveGroupListReply dg;
    EXPECT_TRUE(stub_->DriveGroupList(ctx().get(), gr, &dg).ok());
    if (dg.drive_groups_size() == 1) v.dg_state = dg.drive_groups(0).state();
    zmapi::Void none;
    zmapi::CCDescribeReply cc;
    EXPECT_TRUE(stub_->CCDescribe(ctx().get(), none, &cc).ok());
    v.cc_policy = cc.cc_policy();
    return v;
  }

  // The event types recorded so far, in order.
  std::vector<int32_t> event_types() {
    zmapi::EventListRequest req;
    req.set_endtime(UINT64_MAX);
    zmapi::EventListReply reply;
    EXPECT_TRUE(stub_->EventList(ctx().get(), req, &reply).ok());
    std::vector<int32_t> out;
    for (const auto& e : reply.event_list()) out.push_back(static_cast<int32_t>(e.event_type()));
    return out;
  }
};

TEST_F(CrashRestart, KilledServiceComesBackWithTheSameRaid) {
  start();
  if (HasFatalFailure()) return;
  build_raid5_with_spare(256ull << 20);
  if (HasFatalFailure()) return;
  const View before = view();
  ASSERT_EQ(before.vds.size(), 1u);
  const size_t events_before = event_types().size();

  kill_now();
  if (HasFatalFailure()) return;
  // The driver still holds what the dead process made.
  const json driver = host_->load_state("driver");
  ASSERT_TRUE(driver["drive_groups"].contains("0")) << driver.dump();
  ASSERT_TRUE(driver["virtual_drives"].contains("0")) << driver.dump();

  start();
  if (HasFatalFailure()) return;
  const std::string log = log_text();
  EXPECT_NE(log.find("DG0: the kernel driver still holds DG0 from an earlier instance; destroying it"),
            std::string::npos);
  EXPECT_NE(log.find("DG0: earlier instance's DG0 destroyed; created again"), std::string::npos);
  View after = view();
  // The group did not stop cleanly: it resynchronises (and may be done).
  EXPECT_TRUE(after.dg_state == zmapi::DGS_RESYNC || after.dg_state == zmapi::DGS_OPTIMAL)
      << after.dg_state;
  after.dg_state = before.dg_state;
  EXPECT_EQ(after, before);
  const std::vector<int32_t> events = event_types();
  ASSERT_GE(events.size(), events_before);
  bool resync = false;
  for (size_t i = events_before; i < events.size(); ++i) resync = resync || events[i] == 20008;
  EXPECT_TRUE(resync) << "no ov.raid.dg.state_resync after the restart";
  // The virtual drive is in the driver again, once.
  const json again = host_->load_state("driver");
  EXPECT_EQ(again["virtual_drives"].size(), 1u) << again.dump();
  stop();
}

// The install folder's disk full: every change is refused, nothing is
// acknowledged, and a start after space was freed brings back exactly what
// was acknowledged before. A small tmpfs under conf/ where this test may
// mount one, else the host's fault rule on writes of zemra.conf.
TEST_F(CrashRestart, FullDiskRefusesEveryChangeAndLosesNothing) {
  namespace fs = std::filesystem;
  start();
  if (HasFatalFailure()) return;
  build_raid5_with_spare(256ull << 20);
  if (HasFatalFailure()) return;
  stop();
  if (HasFatalFailure()) return;

  const fs::path conf = install_ / "conf";
  const fs::path saved = root_ / "conf.saved";
  fs::create_directories(saved);
  for (const auto& e : fs::directory_iterator(conf)) fs::copy(e.path(), saved / e.path().filename());
  const bool mounted =
      std::system(("mount -t tmpfs -o size=4m tmpfs '" + conf.string() + "' 2>/dev/null").c_str()) == 0;
  struct Unmount {
    bool on;
    fs::path dir;
    ~Unmount() {
      if (on) std::system(("umount '" + dir.string() + "'").c_str());
    }
  } unmount{mounted, conf};
  const fs::path filler = conf / "filler";
  if (mounted) {
    for (const auto& e : fs::directory_iterator(saved)) fs::copy(e.path(), conf / e.path().filename());
    // Fill what is left, to the last byte.
    std::ofstream f(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (f.write(block.data(), block.size())) {
    }
    f.close();
    std::ofstream tail(filler, std::ios::binary | std::ios::app);
    while (tail.put('x')) tail.flush();
  } else {
    std::ofstream(root_ / "host" / "faults.json")
        << R"({"rules":[{"op":"WriteFile","target":"zemra.conf","mode":"partial","error":112,"count":-1}]})";
  }

  start();
  if (HasFatalFailure()) return;
  const View before = view();
  auto refused = [](const grpc::Status& s) {
    return s.error_code() == grpc::StatusCode::INTERNAL &&
           s.error_message() == "Failed to save the configuration";
  };
  {
    zmapi::VirtualDriveCreateRequest req;
    req.set_dg_id(0);
    req.set_size(kVdBytes);
    zmapi::VirtualDriveCreateReply reply;
    const grpc::Status s = stub_->VirtualDriveCreate(ctx().get(), req, &reply);
    EXPECT_TRUE(refused(s)) << s.error_code() << " " << s.error_message();
  }
  {
    zmapi::CCSetPolicyRequest req;
    req.set_policy(before.cc_policy == zmapi::CCP_AUTO_FIX ? zmapi::CCP_STOP_ON_ERROR
                                                           : zmapi::CCP_AUTO_FIX);
    zmapi::Void none;
    const grpc::Status s = stub_->CCSetPolicy(ctx().get(), req, &none);
    EXPECT_TRUE(refused(s)) << s.error_code() << " " << s.error_message();
  }
  {
    zmapi::PhysicalDriveEditRequest req;
    req.set_pd_id(3);
    req.set_attr("hotspare");
    req.set_val("none");
    zmapi::PhysicalDriveEditReply reply;
    const grpc::Status s = stub_->PhysicalDriveEdit(ctx().get(), req, &reply);
    EXPECT_TRUE(refused(s)) << s.error_code() << " " << s.error_message();
  }
  View now = view();
  now.dg_state = before.dg_state;
  EXPECT_EQ(now, before);
  // The cause reaches the log with the save-failure event.
  EXPECT_NE(log_text().find("could not be saved: error code -112"), std::string::npos);

  // Room again; the program ends as a crash ends it and starts again.
  if (mounted) fs::remove(filler);
  else fs::remove(root_ / "host" / "faults.json");
  kill_now();
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  View after = view();
  after.dg_state = before.dg_state;
  EXPECT_EQ(after, before);
  stop();
}

// The loop's model of what was acknowledged: the virtual drives of group 0
// (id -> uuid), the consistency-check policy and whether drive 3 is a spare.
struct Model {
  std::map<int32_t, uint64_t> vds;
  int cc_policy = 0;
  bool spare = true;
};

// A change the killed program may or may not have made: it was sent and no
// answer came back.
struct Pending {
  enum Kind { kNone, kCreateVd, kDeleteVd, kPolicy, kSpare } kind = kNone;
  int value = 0;
};

TEST_F(CrashRestart, KillLoopLosesNothingAcknowledged) {
  int kills_wanted = 12;
  if (const char* n = std::getenv("ZEMRA_KILL_LOOP"); n && std::atoi(n) > 0) kills_wanted = std::atoi(n);
  start();
  if (HasFatalFailure()) return;
  build_raid5_with_spare(kVdBytes);
  if (HasFatalFailure()) return;

  Model model;
  {
    const View v = view();
    model.vds = v.vds;
    model.cc_policy = v.cc_policy;
    ASSERT_EQ(std::get<1>(v.drives.at(3)), zmapi::PDS_HOTSPARE);
  }
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  int kills = 0, restarts = 0, acknowledged = 0;

  while (kills < kills_wanted) {
    // Changes go on until the kill cuts one off.
    Pending pending;
    std::atomic<bool> stop_changes{false};
    std::thread changer([&] {
      std::mt19937 r(rng());
      while (!stop_changes) {
        Pending p;
        grpc::Status s;
        const int pick = static_cast<int>(r() % 4);
        if (pick == 0 && model.vds.size() < 8) {
          p = {Pending::kCreateVd, 0};
          pending = p;
          zmapi::VirtualDriveCreateRequest req;
          req.set_dg_id(0);
          req.set_size(kVdBytes);
          zmapi::VirtualDriveCreateReply reply;
          s = stub_->VirtualDriveCreate(ctx().get(), req, &reply);
          if (s.ok()) model.vds[reply.vd_id()] = reply.vd_uuid();
        } else if (pick == 1 && model.vds.size() > 1) {
          p = {Pending::kDeleteVd, model.vds.rbegin()->first};
          pending = p;
          zmapi::VirtualDriveDeleteRequest req;
          req.set_dg_id(0);
          req.add_vd_ids(static_cast<uint32_t>(p.value));
          req.set_force(true);
          zmapi::VirtualDriveDeleteReply reply;
          s = stub_->VirtualDriveDelete(ctx().get(), req, &reply);
          if (s.ok() && reply.failed_vds_size() == 0) model.vds.erase(p.value);
          else if (s.ok()) s = grpc::Status(grpc::StatusCode::INTERNAL, reply.failed_vds(0).error_message());
        } else if (pick == 2) {
          p = {Pending::kPolicy, model.cc_policy == zmapi::CCP_AUTO_FIX ? zmapi::CCP_STOP_ON_ERROR
                                                                        : zmapi::CCP_AUTO_FIX};
          pending = p;
          zmapi::CCSetPolicyRequest req;
          req.set_policy(static_cast<zmapi::CCPolicy>(p.value));
          zmapi::Void none;
          s = stub_->CCSetPolicy(ctx().get(), req, &none);
          if (s.ok()) model.cc_policy = p.value;
        } else {
          p = {Pending::kSpare, model.spare ? 0 : 1};
          pending = p;
          zmapi::PhysicalDriveEditRequest req;
          req.set_pd_id(3);
          req.set_attr("hotspare");
          req.set_val(model.spare ? "none" : "0");
          zmapi::PhysicalDriveEditReply reply;
          s = stub_->PhysicalDriveEdit(ctx().get(), req, &reply);
          if (s.ok()) model.spare = p.value == 1;
        }
        if (!s.ok()) return;  // cut off by the kill: `pending` stays
        ++acknowledged;
        pending = {};
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(r_between(rng, 20, 600)));
    ASSERT_EQ(::kill(server_.pid, SIGKILL), 0);
    ++kills;
    stop_changes = true;
    changer.join();
    stub_.reset();
    ASSERT_EQ(server_.wait(10s), -1000 - SIGKILL);

    // Every third round also kills a start half-way.
    if (kills % 3 == 0 && kills < kills_wanted) {
      const int port = zemra_test::free_port();
      server_ = zemra_test::start_server(root_, {"debug", "-p", std::to_string(port)});
      std::this_thread::sleep_for(std::chrono::milliseconds(r_between(rng, 0, 1500)));
      ASSERT_EQ(::kill(server_.pid, SIGKILL), 0);
      ++kills;
      server_.wait(10s);
    }

    start();
    if (HasFatalFailure()) return;
    ++restarts;
    const View v = view();
    SCOPED_TRACE("after kill " + std::to_string(kills) + ", pending change " +
                 std::to_string(pending.kind));
    // The drives and the group are the same; the group runs.
    ASSERT_EQ(v.drives.size(), 4u);
    for (uint32_t id : {0u, 1u, 2u}) ASSERT_EQ(std::get<2>(v.drives.at(id)), 0) << id;
    ASSERT_TRUE(v.dg_state == zmapi::DGS_RESYNC || v.dg_state == zmapi::DGS_OPTIMAL) << v.dg_state;

    // Each acknowledged change is there; the one cut off may be there or not.
    std::map<int32_t, uint64_t> with = model.vds;
    if (pending.kind == Pending::kCreateVd && v.vds.size() == model.vds.size() + 1) {
      const auto newest = *v.vds.rbegin();
      if (!model.vds.count(newest.first)) with[newest.first] = newest.second;
    } else if (pending.kind == Pending::kDeleteVd) {
      with.erase(pending.value);
    }
    ASSERT_TRUE(v.vds == model.vds || v.vds == with) << "virtual drives: " << v.vds.size()
                                                     << " acknowledged: " << model.vds.size();
    model.vds = v.vds;
    ASSERT_TRUE(v.cc_policy == model.cc_policy ||
                (pending.kind == Pending::kPolicy && v.cc_policy == pending.value))
        << v.cc_policy;
    model.cc_policy = v.cc_policy;
    const bool spare = std::get<1>(v.drives.at(3)) == zmapi::PDS_HOTSPARE;
    ASSERT_TRUE(spare == model.spare || (pending.kind == Pending::kSpare && spare == (pending.value == 1)))
        << std::get<1>(v.drives.at(3));
    model.spare = spare;
  }
  std::cout << "kills " << kills << ", restarts " << restarts << ", acknowledged changes "
            << acknowledged << std::endl;
  stop();
}

}  // namespace
