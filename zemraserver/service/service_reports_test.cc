// What the device reports through the IPC page: failed and missing drives,
// background progress, and the diagnostic report of an assertion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hostsim/cuda.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/kernel_launch.h"
#include "zemraserver/service/diag_report.h"
#include "zemraserver/service/test_gzip.h"
#include "zemraserver/service/worker_test_env.h"

namespace zemra {
namespace {

using namespace zmapi;
using testing::LogCapture;
using namespace testing_worker;

// ---------------------------------------------------------------------------
// Drives the device found failed (3) or missing (6)

TEST(GpuReportedPds, FailedAndMissingMembers) {
  // Members 0, 1, 2; drive 3 in no group. The cases run in turn on one
  // service.
  GroupEnv g(3, 1);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  // Each case writes `report` into the drive's slot of pd_state and runs the check once. It then
  // compares the return value, the drive's state, the log line, the saves, the notices and the
  // offline list; offline_first marks the drive offline before the report.
  struct Case {
    const char* what;
    int drive;
    uint32_t report;
    bool offline_first;
    bool changed;
    int32_t state_after;
    const char* line;  // {} is the instance
  } cases[] = {
      {"not a report", 1, 5, false, false, PDS_ONLINE, nullptr},
      {"failed, in no group", 3, 3, false, false, PDS_UNCONFIGURED_GOOD, nullptr},
      {"missing, in no group", 3, 6, false, false, PDS_UNCONFIGURED_GOOD, nullptr},
      {"failed, but offline", 2, 3, true, false, PDS_OFFLINE, nullptr},
      {"failed member", 1, 3, false, true, PDS_FAILED, "DG0/PD1(Inst:{}) failed reported by GPU"},
      {"missing member", 0, 6, false, true, PDS_MISSING, "PD0(Inst:{}): hot-removed"},
  };
  // The cases share one service, so each sees the states the earlier ones left: PD2 is offline and
  // PD1 already failed when PD0 goes missing, and drive 3 stays unconfigured throughout.
  for (const auto& c : cases) {
    auto pd = g.pd(c.drive);
    if (c.offline_first) run_task(s, [&] { return pd->set_marker(PDM_OFFLINE); });
    // The report is read from the slot at the drive's driver instance, and the ASSERT keeps that
    // index non-negative before it is used below.
    const int inst = pd->driver_instance;
    ASSERT_GE(inst, 0) << c.what;
    // These counts are taken before the check, so each case compares only what it changed itself.
    const uint64_t saves = g.saves();
    const size_t notices = g.env.notices.count();
    const size_t offline = s.offline_list_.size();
    LogCapture cap;
    ipc_store(s.ipc_page_->pd_state[inst], c.report);
    // The check returns true only when some drive's state changed, as the changed column records.
    EXPECT_EQ(run_task(s, [&] { return s.check_gpu_reported_pds(); }), c.changed) << c.what;
    EXPECT_EQ(pd->state, c.state_after) << c.what;
    if (c.line) {
      std::string line = c.line;
      // Fills the instance into the expected line; with instance 4, for example, the failed-member
      // line reads DG0/PD1(Inst:4) failed reported by GPU.
      line.replace(line.find("{}"), 2, std::to_string(inst));
      EXPECT_TRUE(cap.has(line)) << c.what;
    }
    // Persisted once, or not at all.
    EXPECT_EQ(g.saves(), saves + (c.changed ? 1 : 0)) << c.what;
    if (!c.changed) {
      EXPECT_EQ(g.env.notices.count(), notices) << c.what;
    }
    // Only a missing member is appended to offline_list_, while a failed one leaves the list as it
    // was.
    if (c.report == 6 && c.changed) {
      ASSERT_EQ(s.offline_list_.size(), offline + 1) << c.what;
      EXPECT_EQ(s.offline_list_.back(), pd);
    } else {
      EXPECT_EQ(s.offline_list_.size(), offline) << c.what;
    }
    if (c.report == 3 && c.changed) {
      // A failed member's stored record gains PDF_ERROR, so the failure is kept in the store and
      // not only in memory.
      EXPECT_TRUE(g.env.store().pd_map_v3().at(c.drive).flags() & PDF_ERROR) << c.what;
    }
    // The host's own value again, as a launch would publish it.
    ipc_store(s.ipc_page_->pd_state[inst], pd->state);
  }
  // With every slot holding the host's own state again, a further check finds nothing to change.
  EXPECT_FALSE(run_task(s, [&] { return s.check_gpu_reported_pds(); }));
}

// A missing report for a drive whose hot removal fails leaves it online and unsaved, so each later
// check sees the same report and logs the failure again.
TEST(GpuReportedPds, HotRemoveFailureIsLoggedAndSeenAgain) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  // A fake member: its hot removal is not supported.
  auto probe = std::make_shared<SmartProbe>();
  auto fake = probe->drive(g.env.kernel);
  ASSERT_GE(fake->driver_instance, 0);
  // The fake drive is bound to DG0 as a used member and entered into pd_map_ on the service task,
  // so the check treats it like any member.
  run_task(s, [&] {
    fake->bind_dg(0, false);
    fake->flags |= PDF_USED;
    fake->update_state(0);
    s.pd_map_[fake->guid] = fake;
    return 0;
  });
  ASSERT_EQ(fake->state, PDS_ONLINE);
  LogCapture cap;
  ipc_store(s.ipc_page_->pd_state[fake->driver_instance], 6);
  const uint64_t saves = g.saves();
  // Over two passes the log count grows by one each time, showing the report is neither cleared
  // nor dropped after a failed removal.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_FALSE(run_task(s, [&] { return s.check_gpu_reported_pds(); }));
    EXPECT_EQ(cap.find(fmt::format("PD9(Inst:{}): hot-remove failed: -129", fake->driver_instance))
                  .size(),
              static_cast<size_t>(pass + 1));
  }
  EXPECT_EQ(fake->state, PDS_ONLINE);
  EXPECT_TRUE(s.offline_list_.empty());
  EXPECT_EQ(g.saves(), saves);
  // The fake is taken out of pd_map_ again on the service task before the environment is torn
  // down.
  run_task(s, [&] { return s.pd_map_.erase(fake->guid); });
}

