// The management path of the running service on the simulated host, side by
// side with what bounds it:
//   - Ping, PhysicalDriveList, NVMeDriveList and NVMeDriveListPath at 1 and
//     32 NVMe drives (drives stored, and for the NVMe listings not yet
//     physical drives);
//   - a save (zemra.conf and a copy per drive) against a parallel
//     write+flush of the same bytes on kept threads;
//   - EventList of 100,000 stored events, read through the generated
//     classes and as the command-line client reads it (and that client's
//     whole listing command), against the same SELECT stepped through
//     SQLite alone, and printed as the sqlite3 shell prints it;
//   - initialisation to ready with 1 and 32 stored drives.
// Requests go through a gRPC channel to the service on a loopback port, as a
// client's would; the figures to compare are the ratios to Ping's.
//
//   build/bench/zemra_service_bench --benchmark_min_time=0.5s
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "hostsim/storage.h"
#include "zemraapi.grpc.pb.h"

#include "zemraserver/common/log.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/service/service_test_env.h"
#include "zemractl/cmd/zemractl/root.h"
#include "zemractl/internal/subcmd/list/event_reply.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmapi/call.h"

namespace {

using zemra::testing_service::ServiceEnv;
using zemra::testing_service::ServiceHostOptions;

constexpr int kEvents = 100000;

// Serves `service` on a loopback port and answers a client of it that takes
// replies of any size.
int serve(zemra::ZemraService& service, std::unique_ptr<grpc::Server>& server,
          std::unique_ptr<zmapi::ZemraAPI::Stub>& stub) {
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  server = b.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  stub = zmapi::ZemraAPI::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  return port;
}

// One service at a time (the fixture sets process-wide objects): the rig is
// rebuilt when a benchmark asks for another machine.
struct Rig {
  // Stored: NVMe drives bound to the kernel driver and stored as physical
  // drives; else NVMe controllers on the standard driver, on offer.
  Rig(int drives, bool stored) : drives(drives), stored(stored) {
    ServiceHostOptions o;
    hostsim::json m;
    if (stored) {
      o.nvme = drives;
      m = zemra::testing_service::service_machine(o);
    } else {
      m = zemra::testing_service::service_machine(o);
      for (int i = 0; i < drives; ++i)
        hostsim::add_nvme_controller(m, {{"id", "stornvme" + std::to_string(i)}, {"size", 1ull << 30}});
    }
    env = std::make_unique<ServiceEnv>(o, m);
    env->host().journal().keep_entries(0);  // as in a service process
    if (stored)
      for (int i = 0; i < drives; ++i) env->store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI);
    env->save_store();
    const auto t0 = std::chrono::steady_clock::now();
    ok = env->initialize() == 0;
    ready_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    serve(env->service(), server, stub);
  }
  ~Rig() {
    stub.reset();
    if (server) server->Shutdown();
  }
  int drives;
  bool stored;
  std::unique_ptr<ServiceEnv> env;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<zmapi::ZemraAPI::Stub> stub;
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
    grpc::ClientContext ctx;
    if (!call(*r.stub, &ctx).ok()) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

void BM_Ping(benchmark::State& state) {
  run_calls(state, true, [](zmapi::ZemraAPI::Stub& s, grpc::ClientContext* ctx) {
    zmapi::PingRequest req;
    req.set_seed(1234);
    zmapi::PingReply reply;
    return s.Ping(ctx, req, &reply);
  });
}

void BM_PhysicalDriveList(benchmark::State& state) {
  size_t bytes = 0;
  run_calls(state, true, [&](zmapi::ZemraAPI::Stub& s, grpc::ClientContext* ctx) {
    zmapi::PhysicalDriveListRequest req;
    req.set_all(true);
    zmapi::PhysicalDriveListReply reply;
    grpc::Status st = s.PhysicalDriveList(ctx, req, &reply);
    bytes = reply.ByteSizeLong();
    return st;
  });
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// An NVMe listing of drives not yet physical, which must list some.
template <class Request, class Reply, class Method, class Count>
void nvme_listing(benchmark::State& state, Method method, Count count) {
  run_calls(state, false, [&](zmapi::ZemraAPI::Stub& s, grpc::ClientContext* ctx) {
    Request req;
    Reply reply;
    grpc::Status st = (s.*method)(ctx, req, &reply);
    return st.ok() && count(reply) == 0 ? grpc::Status(grpc::StatusCode::NOT_FOUND, "none") : st;
  });
}

void BM_NVMeDriveListNotPhysical(benchmark::State& state) {
  nvme_listing<zmapi::NVMeDriveListRequest, zmapi::NVMeDriveListReply>(
      state, &zmapi::ZemraAPI::Stub::NVMeDriveList, [](const auto& r) { return r.nvme_drives_size(); });
}

void BM_NVMeDriveListPathNotPhysical(benchmark::State& state) {
  nvme_listing<zmapi::NVMeDriveListPathRequest, zmapi::NVMeDriveListPathReply>(
      state, &zmapi::ZemraAPI::Stub::NVMeDriveListPath, [](const auto& r) { return r.nvme_paths_size(); });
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

// 100,000 events in the service's database, as a burst leaves them; the
// service is made ready by hand, so that no worker trims the table.
struct EventRig {
  EventRig() {
    g_rig.reset();
    env = std::make_unique<ServiceEnv>();
    env->host().journal().keep_entries(0);
    auto& s = env->service();
    s.event_db_ = zemra::ZemraEventDB::instance();
    s.set_ready(true);
    fill();
    port = serve(s, server, stub);
  }
  ~EventRig() {
    stub.reset();
    server->Shutdown();
    env->service().set_ready(false);
    env->service().event_db_.reset();
  }
  void fill();
  int port = 0;
  std::unique_ptr<ServiceEnv> env;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<zmapi::ZemraAPI::Stub> stub;
};

std::unique_ptr<EventRig> g_events;

EventRig& event_rig() {
  if (!g_events) g_events = std::make_unique<EventRig>();
  return *g_events;
}

void EventRig::fill() {
  EventRig& r = *this;
  {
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
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The reply parsed by the generated classes; arg 1: into an arena (as the
// command-line client did before it read the bytes itself).
void BM_EventList100k(benchmark::State& state) {
  EventRig& r = event_rig();
  zmapi::EventListRequest req;
  req.set_endtime(~uint64_t{0});
  size_t bytes = 0;
  const long rss0 = max_rss_kib();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    zmapi::EventListReply plain;
    zmapi::EventListReply& reply =
        state.range(0) ? *google::protobuf::Arena::CreateMessage<zmapi::EventListReply>(&arena) : plain;
    grpc::ClientContext ctx;
    if (!r.stub->EventList(&ctx, req, &reply).ok() || reply.event_list_size() != kEvents) {
      state.SkipWithError("list failed");
      break;
    }
    bytes = reply.ByteSizeLong();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["max_rss_growth_bytes"] = static_cast<double>(max_rss_kib() - rss0) * 1024;
}

// A line "<name>: N kB" of /proc/self/status, in bytes.
long status_bytes(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(f, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1)) * 1024;
  return -1;
}

// The service's own part of it: the handler called in the process, with its
// reply as the bytes gRPC sends; no transport, no client. Its memory is
// the peak of the resident set over one call, above the set before it: the
// heap is trimmed and the high-water mark reset first.
void BM_EventListHandler100k(benchmark::State& state) {
  EventRig& r = event_rig();
  zmapi::EventListRequest req;
  req.set_endtime(~uint64_t{0});
  long peak_growth = -1;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_bytes("VmRSS");
    state.ResumeTiming();
    {
      grpc::ByteBuffer reply;
      if (!r.env->service().EventListBytes(req, &reply).ok() || reply.Length() == 0) {
        state.SkipWithError("list failed");
        break;
      }
      bytes = reply.Length();
    }
    state.PauseTiming();
    peak_growth = std::max(peak_growth, status_bytes("VmHWM") - before);
    state.ResumeTiming();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_growth_bytes"] = static_cast<double>(peak_growth);
}

// The bytes of the reply to a listing of every stored event, as the
// handler gives them; empty when the listing failed.
std::string event_reply_wire(EventRig& r) {
  zmapi::EventListRequest req;
  req.set_endtime(~uint64_t{0});
  grpc::ByteBuffer bytes;
  std::string wire;
  if (!r.env->service().EventListBytes(req, &bytes).ok() || !zemractl::zmapi::JoinBytes(&bytes, &wire)) wire.clear();
  return wire;
}

// A client's own part of it: the reply's bytes parsed by the generated
// classes into an arena; no transport, no service.
void BM_EventListClientParse100k(benchmark::State& state) {
  const std::string wire = event_reply_wire(event_rig());
  if (wire.empty()) {
    state.SkipWithError("list failed");
    return;
  }
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* reply = google::protobuf::Arena::CreateMessage<zmapi::EventListReply>(&arena);
    if (!reply->ParseFromString(wire) || reply->event_list_size() != kEvents) {
      state.SkipWithError("parse failed");
      break;
    }
  }
}

// The call as `zemractl list event` makes it: a raw call on a channel of
// its own to the same server, the reply's bytes joined and read in place by
// the client's reader. Service, transfer and the client's decode.
void BM_EventListRead100k(benchmark::State& state) {
  EventRig& r = event_rig();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  zemractl::zmapi::SetChannelForTesting(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(r.port), grpc::InsecureChannelCredentials(), args));
  zmapi::EventListRequest req;
  req.set_endtime(~uint64_t{0});
  size_t bytes = 0;
  for (auto _ : state) {
    grpc::ByteBuffer reply;
    std::string wire;
    zemractl::list::EventListView view;
    if (zemractl::zmapi::CallBytes("EventList", req, &reply) || !zemractl::zmapi::JoinBytes(&reply, &wire) ||
        !zemractl::list::ReadEventList(wire, &view) || view.rows.size() != kEvents) {
      state.SkipWithError("list failed");
      break;
    }
    bytes = wire.size();
  }
  zemractl::zmapi::SetChannelForTesting(nullptr);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The client's reader alone on the same bytes, beside the generated
// classes' parse above.
void BM_EventListClientRead100k(benchmark::State& state) {
  const std::string wire = event_reply_wire(event_rig());
  if (wire.empty()) {
    state.SkipWithError("list failed");
    return;
  }
  for (auto _ : state) {
    zemractl::list::EventListView view;
    if (!zemractl::list::ReadEventList(wire, &view) || view.rows.size() != kEvents) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(view.keys.data());
  }
}

// An output that keeps nothing, as a terminal or a file would take it: it
// counts the bytes and lines written.
class CountingOutput : public std::streambuf {
 public:
  size_t bytes = 0, lines = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    lines += static_cast<size_t>(std::count(s, s + n, '\n'));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      ++bytes;
      lines += c == '\n';
    }
    return traits_type::not_eof(c);
  }
};

// The whole of `zemractl list event` run in this process against the same
// server: the call, the read, the sort and the 100,000 printed lines (to an
// output that keeps nothing), the connection dialled once.
void BM_EventListCommand100k(benchmark::State& state) {
  EventRig& r = event_rig();
  const std::filesystem::path pf = r.env->install() / "bench-programs";
  std::filesystem::create_directories(pf / "Vazerazuro" / "l10n");
  std::ofstream(pf / "Vazerazuro" / "l10n" / "en-us.json")
      << R"({"bench.pd.seen": {"code": 4097, "severity": "info", "messages": {"1": "PD ${PD} (${SERIAL}) seen."}}})";
  setenv("ProgramFiles", pf.c_str(), 1);
  // The client looks for the service's process by its name: here, this one.
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  zemractl::zmapi::SetServiceProcessNameForTesting(self);
  const std::vector<std::string> args = {"list", "event", "--daemon-port", std::to_string(r.port),
                                         "--start-time", "2000-01-01 00:00:00"};
  std::vector<std::string> argv = {"zemractl"};
  argv.insert(argv.end(), args.begin(), args.end());
  size_t printed = 0;
  for (auto _ : state) {
    CountingOutput counted;
    std::ostream out(&counted);
    std::ostringstream err;
    zemractl::zmoutput::SetStreams(&out, &err);
    auto root = zemractl::NewRootCmd(argv);
    const int code = zemractl::ExecuteCommandLine(*root, args);
    zemractl::zmoutput::SetStreams(nullptr, nullptr);
    if (code != 0 || counted.lines != kEvents) {
      state.SkipWithError(("command failed: " + err.str()).c_str());
      break;
    }
    printed = counted.bytes;
  }
  zemractl::zmapi::CloseConnection();
  unsetenv("ProgramFiles");
  state.counters["printed_bytes"] = static_cast<double>(printed);
}

// The longest wait of a gated request (PhysicalDriveListID), alone (0) and
// while EventList of 100,000 events runs all the time on another channel (1).
void BM_GatedDuringEventList(benchmark::State& state) {
  const bool listing_on = state.range(0) != 0;
  EventRig& r = event_rig();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto lister = zmapi::ZemraAPI::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(r.port), grpc::InsecureChannelCredentials(), args));
  std::atomic<bool> stop{false};
  std::thread listing([&] {
    zmapi::EventListRequest req;
    req.set_endtime(~uint64_t{0});
    while (listing_on && !stop) {
      zmapi::EventListReply reply;
      grpc::ClientContext ctx;
      lister->EventList(&ctx, req, &reply);
    }
  });
  double worst = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    zmapi::PhysicalDriveListIDReply reply;
    grpc::ClientContext ctx;
    if (!r.stub->PhysicalDriveListID(&ctx, zmapi::PhysicalDriveListIDRequest(), &reply).ok()) {
      state.SkipWithError("request failed");
      break;
    }
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  listing.join();
  state.counters["worst_wait_ms"] = worst * 1000;
}

