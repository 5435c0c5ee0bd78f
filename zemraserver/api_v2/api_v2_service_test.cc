// The v2 service on a real gRPC server on the loopback interface: what a
// client of the change stream sees, and how streams end.
#include "zemraserver/api_v2/api_v2_service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace zemra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zmapiv2::ZEMRA_CC;
using zmapiv2::ZEMRA_DG;
using zmapiv2::ZEMRA_PD;

// Counts the snapshot calls and adds one pds entry with pd_id 7, which the ManagedResources test
// looks for in the reply.
class CountingSource : public ManagedResourcesSource {
 public:
  void get_managed_resources(zmapiv2::ManagedResourcesInfo* reply) override {
    ++calls;
    reply->add_pds()->set_pd_id(7);
  }
  int calls = 0;
};

// Polls cond every 5ms until it holds or the limit passes, then checks once more, so a condition
// met right at the limit still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class V2Server : public ::testing::Test {
 protected:
  // Builds a new notifier, source and service for each test. Port 0 lets the system pick a free
  // loopback port, which BuildAndStart writes into port before the channel is made.
  void start(std::chrono::milliseconds period = 1s) {
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    source_ = std::make_shared<CountingSource>();
    service_ = std::make_unique<ZemraAPIV2Service>(notifier_, source_, period);
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    stub_ = zmapiv2::ZemraAPIV2::NewStub(channel_);
  }
  // Streams are ended first so that their loops, waiting out a period, do not hold Shutdown up
  // until its 2s deadline.
  void TearDown() override {
    if (service_) service_->end_streams();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  // The context is on the heap because the reader keeps its address, and a Stream is moved when
  // pushed into a vector.
  struct Stream {
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReader<zmapiv2::ResourceChangeInfo>> reader;
  };
  // The deadline bounds each stream; tests that expect DEADLINE_EXCEEDED choose a short one.
  Stream open(std::chrono::milliseconds deadline = 30s) {
    Stream s;
    s.ctx->set_deadline(std::chrono::system_clock::now() + deadline);
    s.reader = stub_->ListenResourceChange(s.ctx.get(), zmapi::Void());
    return s;
  }
  static std::vector<int> types(const zmapiv2::ResourceChangeInfo& m) {
    return std::vector<int>(m.types().begin(), m.types().end());
  }

  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<CountingSource> source_;
  std::unique_ptr<ZemraAPIV2Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<zmapiv2::ZemraAPIV2::Stub> stub_;
};

