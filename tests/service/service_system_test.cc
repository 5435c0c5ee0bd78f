// zemra_server as a program: its command line against the simulated host's
// service control manager, and a console-mode run served over gRPC.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/win_service.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"
#include "zemraapiv2.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using hostsim::json;
using namespace std::chrono_literals;
using zemra_test::free_port;
using zemra_test::Proc;
using zemra_test::server_bin;
using zemra_test::start_server;

// Runs the zemra_server program as a child process against a fresh simulated host per test and
// checks what it does from the outside: its command-line verbs against the simulated service
// control manager, a console-mode run served over gRPC, stops through SIGINT or service controls,
// start failures caused by host fault rules, port conflicts, and the files it writes.
// ServerProgram builds the host and install folder, and start() launches the program with the
// service-control environment set or unset in the child. journal() reads back what the program
// asked of the host, in order. bytes(), text() and members() let the tests call the standard
// health and reflection services as raw protobuf wire bytes. Tests that stop the server drop their
// channels first so the stop does not wait on an idle connection.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A channel that retries quickly while the server is still starting.
std::shared_ptr<grpc::Channel> channel_to(int port) {
  // Short reconnect backoff (50 ms at first, at most 200 ms) lets WaitForConnected see the server
  // soon after it starts listening, instead of sleeping through the library's larger default
  // backoff between attempts.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// A fresh simulated host with two NVMe drives and an empty install folder.
class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent test processes and tests in separate folders;
    // remove_all clears what an earlier aborted run left behind.
    root_ = fs::temp_directory_path() /
            ("zemra_svc_sys_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    json m = hostsim::basic_machine(4);
    // Two 1 GiB drives (1ull << 30 = 1073741824 bytes).
    hostsim::add_nvme_drive(m, 0, 1ull << 30);
    hostsim::add_nvme_drive(m, 1, 1ull << 30);
    host_ = hostsim::Host::create(root_ / "host", m);
    // Makes this host the one that hostsim calls made in the test process act on, such as the
    // hostsim::win service-manager calls below.
    hostsim::Host::set_current(host_);
    // install_ is the folder holding conf/ and logs/, which every log and configuration check
    // reads.
    install_ = zemra_test::make_install_folder(root_);
  }
  void TearDown() override {
    // The current host is cleared before its folder is deleted, so nothing in this process is left
    // pointing at removed files.
    hostsim::Host::set_current(nullptr);
    fs::remove_all(root_);
  }

  // Starts zemra_server with `args`; standard output goes to out.txt.
  Proc start(const std::vector<std::string>& args, const std::string& scm_service = "") {
    // The hook runs in the child before the program starts: with the variable set, the program
    // sees itself as started by the service control manager under that service name; unset, it is
    // an ordinary process, and a run without a verb then fails to reach the dispatcher (see
    // CommandLineTable).
    return start_server(root_, args, [&] {
      if (scm_service.empty())
        ::unsetenv(hostsim::win::kScmServiceEnv);
      else
        ::setenv(hostsim::win::kScmServiceEnv, scm_service.c_str(), 1);
    });
  }
  // Answers the child's result from wait: its exit status, or -2000 when it is still running after
  // 20 s, which is how the port tests read that value.
  int run(const std::vector<std::string>& args) {
    Proc p = start(args);
    return p.wait(20s);
  }
  // out.txt is rewritten by each start, so after a run it holds only that run's standard output
  // (CommandLineTable compares it exactly after successive runs).
  std::string out() const { return read_text(root_ / "out.txt"); }
  std::string log_text() const { return read_text(install_ / "logs" / "zemra_server.log"); }
  std::string stdout_log() const { return read_text(install_ / "logs" / "zemra_server.stdout.log"); }
  // Entries keep the journal file's order, which the status-report tests index into; an entry
  // without "op" compares as "" and is never matched.
  std::vector<json> journal(const std::string& op) const {
    std::vector<json> v;
    for (auto& e : hostsim::Journal::read_file(root_ / "host" / "journal.jsonl"))
      if (e.value("op", "") == op) v.push_back(e);
    return v;
  }
  json services() const { return host_->load_state("services"); }

  // Polls cond until it is true or the limit passes; the default 15 s covers a server start.
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    return zemra_test::until(limit, cond);
  }

  fs::path root_;
  fs::path install_;
  std::shared_ptr<hostsim::Host> host_;
};