// A drive whose driver_instance lies outside the page is skipped rather than read, even though
// every slot inside reports failed (3).
TEST(GpuReportedPds, InstanceOutsideThePageIsNotRead) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  run_task(s, [&] { return g.pd(0)->set_marker(PDM_OFFLINE); });
  auto pd = g.pd(1);
  const int inst = pd->driver_instance;
  // Every slot in range says failed, so reading any slot at all for PD1 would fail the drive and
  // show up below.
  for (int i = 0; i < kDriverInstances; ++i) ipc_store(s.ipc_page_->pd_state[i], 3);
  const uint64_t saves = g.saves();
  // Two values past the end and one negative value; each must leave PD1 online and produce no
  // save.
  for (int bad : {32, 255, -2}) {
    pd->driver_instance = bad;
    EXPECT_FALSE(run_task(s, [&] { return s.check_gpu_reported_pds(); })) << bad;
    EXPECT_EQ(pd->state, PDS_ONLINE) << bad;
  }
  EXPECT_EQ(g.saves(), saves);
  // The real instance is put back before the environment is torn down.
  pd->driver_instance = inst;
}

// ---------------------------------------------------------------------------
// Background progress

void set_progress(IPCPage& page, int16_t dg, uint64_t done, uint64_t total) {
  ipc_store(page.bg_done, done);
  ipc_store(page.bg_total, total);
  ipc_store(page.bg_dg_id, dg);
}

// Progress for any group id other than the environment's group, including -1 and the int16
// minimum, is ignored. Nothing changes and no notice is sent, even with done equal to total.
TEST(BgProgress, NoGroupOrAnotherGroup) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  for (int16_t dg : {int16_t{-1}, int16_t{1}, int16_t{3}, int16_t{-32768}}) {
    set_progress(*s.ipc_page_, dg, 5, 5);
    const size_t notices = g.env.notices.count();
    EXPECT_FALSE(run_task(s, [&] { return s.report_bg_progress(); })) << dg;
    EXPECT_EQ(g.env.notices.count(), notices) << dg;
  }
}

