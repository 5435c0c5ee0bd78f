// A scripted stand-in for the storage service, for the client's system tests.
// Its program file is named zemra_server, so the client's process check finds
// it. It answers every method of the management API: Ping with the shared
// constant, Version with the build string, every other method with the reply
// the script gives (an empty reply when the script names none), and it
// records every request but Ping.
//
//   zemra_server -v                print the version (ZEMRA_TEST_VERSION_TEXT overrides it)
//   zemra_server debug -p PORT     serve on 127.0.0.1:PORT until killed
//
// Script (ZEMRA_TEST_SCRIPT, a JSON file read at every request): an object
// from method name to one answer or a list of answers given in turn (the last
// one repeats). An answer is {"code": N (a gRPC status code), "message": "...", "reply": {...},
// "delay_ms": N}; "reply" is the reply message in protobuf's JSON form. The
// turn counters start again whenever the file's text changes.
//
// Record (ZEMRA_TEST_RECORD): one line per request, in arrival order:
// {"method": "PhysicalDriveCreate", "request": {...}} with the request in
// protobuf's JSON form, field names as in the schema, unset fields included.
//
// Other knobs: ZEMRA_TEST_V_EXIT (exit status of -v), ZEMRA_TEST_BAD_PING=1
// (answer Ping wrongly), ZEMRA_TEST_VERSION_CODE / _MESSAGE (fail Version),
// ZEMRA_TEST_KMOD_VERSION.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "zemraapi.grpc.pb.h"
#include "zemraserver/common/ping.h"

namespace {

namespace pb = google::protobuf;

const char kBuild[] = "1.2.5-85.gbf28c6f2.001";
const char kServicePrefix[] = "/zmapi.ZemraAPI/";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BufferText(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct Answer {
  grpc::Status status;
  std::string reply;  // serialized reply message
  int delay_ms = 0;
};

class Script {
 public:
  // The answer to the next call of `method`, or an error status when the
  // script cannot be used.
  Answer Next(const pb::MethodDescriptor* method, const pb::Message& request) {
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<pb::Message> reply(
        pb::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
    Answer a;
    if (method->name() == "Ping") {
      uint32_t seed = static_cast<const zmapi::PingRequest&>(request).seed();
      uint32_t answer = zemra::ping_answer(seed);
      if (Env("ZEMRA_TEST_BAD_PING") == "1") answer ^= 1;
      static_cast<zmapi::PingReply&>(*reply).set_seed(answer);
      a.reply = reply->SerializeAsString();
      return a;
    }
    nlohmann::json entry;
    if (std::string path = Env("ZEMRA_TEST_SCRIPT"); !path.empty()) {
      std::string text = ReadFile(path);
      if (text != text_) {
        text_ = text;
        turns_.clear();
      }
      nlohmann::json doc = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        a.status = grpc::Status(grpc::StatusCode::INTERNAL, "test script is not a JSON object");
        return a;
      }
      if (doc.contains(method->name())) {
        const nlohmann::json& m = doc[method->name()];
        if (m.is_array() && !m.empty()) {
          size_t turn = turns_[method->name()]++;
          entry = m[std::min(turn, m.size() - 1)];
        } else {
          entry = m;
        }
      }
    }
    if (method->name() == "Version" && entry.is_null()) {
      if (!Env("ZEMRA_TEST_VERSION_CODE").empty()) {
        a.status = grpc::Status(static_cast<grpc::StatusCode>(std::stoi(Env("ZEMRA_TEST_VERSION_CODE"))),
                                Env("ZEMRA_TEST_VERSION_MESSAGE"));
        return a;
      }
      auto& v = static_cast<zmapi::VersionReply&>(*reply);
      v.set_server_version(kBuild);
      v.set_product_line("Vazerazuro");
      v.set_kmod_version(Env("ZEMRA_TEST_KMOD_VERSION"));
      a.reply = reply->SerializeAsString();
      return a;
    }
    if (entry.is_object()) {
      a.delay_ms = entry.value("delay_ms", 0);
      int code = entry.value("code", 0);
      if (code != 0) {
        a.status = grpc::Status(static_cast<grpc::StatusCode>(code), entry.value("message", std::string()));
        return a;
      }
      if (entry.contains("reply")) {
        pb::util::Status s = pb::util::JsonStringToMessage(entry["reply"].dump(), reply.get());
        if (!s.ok()) {
          a.status = grpc::Status(grpc::StatusCode::INTERNAL, "bad scripted reply: " + s.ToString());
          return a;
        }
      }
    }
    a.reply = reply->SerializeAsString();
    return a;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::map<std::string, size_t> turns_;
};

void Record(const pb::MethodDescriptor* method, const pb::Message& request) {
  if (method->name() == "Ping") return;
  std::string path = Env("ZEMRA_TEST_RECORD");
  if (path.empty()) return;
  static std::mutex mu;
  pb::util::JsonPrintOptions opts;
  opts.always_print_primitive_fields = true;
  opts.preserve_proto_field_names = true;
  std::string body;
  (void)pb::util::MessageToJsonString(request, &body, opts);
  nlohmann::json line = {{"method", method->name()}, {"request", nlohmann::json::parse(body)}};
  std::lock_guard<std::mutex> lock(mu);
  std::ofstream out(path, std::ios::app);
  out << line.dump() << "\n" << std::flush;
}

class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(grpc::GenericCallbackServerContext* ctx, Script* script) : ctx_(ctx), script_(script) {
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    const std::string& path = ctx_->method();
    const pb::MethodDescriptor* method = nullptr;
    if (path.rfind(kServicePrefix, 0) == 0) {
      // The schema file that holds the request messages holds the service too.
      const pb::ServiceDescriptor* service = zmapi::PingRequest::descriptor()->file()->FindServiceByName("ZemraAPI");
      if (service) method = service->FindMethodByName(path.substr(sizeof kServicePrefix - 1));
    }
    if (!method) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, path));
      return;
    }
    std::unique_ptr<pb::Message> request(
        pb::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
    if (!request->ParseFromString(BufferText(in_))) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable request"));
      return;
    }
    Record(method, *request);
    Answer a = script_->Next(method, *request);
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    if (!a.status.ok()) {
      Finish(a.status);
      return;
    }
    grpc::Slice slice(a.reply);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  Script* script_;
  grpc::ByteBuffer in_, out_;
};

class Service : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(ctx, &script_);
  }

 private:
  Script script_;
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
  Service service;
  grpc::ServerBuilder builder;
  // A taken port fails rather than being shared with the server that has it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[3], grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen on port " << argv[3] << "\n";
    return 1;
  }
  // Port 0 asks the system for one: the caller reads which here.
  std::cout << "listening on " << port << std::endl;
  server->Wait();
  return 0;
}