void sqlite_select(benchmark::State& state, bool as_text) {
  EventRig& r = event_rig();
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
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (as_text) {
        // As the sqlite3 shell prints a row: the columns' texts joined by "|".
        for (int c = 0; c < 6; ++c) {
          if (c) out += '|';
          out += reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        }
        out += '\n';
      } else {
        for (int c = 0; c < 5; ++c) benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
        text += static_cast<size_t>(sqlite3_column_bytes(st, 5));
        benchmark::DoNotOptimize(sqlite3_column_text(st, 5));
      }
      ++rows;
    }
    benchmark::DoNotOptimize(out.data());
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

void BM_SqliteSelect100k(benchmark::State& state) { sqlite_select(state, false); }
void BM_SqliteSelectAsText100k(benchmark::State& state) { sqlite_select(state, true); }

void BM_Ready(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  g_events.reset();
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
  for (int n : {1, 32}) {
    benchmark::RegisterBenchmark("BM_NVMeDriveListNotPhysical", BM_NVMeDriveListNotPhysical)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_NVMeDriveListPathNotPhysical", BM_NVMeDriveListPathNotPhysical)
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_EventList100k", BM_EventList100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EventListHandler100k", BM_EventListHandler100k)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EventListClientParse100k", BM_EventListClientParse100k)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EventListRead100k", BM_EventListRead100k)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EventListClientRead100k", BM_EventListClientRead100k)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EventListCommand100k", BM_EventListCommand100k)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_GatedDuringEventList", BM_GatedDuringEventList)
      ->Arg(0)
      ->Arg(1)
      ->MinTime(2.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SqliteSelect100k", BM_SqliteSelect100k)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SqliteSelectAsText100k", BM_SqliteSelectAsText100k)->Unit(benchmark::kMillisecond);
  for (int n : {1, 32})
    benchmark::RegisterBenchmark("BM_Ready", BM_Ready)->Arg(n)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  g_rig.reset();
  g_events.reset();
  benchmark::Shutdown();
  return 0;
}