TEST(BgProgress, ResyncFollowsThenFinishesOnce) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  auto dg = g.dg();
  run_task(s, [&] {
    dg->flags |= DGF_RESYNC;
    return dg->update_state();
  });
  ASSERT_EQ(dg->state, DGS_RESYNC);
  LogCapture cap;
  const uint64_t saves = g.saves();

  set_progress(*s.ipc_page_, 0, 100, 800);
  // Drains the notices from setup, so the single DG notice checked below is the one this report
  // caused.
  g.env.notices.take();
  EXPECT_FALSE(run_task(s, [&] { return s.report_bg_progress(); }));
  // sync_pos follows done, and the debug line shows done/total.
  EXPECT_EQ(dg->sync_pos, 100u);
  EXPECT_TRUE(cap.has(spdlog::level::debug, "DG0: resync 100/800"));
  auto notices = g.env.notices.take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::vector<zmapiv2::ResourceType>{zmapiv2::ZEMRA_DG});
  // Progress alone is not persisted.
  EXPECT_EQ(g.saves(), saves);

  // A restarted sync keeps its position.
  dg->restart_sync = 1;
  set_progress(*s.ipc_page_, 0, 300, 800);
  EXPECT_FALSE(run_task(s, [&] { return s.report_bg_progress(); }));
  EXPECT_EQ(dg->sync_pos, 100u);
  dg->restart_sync = 0;

  // done reaching total ends the resync: the call returns true, DGF_RESYNC is cleared in memory
  // and in the store, sync_pos becomes all ones, and exactly one save happens.
  set_progress(*s.ipc_page_, 0, 800, 800);
  EXPECT_TRUE(run_task(s, [&] { return s.report_bg_progress(); }));
  EXPECT_FALSE(dg->flags & DGF_RESYNC);
  EXPECT_EQ(dg->sync_pos, ~uint64_t{0});
  EXPECT_EQ(g.saves(), saves + 1);
  EXPECT_FALSE(g.env.store().dg_map().at(0).flags() & DGF_RESYNC);
}

TEST(BgProgress, FinishedRebuildEndsEveryListedMemberAndPersistsOnce) {
  GroupEnv g(3, 1);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  auto dg = g.dg();
  auto r1 = g.pd(1), r2 = g.pd(2);
  // The rebuild as it is stored once it started: members degraded at 0.
  run_task(s, [&] {
    // Marking both members degraded at position 0 and storing them mirrors a rebuild that has
    // started, so the completion below has stored records to clear.
    for (auto& pd : {r1, r2}) {
      pd->flags |= PDF_DEGRADED;
      pd->rebuild_pos = 0;
      pd->update_state(0);
      s.store_update_pd(*pd);
    }
    return dg->update_state();
  });
  ASSERT_EQ(r1->state, PDS_REBUILD);
  ASSERT_EQ(dg->state, DGS_RECOVERY);
  for (auto& pd : {r1, r2}) {
    const auto& rec = g.env.store().pd_map_v3().at(static_cast<int32_t>(pd->pd_id));
    ASSERT_TRUE(rec.flags() & PDF_DEGRADED);
    ASSERT_EQ(rec.rebuild_pos(), 0u);
  }
  IPCPage& page = *s.ipc_page_;
  const int outsider = g.pd(3)->driver_instance;  // not a member
  // The outsider sits between the two members in the list, so a bad entry must not stop the
  // entries after it from being handled.
  ipc_store(page.rebuild_inst[0], r1->driver_instance);
  ipc_store(page.rebuild_inst[1], outsider);
  ipc_store(page.rebuild_inst[2], r2->driver_instance);
  // rebuild_inst_nr says how many leading entries of rebuild_inst are read; here all three.
  ipc_store(page.rebuild_inst_nr, 3);
  LogCapture cap;
  const uint64_t saves = g.saves();

  // Progress: positions follow, nothing is saved.
  set_progress(page, 0, 4096, 8192);
  g.env.notices.take();
  // Both members' rebuild_pos follow done, the outsider only logs an error, and nothing is saved.
  EXPECT_FALSE(run_task(s, [&] { return s.report_bg_progress(); }));
  EXPECT_EQ(r1->rebuild_pos, 4096u);
  EXPECT_EQ(r2->rebuild_pos, 4096u);
  EXPECT_TRUE(cap.has(spdlog::level::debug, "PD1: rebuild 4096/8192"));
  EXPECT_TRUE(cap.has(spdlog::level::err, fmt::format("PDInst{}: failed to get rebuild pd", outsider)));
  EXPECT_EQ(g.saves(), saves);
  auto notices = g.env.notices.take();
  ASSERT_FALSE(notices.empty());
  // The last notice names the drives and then the group.
  EXPECT_EQ(notices.back(),
            (std::vector<zmapiv2::ResourceType>{zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG}));

  // Done: both members end their rebuild, one save.
  set_progress(page, 0, 8192, 8192);
  // done equal to total returns true, sets both members online and clears PDF_DEGRADED and
  // rebuild_pos in the store, all in a single save.
  EXPECT_TRUE(run_task(s, [&] { return s.report_bg_progress(); }));
  for (auto& pd : {r1, r2}) {
    EXPECT_EQ(pd->state, PDS_ONLINE);
    EXPECT_EQ(pd->rebuild_pos, ~uint64_t{0});
    const auto& rec = g.env.store().pd_map_v3().at(static_cast<int32_t>(pd->pd_id));
    EXPECT_FALSE(rec.flags() & PDF_DEGRADED);
    EXPECT_EQ(rec.rebuild_pos(), ~uint64_t{0});
  }
  EXPECT_EQ(g.saves(), saves + 1);
  // And so is zemra.conf: a restart finds the members online.
  std::ifstream f(g.env.conf_file(), std::ios::binary);
  zmapi::ZemraConfig saved;
  ASSERT_TRUE(saved.ParseFromString(std::string(std::istreambuf_iterator<char>(f), {})));
  for (auto& pd : {r1, r2}) {
    const auto& rec = saved.pd_map_v3().at(static_cast<int32_t>(pd->pd_id));
    EXPECT_FALSE(rec.flags() & PDF_DEGRADED) << pd->pd_id;
    EXPECT_EQ(rec.rebuild_pos(), ~uint64_t{0}) << pd->pd_id;
  }
}