TEST_F(ServerProgram, CommandLineTable) {
  // install, in mixed case, registers the service with the quoted program path.
  ASSERT_EQ(run({"InStAlL"}), 0);
  auto created = journal("CreateService");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["service"], "ZemraServer");
  EXPECT_EQ(created[0]["display_name"], "ZemraServer");
  // The registered path is the canonical path of the binary inside double quotes.
  EXPECT_EQ(created[0]["binary_path"], "\"" + fs::canonical(server_bin()).string() + "\"");
  EXPECT_EQ(created[0]["start_type"], hostsim::win::SERVICE_DEMAND_START);
  EXPECT_TRUE(services()["services"].contains("ZemraServer"));
  EXPECT_NE(log_text().find("Service installed successfully"), std::string::npos);
  EXPECT_NE(log_text().find("Zemra service installed"), std::string::npos);

  // A second install fails in the service control manager; still exit 0.
  ASSERT_EQ(run({"install"}), 0);
  EXPECT_NE(log_text().find("CreateService failed: 1073"), std::string::npos);

  // -V prints the build string on the real standard output.
  ASSERT_EQ(run({"-V"}), 0);
  EXPECT_EQ(out(), "1.2.5-85.gbf28c6f2.001\n");

  // No argument, -p alone and an unknown word: the service dispatcher, which
  // a program not started by the service control manager cannot reach.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-p"}, {"start"}}) {
    // The journal accumulates over the whole test, so the count is taken again before each run and
    // exactly one new ReportEvent must follow.
    size_t before = journal("ReportEvent").size();
    ASSERT_EQ(run(args), 0);
    auto events = journal("ReportEvent");
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["source"], "ZemraServer");
    EXPECT_EQ(events.back()["event_id"], 0xC0020001u);
    EXPECT_EQ(events.back()["strings"],
              json::array({"ZemraServer", "StartServiceCtrlDispatcher failed with 1063"}));
  }
  EXPECT_NE(log_text().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos);

  // UNINSTALL removes it; a second uninstall finds nothing.
  ASSERT_EQ(run({"UNINSTALL"}), 0);
  EXPECT_EQ(out(), "Service deleted successfully\n");
  EXPECT_EQ(journal("DeleteService").size(), 1u);
  EXPECT_FALSE(services()["services"].contains("ZemraServer"));
  ASSERT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(out(), "OpenService failed (1060)\n");

  // Every start writes its first log line and one dated stdout-log line.
  size_t starts = 0;
  // The log is never removed in this test, so it holds every run: InStAlL, install, -V, the three
  // dispatcher runs, UNINSTALL and uninstall make 8 starts. pos is advanced by one after each
  // match so the next search starts past it.
  for (size_t pos = 0; (pos = log_text().find("========ZemraServer startup!========", pos)) !=
                       std::string::npos;
       ++pos)
    ++starts;
  EXPECT_EQ(starts, 8u);
  size_t dated = 0;
  std::istringstream lines(stdout_log());
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("========[", 0) == 0) ++dated;
  EXPECT_EQ(dated, 8u);
}

// A port that is not 1..65535 is refused on the console and in the log, in
// console mode and as a service; nothing listens.
TEST_F(ServerProgram, BadPortIsRefused) {
  const fs::path err = root_ / "err.txt";
  // Non-numeric, zero, above 65535, negative, and a service-mode run without "debug"; args.back()
  // is the rejected text each time.
  for (auto args : std::vector<std::vector<std::string>>{{"debug", "-p", "abc"},
                                                         {"debug", "-p", "0"},
                                                         {"debug", "-p", "70000"},
                                                         {"debug", "-p", "-5"},
                                                         {"-p", "x"}}) {
    Proc p = start_server(root_, args, [&] {
      // The child's standard error goes to err.txt, truncated per case, so read_text sees only
      // this run's message.
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
    });
    EXPECT_EQ(p.wait(20s), 1) << args.back();
    const std::string want = "Invalid port number '" + args.back() + "'";
    EXPECT_EQ(read_text(err), want + "\n");
    // The log keeps every case's lines, so this only needs the current case's error line to be
    // somewhere in it.
    EXPECT_NE(log_text().find("[error] " + want + "\n"), std::string::npos) << log_text();
  }
  EXPECT_EQ(log_text().find("Server listening"), std::string::npos);
  // The service-mode case is refused before the dispatcher is ever tried.
  EXPECT_EQ(log_text().find("StartServiceCtrlDispatcher"), std::string::npos);
}

