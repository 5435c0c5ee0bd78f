// The management path of the running service on the simulated host, side by
// side with what bounds it:
//   - Ping, PhysicalDriveList and NVMeDriveList at 1 and 32 NVMe drives
//     (drives stored, and for NVMeDriveList not yet physical drives);
//   - a save (zemra.conf and a copy per drive) against a parallel
//     write+flush of the same bytes on kept threads;
//   - EventList of 100,000 stored events against the same SELECT stepped
//     through SQLite alone;
//   - initialisation to ready with 1 and 32 stored drives.
// The handlers are called in-process, without the RPC layer.
//
//   build/bench/zemra_service_bench --benchmark_min_time=0.5s
#include <sqlite3.h>
#include <sys/resource.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/service/service_test_env.h"

namespace {

using zemra::testing_service::ServiceEnv;
using zemra::testing_service::ServiceHostOptions;

constexpr int kEvents = 100000;

// One service at a time (the fixture sets process-wide objects): the rig is
// rebuilt when a benchmark asks for another machine.
struct Rig {
  Rig(int drives, bool stored) : drives(drives), stored(stored) {
    ServiceHostOptions o;
    o.nvme = drives;
    env = std::make_unique<ServiceEnv>(o);
    env->host().journal().keep_entries(0);  // as in a service process
    if (stored)
      for (int i = 0; i < drives; ++i) env->store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI);
    env->save_store();
    const auto t0 = std::chrono::steady_clock::now();
    ok = env->initialize() == 0;
    ready_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  int drives;
  bool stored;
  std::unique_ptr<ServiceEnv> env;
  bool ok = false;
  double ready_seconds = 0;
};

std::unique_ptr<Rig> g_rig;

Rig& rig(int drives, bool stored) {
  if (!g_rig || g_rig->drives != drives || g_rig->stored != stored) {
    g_rig.reset();
    g_rig = std::make_unique<Rig>(drives, stored);
  }
  return *g_rig;
}

template <class Call>
void run_calls(benchmark::State& state, bool stored, Call call) {
  Rig& r = rig(static_cast<int>(state.range(0)), stored);
  if (!r.ok) {
    state.SkipWithError("service not ready");
    return;
  }
  for (auto _ : state) {
    if (!call(r.env->service()).ok()) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

void BM_Ping(benchmark::State& state) {
  run_calls(state, true, [](zemra::ZemraService& s) {
    zmapi::PingRequest req;
    req.set_seed(1234);
    zmapi::PingReply reply;
    return s.Ping(nullptr, &req, &reply);
  });
}

void BM_PhysicalDriveList(benchmark::State& state) {
  run_calls(state, true, [](zemra::ZemraService& s) {
    zmapi::PhysicalDriveListRequest req;
    zmapi::PhysicalDriveListReply reply;
    return s.PhysicalDriveList(nullptr, &req, &reply);
  });
}

void BM_NVMeDriveListNotPhysical(benchmark::State& state) {
  run_calls(state, false, [](zemra::ZemraService& s) {
    zmapi::NVMeDriveListRequest req;
    zmapi::NVMeDriveListReply reply;
    return s.NVMeDriveList(nullptr, &req, &reply);
  });
}

void BM_Save(benchmark::State& state) {
  Rig& r = rig(static_cast<int>(state.range(0)), true);
  if (!r.ok) {
    state.SkipWithError("service not ready");
    return;
  }
  auto& s = r.env->service();
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(s.mu_);
    if (s.persist_config() != 0) {
      state.SkipWithError("save failed");
      break;
    }
  }
}

// The same bytes as a save: zemra.conf through a temporary, flushed and
// renamed (write_file), then on one kept thread per drive the header, the configuration
// and the drive's flush through the kernel driver.
void BM_ParallelWriteFlush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig& r = rig(n, true);
  if (!r.ok) {
    state.SkipWithError("service not ready");
    return;
  }
  auto& s = r.env->service();
  std::string conf = r.env->store().SerializeAsString();
  const std::string header = zemra::build_meta_header(0, 1, 2, conf);
  std::vector<std::shared_ptr<zemra::ZemraPhysicalDrive>> pds;
  for (const auto& [guid, pd] : s.pd_map_) pds.push_back(pd);
  const std::string path = r.env->conf_file().string() + ".bench";
  std::barrier start(n + 1), done(n + 1);
  bool stop = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([&, i] {
      while (true) {
        start.arrive_and_wait();
        if (stop) return;
        auto& pd = *pds[static_cast<size_t>(i)];
        pd.write_metadata(zemra::kMetaAreaHeader, header.data(), header.size());
        pd.write_metadata(zemra::kMetaAreaConfig, conf.data(), conf.size());
        pd.flush();
        done.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    zemra::write_file(path, conf, true);
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : workers) t.join();
}

// 100,000 events in the service's database, as a burst leaves them.
Rig& event_rig() {
  Rig& r = rig(1, true);
  auto& s = r.env->service();
  if (s.event_db_ && s.event_db_->count_events() < kEvents) {
    sqlite3* db = nullptr;
    sqlite3_open((r.env->install() / "conf" / "event.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                       "VALUES (?1, 10, 1, 4097, ?2)",
                       -1, &st, nullptr);
    for (int i = 0; i < kEvents; ++i) {
      const std::string keys = "{\"PD\":\"" + std::to_string(i % 32) + "\",\"SERIAL\":\"SIM" +
                               std::to_string(10000000 + i) + "\"}";
      sqlite3_bind_int64(st, 1, 1700000000 + i);
      sqlite3_bind_text(st, 2, keys.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  return r;
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_EventList100k(benchmark::State& state) {
  Rig& r = event_rig();
  auto& s = r.env->service();
  zmapi::EventListRequest req;
  req.set_endtime(~uint64_t{0});
  size_t bytes = 0;
  const long rss0 = max_rss_kib();
  for (auto _ : state) {
    zmapi::EventListReply reply;
    if (!s.EventList(nullptr, &req, &reply).ok() || reply.event_list_size() != kEvents) {
      state.SkipWithError("list failed");
      break;
    }
    bytes = reply.ByteSizeLong();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["max_rss_growth_bytes"] = static_cast<double>(max_rss_kib() - rss0) * 1024;
}

void BM_SqliteSelect100k(benchmark::State& state) {
  Rig& r = event_rig();
  sqlite3* db = nullptr;
  sqlite3_open_v2((r.env->install() / "conf" / "event.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, epoch, severity, message_version, event_type, event_keys FROM events_v2 "
                     "WHERE severity >= ?1 AND epoch >= ?2 AND epoch <= ?3",
                     -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, 0);
    sqlite3_bind_int64(st, 2, 0);
    sqlite3_bind_int64(st, 3, INT64_MAX);
    int rows = 0;
    size_t text = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 5; ++c) benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
      text += static_cast<size_t>(sqlite3_column_bytes(st, 5));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 5));
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != kEvents) {
      state.SkipWithError("select failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_Ready(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    g_rig.reset();
    g_rig = std::make_unique<Rig>(n, true);
    if (!g_rig->ok) {
      state.SkipWithError("service not ready");
      break;
    }
    state.SetIterationTime(g_rig->ready_seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zemra::log()->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  for (int n : {1, 32}) {
    benchmark::RegisterBenchmark("BM_Ping", BM_Ping)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_PhysicalDriveList", BM_PhysicalDriveList)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Save", BM_Save)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_ParallelWriteFlush", BM_ParallelWriteFlush)->Arg(n)->Unit(benchmark::kMicrosecond);
  }
  for (int n : {1, 32})
    benchmark::RegisterBenchmark("BM_NVMeDriveListNotPhysical", BM_NVMeDriveListNotPhysical)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_EventList100k", BM_EventList100k)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SqliteSelect100k", BM_SqliteSelect100k)->Unit(benchmark::kMillisecond);
  for (int n : {1, 32})
    benchmark::RegisterBenchmark("BM_Ready", BM_Ready)->Arg(n)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  g_rig.reset();
  benchmark::Shutdown();
  return 0;
}