// rebuild_inst_nr is kept within 0 to 32: negative counts read nothing and any count above 32
// reads 32 entries, with one error line per entry read.
TEST(BgProgress, RebuildListCountIsBounded) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  auto dg = g.dg();
  run_task(s, [&] {
    g.pd(1)->flags |= PDF_DEGRADED;
    g.pd(1)->update_state(0);
    return dg->update_state();
  });
  ASSERT_EQ(dg->state, DGS_RECOVERY);
  IPCPage& page = *s.ipc_page_;
  // Each byte of rebuild_inst becomes 0xEE, so every entry read is instance 238 and logs the same
  // error, and the line count equals the number of entries read.
  std::memset(page.rebuild_inst, 0xEE, sizeof page.rebuild_inst);  // no such instance
  set_progress(page, 0, 1, 2);
  struct Case {
    int32_t count;
    size_t lines;
  } cases[] = {{-5, 0}, {0, 0}, {3, 3}, {32, 32}, {33, 32}, {1 << 30, 32}};
  for (const auto& c : cases) {
    LogCapture cap;
    ipc_store(page.rebuild_inst_nr, c.count);
    EXPECT_FALSE(run_task(s, [&] { return s.report_bg_progress(); }));
    EXPECT_EQ(cap.find("PDInst238: failed to get rebuild pd").size(), c.lines) << c.count;
  }
}

// ---------------------------------------------------------------------------
// Diagnostic report