TEST_F(ServerProgram, RunsAsTheWindowsServiceAndStops) {
  ASSERT_EQ(run({"install"}), 0);
  const int port = free_port();
  // Started with the service name set, the program runs its service path under the simulated
  // control manager.
  Proc p = start({"-p", std::to_string(port)}, "ZemraServer");

  auto state_reported = [&](unsigned state) {
    for (auto& e : journal("SetServiceStatus"))
      if (e["state"] == state) return true;
    return false;
  };
  // The program reports running before the test pings it, so a successful Ping shows the service
  // path serves the API.
  ASSERT_TRUE(wait_for([&] { return state_reported(hostsim::win::SERVICE_RUNNING); }))
      << log_text();
  auto channel = channel_to(port);
  auto stub = zmapi::ZemraAPI::NewStub(channel);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    zmapi::PingRequest req;
    req.set_seed(0);
    zmapi::PingReply rep;
    ASSERT_TRUE(stub->Ping(&ctx, req, &rep).ok());
  }

  // Close the connection before the stop: the server's shutdown waits until
  // every peer has taken its GOAWAY, and an idle channel of this process is
  // only polled by the client library's 5 s backup poller.
  stub.reset();
  channel.reset();

  // Interrogate, then stop through the service control manager.
  auto* scm = hostsim::win::OpenSCManagerA(nullptr, nullptr, hostsim::win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  auto* svc = hostsim::win::OpenServiceA(scm, "ZemraServer", hostsim::win::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(svc);
  hostsim::win::SERVICE_STATUS st;
  ASSERT_TRUE(hostsim::win::ControlService(svc, hostsim::win::SERVICE_CONTROL_INTERROGATE, &st));
  // Interrogate makes the service report its status again; waiting for the third report before
  // sending stop fixes the journal order checked below, with the interrogate answer before stop
  // pending.
  ASSERT_TRUE(wait_for([&] { return journal("SetServiceStatus").size() >= 3; }));
  ASSERT_TRUE(hostsim::win::ControlService(svc, hostsim::win::SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(p.wait(15s), 0);
  hostsim::win::CloseServiceHandle(svc);
  hostsim::win::CloseServiceHandle(scm);

  auto cfg = journal("ChangeServiceConfig2");
  ASSERT_EQ(cfg.size(), 1u);
  // 120000 ms is 120 s, the same value used as the wait hint while starting and stopping.
  EXPECT_EQ(cfg[0]["preshutdown_timeout_ms"], 120000);

  // start pending (check point 1) -> running -> running again (interrogate)
  // -> stop pending -> stopped.
  auto reports = journal("SetServiceStatus");
  // States follow the sequence in the comment above: 2 start pending, 4 running, 4 again, 3 stop
  // pending, 1 stopped.
  ASSERT_EQ(reports.size(), 5u) << json(reports).dump();
  EXPECT_EQ(reports[0]["state"], 2);
  EXPECT_EQ(reports[0]["check_point"], 1);
  EXPECT_EQ(reports[0]["controls_accepted"], 0x141);
  EXPECT_EQ(reports[0]["wait_hint"], 120000);
  EXPECT_EQ(reports[1]["state"], 4);
  EXPECT_EQ(reports[1]["check_point"], 0);
  EXPECT_EQ(reports[1]["wait_hint"], 0);
  EXPECT_EQ(reports[2]["state"], 4);  // the interrogate answer
  EXPECT_EQ(reports[3]["state"], 3);
  EXPECT_EQ(reports[3]["check_point"], 2);
  EXPECT_EQ(reports[3]["wait_hint"], 120000);
  EXPECT_EQ(reports[4]["state"], 1);
  EXPECT_EQ(reports[4]["exit_code"], 0);
  EXPECT_EQ(reports[4]["controls_accepted"], 0);
  EXPECT_NE(log_text().find("Server listening on 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(log_text().find("Service control: 1"), std::string::npos);
}

// Raw calls for the standard services, whose generated stubs are not
// installed: request and reply are protobuf wire bytes.
grpc::ByteBuffer bytes(const std::string& s) {
  // Wraps the bytes in a one-slice buffer; an empty string is an empty message, which protobuf
  // reads as every field at its default.
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}
// Joins every slice of the reply into one string of wire bytes for comparison or for members().
std::string text(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Length-delimited members with field number `field` of a message.
std::vector<std::string> members(const std::string& msg, uint32_t field) {
  // Walks the top level of a message once: for each tag, the low 3 bits are the wire type and the
  // rest the field number. Wire type 2 members are read as a length and that many bytes and kept
  // when the field matches; other types are skipped. A zero tag (end of input) or a failed read
  // ends the walk, so a truncated message gives the members read so far. Nested messages are read
  // by calling again on a member.
  std::vector<std::string> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(msg.data()),
                                            static_cast<int>(msg.size()));
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    if ((tag & 7) == 2) {
      uint32_t len = 0;
      std::string v;
      if (!in.ReadVarint32(&len) || !in.ReadString(&v, static_cast<int>(len))) break;
      if ((tag >> 3) == field) out.push_back(v);
    } else if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return out;
}

TEST_F(ServerProgram, ConsoleModeServesAndStopsOnSigint) {
  const int port = free_port();
  Proc p = start({"debug", "-p", std::to_string(port)});
  auto channel = channel_to(port);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();

  // Health check of the whole server.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::ByteBuffer rep;
    grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), grpc::internal::RpcMethod("/grpc.health.v1.Health/Check",
                                                 grpc::internal::RpcMethod::NORMAL_RPC),
        &ctx, bytes(""), &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(text(rep), std::string("\x08\x01", 2));  // status: SERVING
  }
  // The first API is not serving until the service is ready.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::ByteBuffer rep;
    const std::string name = "zmapi.ZemraAPI";
    grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), grpc::internal::RpcMethod("/grpc.health.v1.Health/Check",
                                                 grpc::internal::RpcMethod::NORMAL_RPC),
        &ctx, bytes(std::string("\x0a") + char(name.size()) + name), &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
    // The service does not become ready during this test: ServiceStatus below still says so, and
    // PhysicalDriveList is refused.
    EXPECT_EQ(text(rep), std::string("\x08\x02", 2));  // status: NOT_SERVING
  }

  // Reflection lists both services.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel.get(),
            grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                      grpc::internal::RpcMethod::BIDI_STREAMING),
            &ctx));
    // Tag 0x3a is field 7 (7 << 3 | 2) with length 0.
    ASSERT_TRUE(stream->Write(bytes(std::string("\x3a\x00", 2))));  // list_services: ""
    // Half-closing lets the server end the stream after answering; the remaining reads drain it so
    // Finish can return the status.
    stream->WritesDone();
    grpc::ByteBuffer rep;
    ASSERT_TRUE(stream->Read(&rep));
    std::vector<std::string> names;
    // Three levels of field 1 and 6: the reply's service list, each service entry in it, and that
    // entry's name.
    for (auto& list : members(text(rep), 6))
      for (auto& svc : members(list, 1))
        for (auto& name : members(svc, 1)) names.push_back(name);
    EXPECT_NE(std::find(names.begin(), names.end(), "zmapi.ZemraAPI"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "zmapiv2.ZemraAPIV2"), names.end());
    while (stream->Read(&rep)) {
    }
    EXPECT_TRUE(stream->Finish().ok());
  }

  auto stub = zmapi::ZemraAPI::NewStub(channel);
  // A ClientContext serves one call only, so each call gets a fresh one with a 5 s deadline; the
  // unique_ptr lives until the end of the full expression that uses .get().
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 5s);
    return c;
  };
  {
    zmapi::ServiceStatusReply rep;
    ASSERT_TRUE(stub->ServiceStatus(ctx().get(), zmapi::ServiceStatusRequest(), &rep).ok());
    EXPECT_FALSE(rep.service_ready());
    EXPECT_TRUE(rep.controller_available());
    EXPECT_FALSE(rep.need_reboot());
  }
  {
    zmapi::VersionReply rep;
    ASSERT_TRUE(stub->Version(ctx().get(), zmapi::VersionRequest(), &rep).ok());
    EXPECT_EQ(rep.server_version(), "1.2.5-85.gbf28c6f2.001");
    EXPECT_EQ(rep.product_line(), "Vazerazuro");
    EXPECT_EQ(rep.gpu_type(), 1);
  }
  {
    for (uint32_t seed : {0u, 1u, 0xFFFFFFFFu}) {
      zmapi::PingRequest req;
      req.set_seed(seed);
      zmapi::PingReply rep;
      ASSERT_TRUE(stub->Ping(ctx().get(), req, &rep).ok());
      // The reply is the seed XORed with a fixed mask: 0 gives 0x5A4D5241, 0xFFFFFFFF gives
      // 0xA5B2ADBE.
      EXPECT_EQ(rep.seed(), seed ^ 0x5A4D5241u);
    }
  }
  {
    zmapi::PhysicalDriveListReply rep;
    grpc::Status s = stub->PhysicalDriveList(ctx().get(), zmapi::PhysicalDriveListRequest(), &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), "Service not activated");
  }
  {
    zmapi::RemoteTargetListReply rep;
    grpc::Status s = stub->RemoteTargetList(ctx().get(), zmapi::RemoteTargetListRequest(), &rep);
    // Refused as unimplemented whether or not the service is ready.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "Feature not supported for Windows");
  }

  // Dropping the connection keeps the shutdown from waiting on this idle channel.
  stub.reset();  // see RunsAsTheWindowsServiceAndStops
  channel.reset();
  const auto sigint_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.wait(5s), 0);
  // The stop must finish within 3 s of the signal, well before the 5 s wait expires.
  EXPECT_LT(std::chrono::steady_clock::now() - sigint_at, 3s);
  const std::string log = log_text();
  EXPECT_NE(log.find("Server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("Shutting down..."), std::string::npos);
  EXPECT_LT(log.find("Ctrl-C received: stopping"), log.find("Shutting down..."));
  EXPECT_NE(stdout_log().find("[zemra_server] [info] Shutting down..."), std::string::npos);
  // The debug lines reach only the rotating file.
  EXPECT_EQ(stdout_log().find("[debug]"), std::string::npos);
  // out.txt is the child's real standard output, which this run never writes to.
  EXPECT_EQ(out(), "");  // nothing on the real standard output
}

TEST_F(ServerProgram, PortInUseExitsWithFailure) {
  const int port = free_port();
  // SO_REUSEADDR is set on the test's own socket, and it listens before the server starts, so the
  // server's bind on the same loopback port must fail.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  Proc p = start({"debug", "-p", std::to_string(port)});
  // The socket is closed only after the wait, so the port stays taken for the server's whole
  // attempt.
  int rc = p.wait(15s);
  ::close(s);
  EXPECT_NE(rc, 0);
  // -2000 means the program was still running after 15 s.
  EXPECT_NE(rc, -2000) << "the program kept waiting";
  EXPECT_NE(log_text().find("Failed to start server on 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

// Writes the host's fault rules, which the started program reads.
void write_faults(const fs::path& host_dir, const std::vector<hostsim::FaultRule>& rules) {
  // Rewrites faults.json from scratch each call; an empty rule list therefore clears the rules an
  // earlier case left.
  json list = json::array();
  for (auto& r : rules) list.push_back(hostsim::to_json(r));
  std::ofstream(host_dir / "faults.json", std::ios::trunc) << json{{"rules", list}}.dump();
}

// Console-mode starts that end before serving: the exit code is the run's
// result and the error line says why.
TEST_F(ServerProgram, StartFailures) {
  // exit_code is the run's negative result masked to the 8 bits a process exit status keeps: -19 &
  // 0xFF = 237, -9 & 0xFF = 247.
  struct Case {
    const char* name;
    std::vector<hostsim::FaultRule> faults;
    std::string conf;  // bytes of conf/zemra.conf, when not empty
    int exit_code;     // the run's result as the process exit status
    const char* line;
    bool started;      // "Zemra Server starting" was logged
  } cases[] = {
      {"no kernel interface", {{.op = "CreateFile", .target = "root#zemra#0000", .error = 2, .count = -1}},
       "", -19 & 0xFF, "[error] Failed to open zemra kernel interface", false},
      {"no virtual NVMe adapter",
       {{.op = "CreateFile", .target = "zemraworx_virtual-nvme", .error = 2, .count = -1}}, "",
       -19 & 0xFF, "[error] Failed to open zemra virtaul-nvme kernel interface", false},
      {"unreadable configuration", {}, std::string("\xff\xff\xff\xff\x0f garbage", 14), -9 & 0xFF,
       "[error] Failed to initialize zemra config", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_faults(root_ / "host", c.faults);
    // The configuration and log are removed per case, so no case reads another's conf bytes or log
    // lines; the conf is written again only when the case has bytes.
    fs::remove(install_ / "conf" / "zemra.conf");
    if (!c.conf.empty()) std::ofstream(install_ / "conf" / "zemra.conf", std::ios::binary) << c.conf;
    fs::remove(install_ / "logs" / "zemra_server.log");
    EXPECT_EQ(run({"debug", "-p", std::to_string(free_port())}), c.exit_code);
    const std::string log = log_text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The first two cases fail before the "starting" line is logged; the configuration case fails
    // after it.
    EXPECT_EQ(log.find("Zemra Server starting v1.2.5-85.gbf28c6f2.001... (PID: ") != std::string::npos,
              c.started)
        << log;
    EXPECT_EQ(log.find("Server listening"), std::string::npos);
    EXPECT_EQ(log.find("Shutting down..."), std::string::npos);
    if (!c.conf.empty()) {
      // A configuration that failed to load is not overwritten.
      EXPECT_EQ(read_text(install_ / "conf" / "zemra.conf"), c.conf);  // left as it was
    }
  }
}

// What the run logs of the driver, and Version's kernel-driver text.
TEST_F(ServerProgram, DriverVersionAndCpuCount) {
  struct Case {
    const char* name;
    int cpus;
    std::vector<hostsim::FaultRule> faults;
    const char* cpu_line;
    std::string kmod;  // empty: the driver did not answer
  } cases[] = {
      {"driver answers", 200, {}, "[info] System have 200 cpus", "7.8.9.10"},
      {"driver silent", 8,
       {{.op = "DeviceIoControl", .target = "0x0004244C", .count = -1},
        {.op = "DeviceIoControl", .target = "0x00042460", .count = -1}},
       "[info] System have -5 cpus", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes to the machine persist across cases, so each case sets both the CPU count and the
    // driver version again.
    host_->update_machine([&](json& m) {
      m["cpu"]["count"] = c.cpus;
      m["driver"]["version"] = "7.8.9.10";
    });
    write_faults(root_ / "host", c.faults);
    fs::remove(install_ / "logs" / "zemra_server.log");
    const int port = free_port();
    Proc p = start({"debug", "-p", std::to_string(port)});
    auto channel = channel_to(port);
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
    {
      auto stub = zmapi::ZemraAPI::NewStub(channel);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      zmapi::VersionReply rep;
      ASSERT_TRUE(stub->Version(&ctx, zmapi::VersionRequest(), &rep).ok());
      EXPECT_EQ(rep.kmod_version(), c.kmod);
      EXPECT_EQ(rep.server_version(), "1.2.5-85.gbf28c6f2.001");
      EXPECT_EQ(rep.gpu_type(), 1);
    }
    // The stub has already gone out of scope; dropping the channel closes the connection before
    // the stop.
    channel.reset();
    ASSERT_EQ(::kill(p.pid, SIGINT), 0);
    EXPECT_EQ(p.wait(10s), 0);
    const std::string log = log_text();
    EXPECT_NE(log.find(c.cpu_line), std::string::npos) << log;
    EXPECT_EQ(log.find("zemra kernel driver version: 7.8.9.10") != std::string::npos, !c.kmod.empty())
        << log;
    // The first line of every start, at error level.
    const std::string first = log.substr(0, log.find('\n'));
    const std::string want = "[zemra_server] [error] ========ZemraServer startup!========";
    EXPECT_TRUE(first.size() > want.size() && first.ends_with(want)) << first;
  }
}

// Preshutdown: stop pending reported at once and then once a second for 20 s,
// each with the next check point, then the stop itself. Takes the full 20 s.
TEST_F(ServerProgram, PreshutdownReportsStopPendingFor20Seconds) {
  ASSERT_EQ(run({"install"}), 0);
  const int port = free_port();
  // Runs as the service under the control manager, as in RunsAsTheWindowsServiceAndStops.
  Proc p = start({"-p", std::to_string(port)}, "ZemraServer");
  auto reports = [&] { return journal("SetServiceStatus"); };
  ASSERT_TRUE(wait_for([&] {
    for (auto& e : reports())
      if (e["state"] == hostsim::win::SERVICE_RUNNING) return true;
    return false;
  })) << log_text();
  auto* scm = hostsim::win::OpenSCManagerA(nullptr, nullptr, hostsim::win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  auto* svc = hostsim::win::OpenServiceA(scm, "ZemraServer", hostsim::win::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(svc);
  hostsim::win::SERVICE_STATUS st;
  // Timing starts before the control is sent, so took covers the whole preshutdown and stop.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(hostsim::win::ControlService(svc, hostsim::win::SERVICE_CONTROL_PRESHUTDOWN, &st));
  EXPECT_EQ(p.wait(40s), 0);
  const auto took = std::chrono::steady_clock::now() - sent;
  hostsim::win::CloseServiceHandle(svc);
  hostsim::win::CloseServiceHandle(scm);
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 25s);

  auto r = reports();
  // start pending, running, 21 preshutdown reports, the stop's report, stopped.
  ASSERT_EQ(r.size(), 25u) << json(r).dump();
  for (size_t i = 2; i < 23; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i]["state"], 3);
    // Preshutdown reports carry a 60 s hint; the stop's own report below carries 120 s.
    EXPECT_EQ(r[i]["wait_hint"], 60000);
    EXPECT_EQ(r[i]["controls_accepted"], 0x141);
    EXPECT_EQ(r[i]["check_point"], i);  // 2, 3, ... 22
  }
  EXPECT_EQ(r[23]["state"], 3);
  EXPECT_EQ(r[23]["wait_hint"], 120000);
  EXPECT_EQ(r[23]["check_point"], 23);
  EXPECT_EQ(r[24]["state"], 1);
  EXPECT_EQ(r[24]["check_point"], 0);
  // The log must name preshutdown, control 15, as the control received.
  EXPECT_NE(log_text().find("Service control: 15"), std::string::npos);
  EXPECT_NE(log_text().find("Shutting down..."), std::string::npos);
}

// A second server on a served port fails to listen instead of sharing it.
// A port another program listens on: the server says so and ends.
TEST_F(ServerProgram, ServerOnAPortInUseFails) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back. The test socket holds it
  // from the start, so no other program can take it between the choice and the server's bind.
  a.sin_port = 0;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  Proc server = start({"debug", "-p", std::to_string(port)});
  const int rc = server.wait(15s);
  ::close(s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -2000) << "the server kept running";
  const std::string in_use = "[error] port " + std::to_string(port) + " is in use";
  EXPECT_NE(log_text().find(in_use), std::string::npos) << log_text();
  // The same error line reaches both the debug log and the stdout log.
  EXPECT_NE(stdout_log().find(in_use), std::string::npos);
}

// Counts non-overlapping matches, since the search resumes after each one: "aa" occurs twice in
// "aaaaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Open change streams never hold a stop up: they end at once, status 1.
TEST_F(ServerProgram, SigintWithFiftyOpenChangeStreamsStops) {
  const int port = free_port();
  Proc p = start({"debug", "-p", std::to_string(port)});
  auto channel = channel_to(port);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
  auto stub = zmapiv2::ZemraAPIV2::NewStub(channel);
  struct Stream {
    // The context is held through a pointer, so a Stream can be moved while the reader keeps using
    // the same context address.
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReader<zmapiv2::ResourceChangeInfo>> reader;
  };
  std::vector<Stream> streams(50);
  for (auto& s : streams) s.reader = stub->ListenResourceChange(s.ctx.get(), zmapi::Void());
  // The debug log is flushed every 3 s.
  ASSERT_TRUE(wait_for([&] { return occurrences(log_text(), "OnListenResourceChange enter") >= 50; }))
      << occurrences(log_text(), "OnListenResourceChange enter");
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    zmapiv2::ManagedResourcesInfo rep;
    ASSERT_TRUE(stub->ManagedResources(&ctx, zmapi::Void(), &rep).ok());
    EXPECT_EQ(rep.pds_size(), 0);
    // With 50 streams open, a unary call is still answered.
    EXPECT_EQ(rep.cc_info().cur_tasks_size(), 1);
  }
  const auto sigint_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  // After SIGINT each stream ends without a message and with CANCELLED, the status the comment
  // above calls 1.
  for (auto& s : streams) {
    zmapiv2::ResourceChangeInfo m;
    EXPECT_FALSE(s.reader->Read(&m));
    EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sigint_at, 5s);
  // Every handler logs leaving exactly once, one per opened stream.
  EXPECT_EQ(occurrences(log_text(), "OnListenResourceChange leave"), 50u);
}

// Health watchers and a reflection stream do not hold a stop up either: the
// server's shutdown has a deadline of a few seconds.
TEST_F(ServerProgram, SigintWithOpenWatchAndReflectionStreamsStops) {
  const int port = free_port();
  Proc p = start({"debug", "-p", std::to_string(port)});
  auto channel = channel_to(port);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
  using Reader = grpc::ClientReader<grpc::ByteBuffer>;
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<Reader>> watches;
  for (int i = 0; i < 50; ++i) {
    ctxs.push_back(std::make_unique<grpc::ClientContext>());
    grpc::ByteBuffer req = bytes("");
    watches.emplace_back(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
        channel.get(),
        grpc::internal::RpcMethod("/grpc.health.v1.Health/Watch",
                                  grpc::internal::RpcMethod::SERVER_STREAMING),
        ctxs.back().get(), req));
    grpc::ByteBuffer first;
    // Reading the first message before opening the next makes sure each watch is open on the
    // server.
    ASSERT_TRUE(watches.back()->Read(&first));  // the current status
  }
  grpc::ClientContext rctx;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> reflection(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(),
          grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          &rctx));
  // No WritesDone here, unlike ConsoleModeServesAndStopsOnSigint, so the reflection stream stays
  // open in both directions during the stop.
  ASSERT_TRUE(reflection->Write(bytes(std::string("\x3a\x00", 2))));
  grpc::ByteBuffer listed;
  ASSERT_TRUE(reflection->Read(&listed));  // open, not half-closed

  const auto sigint_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.wait(15s), 0);
  // The stop must end within 6 s despite 51 open streams.
  EXPECT_LT(std::chrono::steady_clock::now() - sigint_at, 6s);
  EXPECT_NE(log_text().find("Ctrl-C received: stopping"), std::string::npos);
  // The client side of each call is cancelled before its reader and context go out of scope.
  for (auto& ctx : ctxs) ctx->TryCancel();
  rctx.TryCancel();
}

