// An in-process stand-in for the storage service: it answers Ping, replies
// to the listing, describe and delete requests with recorded replies, and
// records every request it receives. RunCli runs one command line of the
// real command tree against it and captures standard output, standard error
// and the exit code.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zemraapi.grpc.pb.h"
#include "zemractl/cmd/zemractl/root.h"
#include "zemraserver/common/api_method.h"
#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemraserver/common/ping.h"

namespace zemractl::testing {

class FakeService final : public ::zmapi::ZemraAPI::Service {
 public:
  struct Request {
    std::string method;
    std::string bytes;
  };

  // EventList answers with its recorded bytes as they stand, as the
  // service writes that reply itself: a test can send bytes that are no
  // EventListReply.
  FakeService() {
    using Streamer = grpc::ServerUnaryStreamer<grpc::ByteBuffer, grpc::ByteBuffer>;
    const int index = ::zemra::api_method_index("EventList");
    MarkMethodStreamed(index, new grpc::internal::StreamedUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                  [this](grpc::ServerContext*, Streamer* stream) {
                                    grpc::ByteBuffer in;
                                    std::vector<grpc::Slice> slices;
                                    if (!stream->Read(&in) || !in.Dump(&slices).ok())
                                      return grpc::Status(grpc::StatusCode::INTERNAL, "No request received");
                                    std::string request;
                                    for (const auto& s : slices)
                                      request.append(reinterpret_cast<const char*>(s.begin()), s.size());
                                    std::string reply;
                                    grpc::Status st = HandleBytes("EventList", request, &reply);
                                    if (!st.ok()) return st;
                                    grpc::Slice slice(reply);
                                    stream->Write(grpc::ByteBuffer(&slice, 1));
                                    return grpc::Status::OK;
                                  }));
  }

  // The reply of a method (serialized), or the status it fails with.
  template <typename Rep>
  void Reply(const std::string& method, const Rep& rep) {
    ReplyBytes(method, rep.SerializeAsString());
  }
  void ReplyBytes(const std::string& method, const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[method] = bytes;
    failures_.erase(method);
  }
  void Fail(const std::string& method, grpc::StatusCode code, const std::string& message) {
    std::lock_guard<std::mutex> l(mu_);
    failures_[method] = grpc::Status(code, message);
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    replies_.clear();
    failures_.clear();
    requests_.clear();
  }
  // Requests of a method, parsed, in arrival order.
  template <typename Req>
  std::vector<Req> Requests(const std::string& method) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Req> out;
    for (const auto& r : requests_) {
      if (r.method != method) continue;
      Req q;
      q.ParseFromString(r.bytes);
      out.push_back(q);
    }
    return out;
  }
  // Every method called, in order (Ping left out).
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method);
    return out;
  }

  grpc::Status Ping(grpc::ServerContext*, const ::zmapi::PingRequest* req, ::zmapi::PingReply* rep) override {
    rep->set_seed(zemra::ping_answer(req->seed()));
    return grpc::Status::OK;
  }

#define ZEMRA_FAKE(Method, Req, Rep)                                                           \
  grpc::Status Method(grpc::ServerContext*, const ::zmapi::Req* req, ::zmapi::Rep* rep) override { \
    return Handle(#Method, *req, rep);                                                         \
  }
  ZEMRA_FAKE(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
  ZEMRA_FAKE(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
  ZEMRA_FAKE(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply)
  ZEMRA_FAKE(DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
  ZEMRA_FAKE(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply)
  ZEMRA_FAKE(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
  ZEMRA_FAKE(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply)
  ZEMRA_FAKE(EventDelete, EventDeleteRequest, Void)
  ZEMRA_FAKE(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply)
  ZEMRA_FAKE(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
  ZEMRA_FAKE(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply)
  ZEMRA_FAKE(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
  ZEMRA_FAKE(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply)
  ZEMRA_FAKE(CCDescribe, Void, CCDescribeReply)
  ZEMRA_FAKE(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply)
  ZEMRA_FAKE(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply)
  ZEMRA_FAKE(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply)
#undef ZEMRA_FAKE

 private:
  grpc::Status HandleBytes(const std::string& method, const std::string& request, std::string* reply) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back({method, request});
    if (auto f = failures_.find(method); f != failures_.end()) return f->second;
    if (auto r = replies_.find(method); r != replies_.end()) *reply = r->second;
    return grpc::Status::OK;
  }
  template <typename Req, typename Rep>
  grpc::Status Handle(const std::string& method, const Req& req, Rep* rep) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back({method, req.SerializeAsString()});
    if (auto f = failures_.find(method); f != failures_.end()) return f->second;
    if (auto r = replies_.find(method); r != replies_.end()) rep->ParseFromString(r->second);
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, grpc::Status> failures_;
  std::vector<Request> requests_;
};

struct CliResult {
  std::string out, err;
  int code = -1;
};

// One service for the whole test program (the client caches its connection
// and its port).
class FakeServiceEnv {
 public:
  static FakeServiceEnv& Get() {
    static FakeServiceEnv env;
    return env;
  }
  FakeService& service() { return service_; }
  int port() const { return port_; }

 private:
  FakeServiceEnv() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    // The process check looks for this test program.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    zmapi::SetServiceProcessNameForTesting(name);
  }
  FakeService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Runs "zemractl <args>" in this process against the fake service; `input`
// is what standard input holds.
inline CliResult RunCli(std::vector<std::string> args, const std::string& input = "") {
  FakeServiceEnv& env = FakeServiceEnv::Get();
  // The port goes right after the first word, so a "--" among the
  // arguments does not turn it into an argument.
  args.insert(args.begin() + (args.empty() ? 0 : 1), {"--daemon-port", std::to_string(env.port())});
  std::vector<std::string> argv = {"zemractl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out, err;
  std::istringstream in(input);
  zmoutput::SetStreams(&out, &err);
  zmoutput::SetInput(&in);
  auto root = NewRootCmd(argv);
  CliResult r;
  r.code = ExecuteCommandLine(*root, args);
  zmoutput::Out().flush();
  zmoutput::SetStreams(nullptr, nullptr);
  zmoutput::SetInput(nullptr);
  r.out = out.str();
  r.err = err.str();
  return r;
}


}  // namespace zemractl::testing