std::vector<std::filesystem::path> reports(const std::filesystem::path& logs) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    if (e.path().filename().string().rfind("diagReport-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(DiagReport, OneAssertionOneReportThatDecodesToThePools) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  using namespace hostsim::cuda;
  // Known bytes at the first and last offset of each pool let the decoded report be checked for
  // both layout and length.
  const uint32_t used = 0x01020304;
  ASSERT_EQ(cudaMemcpyToSymbol("raid_pool_used", &used, 4), cudaSuccess);
  const uint8_t cmd_first = 0x5A, cmd_last = 0xA5, job_first = 0x3C, job_last = 0xC3;
  ASSERT_EQ(cudaMemcpyToSymbol("raid_cmd_pool", &cmd_first, 1, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("raid_cmd_pool", &cmd_last, 1, 4210687), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("pjob_pool", &job_first, 1, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("pjob_pool", &job_last, 1, 136314903), cudaSuccess);

  LogCapture cap;
  const auto logs = g.env.install() / "logs";
  // With gpu_assert unset, diag_report writes no file and leaves diag_reported at 0.
  s.diag_report();  // nothing asserted: nothing written
  EXPECT_TRUE(reports(logs).empty());
  EXPECT_EQ(ipc_load(s.ipc_page_->diag_reported), 0);

  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The device raises gpu_assert, and diag_report turns it into one report and sets diag_reported.
  // That keeps the second call from writing another report.
  ipc_store(s.ipc_page_->gpu_assert, 1);  // as the device does
  s.diag_report();
  s.diag_report();  // the one assertion is reported once
  const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_EQ(ipc_load(s.ipc_page_->diag_reported), 1);
  EXPECT_TRUE(cap.has(spdlog::level::err, "GPU assertion occured"));
  EXPECT_EQ(cap.find("Generating diagnostic report...").size(), 1u);
  auto files = reports(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(cap.has(spdlog::level::info, "Diagnostic report created: " + files[0].string()));

  std::ifstream in(files[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file starts with an 8-byte little-endian stamp in seconds, assembled byte by byte below,
  // followed by the scrambled gzip data.
  ASSERT_GT(bytes.size(), 8u);
  uint64_t stamp = 0;
  for (int b = 0; b < 8; ++b) stamp |= uint64_t{static_cast<uint8_t>(bytes[b])} << (8 * b);
  EXPECT_GE(static_cast<int64_t>(stamp), before);
  EXPECT_LE(static_cast<int64_t>(stamp), after);
  // The file name is derived from the same stamp that heads the file.
  EXPECT_EQ(files[0].filename().string(), diag_report_file_name(static_cast<int64_t>(stamp)));
  std::string packed = bytes.substr(8);
  // Applying scramble_diag_data with the stamp undoes the scrambling, so the data can be passed to
  // gunzip.
  scramble_diag_data(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), stamp);
  const std::string pools = testing::gunzip(packed);
  // In the decoded layout, raid_pool_used takes 4 bytes, then 4 zero bytes follow. The command
  // pool starts at offset 8 and the job pool at 4210696 = 8 + 4210688, with its last byte at
  // kDiagPoolBytes - 1 = 4210696 + 136314903.
  ASSERT_EQ(pools.size(), kDiagPoolBytes);
  uint32_t got_used;
  std::memcpy(&got_used, pools.data(), 4);
  EXPECT_EQ(got_used, used);
  EXPECT_EQ(std::string(pools.data() + 4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<uint8_t>(pools[8]), cmd_first);
  EXPECT_EQ(static_cast<uint8_t>(pools[8 + 4210687]), cmd_last);
  EXPECT_EQ(static_cast<uint8_t>(pools[4210696]), job_first);
  EXPECT_EQ(static_cast<uint8_t>(pools[kDiagPoolBytes - 1]), job_last);
}

// A failed pool copy still sets diag_reported, so the second call neither retries nor logs again,
// and no file is written.
TEST(DiagReport, FailedPoolCopyWritesNothingAndIsNotRetried) {
  GroupEnv g(2);
  ASSERT_TRUE(g.ok);
  g.stop_gpu_thread();
  TestService& s = g.svc();
  g.env.host().faults().add(
      {.op = "cuda", .target = "cudaMemcpyFromSymbolAsync pjob_pool", .count = -1});
  LogCapture cap;
  ipc_store(s.ipc_page_->gpu_assert, 1);
  s.diag_report();
  s.diag_report();
  EXPECT_EQ(ipc_load(s.ipc_page_->diag_reported), 1);
  EXPECT_EQ(cap.find("Failed to get diag report").size(), 1u);
  EXPECT_FALSE(cap.has("Diagnostic report created"));
  EXPECT_TRUE(reports(g.env.install() / "logs").empty());
}

}  // namespace
}  // namespace zemra