// The stdout log is appended to: lines another writer added in between are
// kept, and the service's later lines follow them.
TEST_F(ServerProgram, StdoutLogIsAppendedByEveryWriter) {
  const int port = free_port();
  Proc p = start({"debug", "-p", std::to_string(port)});
  auto channel = channel_to(port);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
  channel.reset();
  // Waiting for the listening line puts the marker after the service's own startup lines.
  ASSERT_TRUE(wait_for([&] { return stdout_log().find("Server listening") != std::string::npos; }));
  const std::string marker(200, 'M');
  // The file is opened in append mode as another writer would, adding 200 'M' characters and a
  // newline.
  std::ofstream(install_ / "logs" / "zemra_server.stdout.log", std::ios::app) << marker << "\n";
  ASSERT_EQ(run({"-v"}), 0);  // another zemra_server writes its dated line
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.wait(10s), 0);
  const std::string out = stdout_log();
  const size_t m = out.find(marker + "\n");
  ASSERT_NE(m, std::string::npos) << out;
  // One dated line per start: the service's and the -v run's; the latter and the service's
  // shutdown line must both follow the marker.
  EXPECT_EQ(occurrences(out, "========["), 2u) << out;
  EXPECT_GT(out.rfind("========["), m);
  EXPECT_GT(out.find("[info] Shutting down..."), m);
}

