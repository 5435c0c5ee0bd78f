/*
 * Tests Call against a real server running in the same process. SetUp registers EditService,
 * starts the server and hands its in-process channel to the cached client; TearDown clears that
 * channel before shutting the server down. The cases check that a service status reaches the
 * caller with its code and message unchanged, and that a reply message is filled. They also check
 * that each call gets its own 300 s deadline unless one Deadline is passed to several, and that
 * with no service process the call ends with code 9.
 */
#include "zemractl/internal/zmapi/call.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace zemractl::zmapi {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using std::chrono::system_clock;

// Answers PhysicalDriveEdit with the status the request's attr names and
// keeps the deadline of every call.
class EditService final : public ::zmapi::ZemraAPI::Service {
 public:
  // The attr picks the answer: "refuse" gives code 9, "own" gives code 14 and anything else gives
  // OK. The deadline is recorded under mu because the server may run calls on its own threads.
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* ctx, const ::zmapi::PhysicalDriveEditRequest* req,
                                 ::zmapi::PhysicalDriveEditReply*) override {
    std::lock_guard<std::mutex> lock(mu);
    deadlines.push_back(ctx->deadline());
    if (req->attr() == "refuse") return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "PD3 is busy");
    if (req->attr() == "own") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Service not activated");
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const ::zmapi::DriveGroupCreateRequest* req,
                                ::zmapi::DriveGroupCreateReply* rep) override {
    // The group ID echoes the number of drive IDs sent, so the test can see that the request
    // arrived and the reply came back; two IDs give 2.
    rep->set_dg_id(req->pd_ids_size());
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<system_clock::time_point> deadlines;
};

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    SetChannelForTesting(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override {
    // Clears the cached stub and channel before shutdown, so no later case reuses a channel to a
    // server that is gone.
    SetChannelForTesting(nullptr);
    server_->Shutdown();
  }
  static ::zmapi::PhysicalDriveEditRequest Edit(const std::string& attr) {
    ::zmapi::PhysicalDriveEditRequest r;
    r.set_attr(attr);
    return r;
  }
  EditService service_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(CallTest, StatusOfTheServiceIsTheError) {
  Error ok = Call(&Client::PhysicalDriveEdit, Edit("marker"));
  EXPECT_TRUE(ok.ok());
  Error refused = Call(&Client::PhysicalDriveEdit, Edit("refuse"));
  EXPECT_TRUE(refused.has_status());
  EXPECT_EQ(refused.code(), 9u);
  EXPECT_EQ(refused.message(), "PD3 is busy");
  Error own = Call(&Client::PhysicalDriveEdit, Edit("own"));
  EXPECT_EQ(own.code(), 14u);  // every code passes unchanged
  EXPECT_EQ(own.message(), "Service not activated");
}

TEST_F(CallTest, ReplyIsFilled) {
  ::zmapi::DriveGroupCreateRequest req;
  req.add_pd_ids(0);
  req.add_pd_ids(1);
  ::zmapi::DriveGroupCreateReply rep;
  ASSERT_TRUE(Call(&Client::DriveGroupCreate, req, &rep).ok());
  EXPECT_EQ(rep.dg_id(), 2);
}

TEST_F(CallTest, EveryRequestHasItsOwnDeadlineUnlessOneIsShared) {
  auto before = system_clock::now();
  // This call takes the default deadline, counted from just before it is sent, so its deadline
  // lies about 300 s after `before`.
  ASSERT_TRUE(Call(&Client::PhysicalDriveEdit, Edit("a")).ok());
  Deadline shared = Deadline::FromNow();
  ASSERT_TRUE(Call(&Client::PhysicalDriveEdit, Edit("b"), shared).ok());
  ASSERT_TRUE(Call(&Client::PhysicalDriveEdit, Edit("c"), shared).ok());
  ASSERT_EQ(service_.deadlines.size(), 3u);
  auto left = duration_cast<seconds>(service_.deadlines[0] - before).count();
  EXPECT_GE(left, 295);  // 300 s, less the time the call took to arrive
  EXPECT_LE(left, 301);
  // Both calls made with `shared` carry its single time point; the difference in milliseconds, cut
  // to whole seconds, must be zero, which allows for rounding in transit.
  EXPECT_EQ(duration_cast<std::chrono::milliseconds>(service_.deadlines[1] - shared.when()).count() / 1000, 0);
  EXPECT_EQ(duration_cast<std::chrono::milliseconds>(service_.deadlines[2] - shared.when()).count() / 1000, 0);
}

TEST(CallWithoutService, NoClientIsCodeNine) {
  const std::string name = ServiceProcessName();
  // No process has this program name, so ProcessRunning finds nothing, Call gets no client and
  // ends before any request is sent. The message has no port part because no port is set here.
  SetServiceProcessNameForTesting("no-such-service-program");
  Error e = Call(&Client::PhysicalDriveEdit, ::zmapi::PhysicalDriveEditRequest());
  SetServiceProcessNameForTesting(name);
  EXPECT_EQ(e.code(), 9u);
  EXPECT_EQ(e.message(), "ZEMRA service is not running");
}

}  // namespace
}  // namespace zemractl::zmapi
