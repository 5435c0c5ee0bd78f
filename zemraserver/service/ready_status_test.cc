// The health status of zmapi.ZemraAPI follows the service's readiness.
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zemraserver/service/server_run.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {
namespace {

using namespace std::chrono_literals;

// Readiness set as initialisation and stop set it.
class ReadyService : public ZemraService {
 public:
  ReadyService() : ZemraService(nullptr, 8) {}
  using ZemraService::set_ready;
};

// The first false comes from installing the observer, which is told the current readiness at once.
// Then true comes from set_ready and false from stop; once the observer is cleared, the last
// set_ready(true) adds nothing.
TEST(ReadyStatus, ObserverHearsEveryChange) {
  ReadyService svc;
  std::vector<bool> seen;
  svc.set_ready_observer([&](bool r) { seen.push_back(r); });
  svc.set_ready(true);
  svc.stop();  // a ready service stops: not ready any more
  EXPECT_FALSE(svc.ready());
  svc.set_ready_observer(nullptr);
  svc.set_ready(true);  // no observer: nothing called
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

// The health answer for zmapi.ZemraAPI on a real server: 1 SERVING,
// 2 NOT_SERVING.
int health_status(grpc::Channel* channel) {
  const std::string name = "zmapi.ZemraAPI";
  // The request body is serialised by hand: a tag byte, a one-byte length and the name.
  // "zmapi.ZemraAPI" is 14 characters, so the body is 16 bytes; a name longer than 127 characters
  // would need more than this single length byte.
  std::string req = std::string("\x0a") + char(name.size()) + name;
  grpc::Slice slice(req);
  grpc::ByteBuffer in(&slice, 1), out;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, grpc::internal::RpcMethod("/grpc.health.v1.Health/Check",
                                         grpc::internal::RpcMethod::NORMAL_RPC),
      &ctx, in, &out);
  // A failed call answers the negated gRPC code, for example -4 for a missed 5 s deadline, so it
  // cannot be mistaken for a status.
  if (!s.ok()) return -s.error_code();
  std::vector<grpc::Slice> slices;
  (void)out.Dump(&slices);
  std::string bytes;
  for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  // Only a two-byte reply whose first byte is the expected tag gives its status byte; any other
  // shape gives -100.
  return bytes.size() == 2 && bytes[0] == 0x08 ? bytes[1] : -100;
}

TEST(ReadyStatus, HealthFollowsReadiness) {
  // Must come before the server is built, or the server has no health service and follow_readiness
  // links nothing.
  grpc::EnableDefaultHealthCheckService(true);
  ReadyService svc;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  follow_readiness(svc, *server);
  EXPECT_EQ(health_status(channel.get()), 2);
  svc.set_ready(true);
  EXPECT_EQ(health_status(channel.get()), 1);
  svc.set_ready(false);
  EXPECT_EQ(health_status(channel.get()), 2);
  // Cuts the observer before the server goes, since the observer holds the server's health
  // service.
  svc.set_ready_observer(nullptr);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace zemra