// Without a usable host folder the program says which and exits non-zero.
TEST_F(ServerProgram, HostFolderProblems) {
  fs::create_directories(root_ / "empty");
  struct Case {
    const char* name;
    const char* host;  // nullptr: unset
    const char* line;
  } cases[] = {
      {"unset", nullptr, "zemra_server: ZEMRA_HOST is not set"},
      {"empty text", "", "zemra_server: ZEMRA_HOST is not set"},
      {"missing folder", "missing", "which is not a folder"},
      {"empty folder", "empty", "which holds no simulated host (no machine.json)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = (root_ / "err.txt").string();
    // Built in the parent: a non-empty name becomes a path under root_, the empty text stays
    // empty, and nullptr leaves the variable unset in the hook.
    const std::string host = c.host && *c.host ? (root_ / c.host).string() : "";
    Proc proc = start_server(root_, {"debug", "-p", std::to_string(free_port())}, [&] {
      if (c.host)
        ::setenv("ZEMRA_HOST", host.c_str(), 1);
      else
        ::unsetenv("ZEMRA_HOST");
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
    });
    // Each case must exit with 1 and name ZEMRA_HOST on standard error.
    EXPECT_EQ(proc.wait(15s), 1);
    const std::string text = read_text(err);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("ZEMRA_HOST"), std::string::npos);
  }
}

