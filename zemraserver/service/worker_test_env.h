// Test pieces for the worker and its tasks: a fake worker clock, the worker
// started and stopped by the test, passes run by the test, and a ready
// service over a RAID1 group of NVMe drives.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/common/test_wait.h"

namespace zemra::testing_worker {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;

inline constexpr const char* kNvmeResetIoctl = "0x00042418";

using ::zemra::testing::eventually;

// Seconds that move by one with each pause of the worker; a pause takes a
// millisecond of real time.
class FakeWorkerClock {
 public:
  void install(TestService& s) {
    s.worker_clock_.now_seconds = [this] {
      std::lock_guard<std::mutex> g(mu_);
      return now_;
    };
    s.worker_clock_.pause = [this] {
      {
        std::lock_guard<std::mutex> g(mu_);
        ++now_;
        ++pauses_;
      }
      cv_.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  int pauses() {
    std::lock_guard<std::mutex> g(mu_);
    return pauses_;
  }
  bool wait_pauses(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return pauses_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = 1'800'000'000;
  int pauses_ = 0;
};

inline void start_worker(TestService& s) {
  s.worker_run_ = true;
  s.worker_ = std::thread(&TestService::worker_thread_main, &s);
}
// Ends the worker as the stop does (flag cleared, joined without the mutex).
inline void stop_worker(TestService& s) {
  s.worker_run_ = false;
  if (s.worker_.joinable()) s.worker_.join();
}

// One pass with the pass counter at `pass_nr`, under the service mutex.
inline void run_pass(TestService& s, uint64_t pass_nr) {
  std::lock_guard<std::mutex> g(s.mu_);
  s.pass_nr_ = pass_nr;
  s.worker_pass();
}
template <class F>
auto run_task(TestService& s, F&& f) {
  std::lock_guard<std::mutex> g(s.mu_);
  return f();
}

// `n` events of one type, keys pd_id 1 .. n in order, written to the
// database file in one transaction (one commit each would take seconds).
inline bool add_events(const std::filesystem::path& db_file, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO events_v2 (epoch, severity, message_version, "
                                "event_type, event_keys) VALUES (1800000000, 10, 0, 10010, ?1)",
                                -1, &st, nullptr) == SQLITE_OK;
  for (int i = 1; ok && i <= n; ++i) {
    const std::string keys = "{\"pd_id\":\"" + std::to_string(i) + "\"}";
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, keys.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// A fake drive whose health poll answers as told and counts its calls.
struct SmartProbe {
  bool answer = false;
  int calls = 0;
  std::shared_ptr<ZemraPhysicalDrive> drive(std::shared_ptr<ZemraHandle> kernel);
};
class ProbeDrive final : public FakeDrive {
 public:
  ProbeDrive(std::shared_ptr<ZemraHandle> kernel, const zmapi::PhysicalDriveConfig& r,
             SmartProbe* probe)
      : FakeDrive(std::move(kernel), nullptr, nullptr, nullptr, nullptr, r), probe_(probe) {}
  bool check_smart() override {
    ++probe_->calls;
    return probe_->answer;
  }

 private:
  SmartProbe* probe_;
};
inline std::shared_ptr<ZemraPhysicalDrive> SmartProbe::drive(std::shared_ptr<ZemraHandle> kernel) {
  zmapi::PhysicalDriveConfig r;
  r.set_pd_type(zmapi::PDT_FAKE);
  r.set_guid("zemra.fake:probe");
  r.set_pd_id(9);
  r.set_dg_id(-1);
  return std::make_shared<ProbeDrive>(std::move(kernel), r, this);
}

// A ready service over NVMe drives nvme0 .. nvme<members + extra - 1> (pd_id
// = index): drive group 0 is a RAID1 of the first `members`, the others are
// unassigned. The worker thread is stopped: the test runs each pass. The
// GPU thread runs, so kicks count (requested_version).
class GroupEnv {
 public:
  // `drive_size` 0: the default size of the drives.
  explicit GroupEnv(int members, int extra = 0, int32_t mode = zmapi::DGM_RAID1, uint64_t drive_size = 0)
      : env(options(members + extra, drive_size)) {
    // The drives are stored as drives without a copy of the configuration
    // (new drives have none to check); once the service runs they take one.
    std::vector<std::string> guids;
    for (int i = 0; i < members + extra; ++i) {
      env.store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI, zmapi::PDF_NO_METADATA, i);
      if (i < members) guids.push_back(ServiceEnv::nvme_guid(i));
    }
    env.store_dg(mode, guids);
    for (auto& [id, rec] : *env.store().mutable_pd_map_v3())
      if (id < members) rec.set_flags(rec.flags() | zmapi::PDF_NO_METADATA);
    ok = env.initialize() == 0;
    stop_worker(env.service());
    run_task(svc(), [&] {
      for (auto& [guid, pd] : svc().pd_map_) {
        pd->flags &= ~static_cast<uint32_t>(zmapi::PDF_NO_METADATA);
        svc().store_update_pd(*pd);
      }
      return svc().persist_config();
    });
    for (auto& [guid, pd] : svc().pd_map_)
      if (pd->state != (pd->dg_id >= 0 ? zmapi::PDS_ONLINE : zmapi::PDS_UNCONFIGURED_GOOD)) ok = false;
  }
  ~GroupEnv() {
    // Nothing of a test's scripted assertion may outlive it: the stop would
    // refuse to run.
    if (auto* page = env.service().ipc_page_) {
      ipc_store(page->gpu_assert, 0);
      ipc_store(page->diag_reported, 0);
    }
  }

  TestService& svc() { return env.service(); }
  std::shared_ptr<ZemraPhysicalDrive> pd(int i) { return svc().pd_map_.at(ServiceEnv::nvme_guid(i)); }
  std::shared_ptr<ZemraDriveGroup> dg(int id = 0) { return svc().dg_map_.at(id); }
  uint64_t kicks() { return ipc_load(svc().ipc_page_->requested_version); }
  uint64_t saves() { return env.store().config_epoch(); }

  // The member drive marked bad, and the group's state re-derived.
  void fail(int i) {
    run_task(svc(), [&] {
      pd(i)->set_marker(zmapi::PDM_BAD);
      return dg()->update_state();
    });
  }
  void add_spare(int i, const std::set<int32_t>& pools) {
    run_task(svc(), [&] {
      svc().hotspares_.add(pd(i), pools);
      return 0;
    });
  }
  // Ends the GPU thread, so the test alone writes the device's fields of
  // the IPC page.
  void stop_gpu_thread() {
    run_task(svc(), [&] {
      svc().kick_gpu_thread(true);
      return 0;
    });
    if (svc().gpu_thread_) svc().gpu_thread_->join();
  }

  ServiceEnv env;
  bool ok = false;

 private:
  static ServiceHostOptions options(int nvme, uint64_t drive_size) {
    ServiceHostOptions o;
    o.nvme = nvme;
    if (drive_size) o.drive_size = drive_size;
    return o;
  }
};

inline std::string dg_state_name_for(int32_t state) { return dg_state_name(state); }

}  // namespace zemra::testing_worker