TEST_F(V2Server, IdleStreamSendsNothing) {
  start();
  notifier_->Notify({ZEMRA_PD});  // before the stream: not reported to it
  // At 2500ms the stream passes two 1s polls, so it would have flushed had the earlier notice been
  // kept.
  Stream s = open(2500ms);
  // A registered reactor shows that the server's loop is running before the test reads.
  ASSERT_TRUE(wait_for([&] { return notifier_->listener_count() == 1; }));
  zmapiv2::ResourceChangeInfo m;
  // Read blocks until the deadline ends the call, with no message sent.
  EXPECT_FALSE(s.reader->Read(&m));
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(V2Server, NoticesOfOneSecondArriveAsOneMessage) {
  start();
  // 3500ms leaves room for the flush at about one second and then for checking that no second
  // message follows.
  Stream s = open(3500ms);
  ASSERT_TRUE(wait_for([&] { return notifier_->listener_count() == 1; }));
  const auto sent = Clock::now();
  notifier_->Notify({ZEMRA_CC});
  notifier_->Notify({ZEMRA_DG});
  notifier_->Notify({ZEMRA_PD, ZEMRA_DG});
  zmapiv2::ResourceChangeInfo m;
  ASSERT_TRUE(s.reader->Read(&m));
  EXPECT_LT(Clock::now() - sent, 2s);  // one period plus the write
  // The reactor merges the three notices into a std::set, so DG appears once and the kinds come
  // out in ascending enum order rather than the order they were sent.
  EXPECT_EQ(types(m), (std::vector<int>{ZEMRA_PD, ZEMRA_DG, ZEMRA_CC}));
  EXPECT_FALSE(s.reader->Read(&m)) << "a second message: " << m.DebugString();
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(V2Server, CancelledStreamLeavesWithinOnePeriod) {
  start();
  // With the default 30s deadline, only the cancel can end this stream within the test.
  Stream s = open();
  ASSERT_TRUE(wait_for([&] { return notifier_->listener_count() == 1; }));
  ASSERT_EQ(service_->open_streams(), 1);
  const auto cancelled = Clock::now();
  s.ctx->TryCancel();
  ASSERT_TRUE(wait_for([&] { return notifier_->listener_count() == 0; }));
  // The server sees the cancel at its next poll, at most one 1s period later, so the reactor
  // leaves within 1500ms.
  EXPECT_LT(Clock::now() - cancelled, 1500ms);
  // The slot is released by the Leave guard only after the reactor's scope has closed, so the
  // count is awaited on its own.
  EXPECT_TRUE(wait_for([&] { return service_->open_streams() == 0; }));
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A stop does not wait for the period: the streams end at once, status 1.
TEST_F(V2Server, EndStreamsEndsEveryOpenStreamAtOnce) {
  // With a 60s period, streams that end within 2s can only have been woken by end_streams.
  start(60s);
  std::vector<Stream> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(open());
  ASSERT_TRUE(wait_for([&] { return notifier_->listener_count() == 5; }));
  const auto stop = Clock::now();
  service_->end_streams();
  for (auto& s : streams) {
    zmapiv2::ResourceChangeInfo m;
    EXPECT_FALSE(s.reader->Read(&m));
    grpc::Status st = s.reader->Finish();
    // listen returns CANCELLED with an empty message whichever way its loop ends.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(st.error_message(), "");
  }
  EXPECT_LT(Clock::now() - stop, 2s);
  EXPECT_EQ(notifier_->listener_count(), 0u);
  // After the stop no new stream starts.
  Stream late = open();
  zmapiv2::ResourceChangeInfo m;
  EXPECT_FALSE(late.reader->Read(&m));
  // ending_ stays set, so enter_stream refuses the call before any reactor is made.
  EXPECT_EQ(late.reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(V2Server, SixtyFifthStreamIsRefused) {
  start();
  std::vector<Stream> streams;
  for (int i = 0; i < ZemraAPIV2Service::kMaxStreams; ++i) streams.push_back(open());
  // Calls start asynchronously; only the count proves that every stream has entered.
  ASSERT_TRUE(wait_for([&] { return service_->open_streams() == ZemraAPIV2Service::kMaxStreams; }));
  {
    Stream extra = open();
    zmapiv2::ResourceChangeInfo m;
    EXPECT_FALSE(extra.reader->Read(&m));
    grpc::Status st = extra.reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "Too many resource-change streams: at most 64 can be open at once");
  }
  // The refused call never reached a reactor, so the listener count stays 64.
  EXPECT_EQ(notifier_->listener_count(), 64u);
  // The open ones still hear notices.
  notifier_->Notify({zmapiv2::ZEMRA_VD});
  // The first and last streams stand for all of them; each gets the notice as one message within a
  // period.
  for (Stream* s : {&streams.front(), &streams.back()}) {
    zmapiv2::ResourceChangeInfo m;
    ASSERT_TRUE(s->reader->Read(&m));
    EXPECT_EQ(types(m), (std::vector<int>{zmapiv2::ZEMRA_VD}));
  }
  // One leaves: its place can be taken again.
  streams.front().ctx->TryCancel();
  // The slot is freed only when that loop next polls, so 63 is awaited before opening again.
  ASSERT_TRUE(wait_for([&] { return service_->open_streams() == 63; }));
  streams.push_back(open());
  EXPECT_TRUE(wait_for([&] { return service_->open_streams() == 64; }));
}

// A writer whose writes fail, as when the client has gone.
class FailingWriter : public ResourceChangeWriter {
 public:
  void SendInitialMetadata() override {}
  // Every write fails, so the first non-empty flush ends the loop.
  bool Write(const zmapiv2::ResourceChangeInfo&, grpc::WriteOptions) override {
    ++writes;
    return false;
  }
  std::atomic<int> writes{0};
};

TEST(V2StreamLoop, FailedWriteEndsTheStream) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  // No source is needed for the stream loop, and a 10ms period makes it poll quickly.
  ZemraAPIV2Service service(notifier, nullptr, 10ms);
  FailingWriter w;
  std::thread notify([&] {
    // The notice is sent only once the reactor is registered, since an earlier one would be lost.
    ASSERT_TRUE(wait_for([&] { return notifier->listener_count() == 1; }));
    notifier->Notify({ZEMRA_PD});
  });
  // listen runs on the test thread, and the never-true lambda leaves the failed write as the only
  // way out.
  grpc::Status st = service.listen(&w, [] { return false; });
  notify.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "");
  // Exactly one write means the loop stopped at the first failure.
  EXPECT_EQ(w.writes.load(), 1);
  EXPECT_EQ(notifier->listener_count(), 0u);
  // The Leave guard released the slot even though the loop ended on a failed write.
  EXPECT_EQ(service.open_streams(), 0);
}

TEST_F(V2Server, ManagedResourcesAnswersTheSnapshot) {
  start();
  grpc::ClientContext ctx;
  zmapiv2::ManagedResourcesInfo rep;
  grpc::Status st = stub_->ManagedResources(&ctx, zmapi::Void(), &rep);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(rep.pds_size(), 1);
  EXPECT_EQ(rep.pds(0).pd_id(), 7);
  // One unary call asks the source exactly once.
  EXPECT_EQ(source_->calls, 1);
}

}  // namespace
}  // namespace zemra