// Logs and the event database name drives and requests: owner and group
// only, also for a log that an earlier version left open to everyone.
TEST_F(ServerProgram, LogsAndEventDatabaseAreNotWorldReadable) {
  std::ofstream(install_ / "logs" / "zemra_server.stdout.log", std::ios::app) << "old line\n";
  // The old log starts open to everyone; the server must narrow it when it opens the file.
  fs::permissions(install_ / "logs" / "zemra_server.stdout.log", fs::perms::all);
  const int port = free_port();
  Proc p = start({"debug", "-p", std::to_string(port)});
  auto channel = channel_to(port);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
  const fs::perms owner_and_group =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (const fs::path& f : {install_ / "logs" / "zemra_server.log",
                            install_ / "logs" / "zemra_server.stdout.log",
                            install_ / "conf" / "event.db"}) {
    ASSERT_TRUE(fs::is_regular_file(f)) << f;
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, owner_and_group) << f;
  }
  EXPECT_EQ(fs::status(install_ / "conf" / "zemra.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  channel.reset();
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.wait(10s), 0);
}

// A fresh install folder without conf/ and logs/ gets both.
TEST_F(ServerProgram, MissingInstallFoldersAreCreated) {
  // Both folders are removed before the start; after the stop, the configuration must exist and no
  // write failure be logged.
  fs::remove_all(install_ / "conf");
  fs::remove_all(install_ / "logs");
  const int port = free_port();
  Proc p = start({"debug", "-p", std::to_string(port)});
  auto channel = channel_to(port);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
  channel.reset();
  ASSERT_EQ(::kill(p.pid, SIGINT), 0);
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_TRUE(fs::is_regular_file(install_ / "conf" / "zemra.conf"));
  EXPECT_NE(stdout_log().find("Server listening on"), std::string::npos);
  EXPECT_EQ(log_text().find("Failed to write config"), std::string::npos) << log_text();
}

}  // namespace
