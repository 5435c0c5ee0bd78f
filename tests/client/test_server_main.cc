// A minimal stand-in for the storage service, for the client's system tests.
// Its program file is named zemra_server, so the client's process check finds
// it. It answers Ping with the shared constant and Version with the build
// string; "-v" prints the version text.
//
//   zemra_server -v                print the version (ZEMRA_TEST_VERSION_TEXT overrides it)
//   zemra_server debug -p PORT     serve on 127.0.0.1:PORT until killed
//
// Test knobs: ZEMRA_TEST_V_EXIT (exit status of -v), ZEMRA_TEST_BAD_PING=1
// (answer Ping wrongly), ZEMRA_TEST_VERSION_CODE / _MESSAGE (fail Version).
// Consistency-check requests: each is appended to the file ZEMRA_TEST_RECORD
// as one line "<method> <request in text form>"; ZEMRA_TEST_CC_CODE /
// _MESSAGE fail them.
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <iostream>
#include <string>

#include "zemraapi.grpc.pb.h"
#include "zemraserver/common/ping.h"

namespace {

const char kBuild[] = "1.2.5-85.gbf28c6f2.001";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Appends one received request to the record file.
void Record(const std::string& method, const google::protobuf::Message& req) {
  static std::mutex mu;
  std::string file = Env("ZEMRA_TEST_RECORD");
  if (file.empty()) return;
  std::lock_guard<std::mutex> g(mu);
  std::ofstream(file, std::ios::app) << method << " " << req.ShortDebugString() << "\n" << std::flush;
}

grpc::Status CCAnswer() {
  if (Env("ZEMRA_TEST_CC_CODE").empty()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(std::stoi(Env("ZEMRA_TEST_CC_CODE"))),
                      Env("ZEMRA_TEST_CC_MESSAGE"));
}

class TestService final : public zmapi::ZemraAPI::Service {
  grpc::Status CCSetScheduleMode(grpc::ServerContext*, const zmapi::CCSetScheduleModeRequest* req,
                                 zmapi::Void*) override {
    Record("CCSetScheduleMode", *req);
    return CCAnswer();
  }
  grpc::Status CCSetPolicy(grpc::ServerContext*, const zmapi::CCSetPolicyRequest* req, zmapi::Void*) override {
    Record("CCSetPolicy", *req);
    return CCAnswer();
  }
  grpc::Status CCSetExcludedDGs(grpc::ServerContext*, const zmapi::CCSetExcludedDGsRequest* req,
                                zmapi::Void*) override {
    Record("CCSetExcludedDGs", *req);
    return CCAnswer();
  }
  grpc::Status CCStartManualTask(grpc::ServerContext*, const zmapi::CCStartManualTaskRequest* req,
                                 zmapi::Void*) override {
    Record("CCStartManualTask", *req);
    return CCAnswer();
  }
  grpc::Status CCStopCurrentTask(grpc::ServerContext*, const zmapi::Void* req, zmapi::Void*) override {
    Record("CCStopCurrentTask", *req);
    return CCAnswer();
  }

  grpc::Status Ping(grpc::ServerContext*, const zmapi::PingRequest* req, zmapi::PingReply* rep) override {
    uint32_t answer = zemra::ping_answer(req->seed());
    if (Env("ZEMRA_TEST_BAD_PING") == "1") answer ^= 1;
    rep->set_seed(answer);
    return grpc::Status::OK;
  }
  grpc::Status Version(grpc::ServerContext*, const zmapi::VersionRequest*, zmapi::VersionReply* rep) override {
    if (!Env("ZEMRA_TEST_VERSION_CODE").empty()) {
      return grpc::Status(static_cast<grpc::StatusCode>(std::stoi(Env("ZEMRA_TEST_VERSION_CODE"))),
                          Env("ZEMRA_TEST_VERSION_MESSAGE"));
    }
    rep->set_server_version(kBuild);
    rep->set_product_line("Vazerazuro");
    rep->set_kmod_version(Env("ZEMRA_TEST_KMOD_VERSION"));
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string a1 = argc > 1 ? argv[1] : "";
  if (a1 == "-v") {
    std::string text = Env("ZEMRA_TEST_VERSION_TEXT");
    std::cout << (text.empty() ? std::string("Vazerazuro ") + kBuild + "\n" : text) << std::flush;
    std::string code = Env("ZEMRA_TEST_V_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
  }
  if (a1 != "debug" || argc != 4 || std::string(argv[2]) != "-p") {
    std::cerr << "usage: zemra_server -v | zemra_server debug -p PORT\n";
    return 2;
  }
  TestService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[3], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot listen on port " << argv[3] << "\n";
    return 1;
  }
  server->Wait();
  return 0;
}
