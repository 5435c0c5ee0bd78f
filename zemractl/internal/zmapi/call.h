// The one way a command sends a request: the cached client, a 300 s deadline
// counted from just before the call (or one deadline shared by several
// calls), and the reply's status turned into the client's error value.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <chrono>
#include <string>

#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::zmapi {

// The point in time by which a request (or a series of requests) must be
// answered.
class Deadline {
 public:
  static Deadline FromNow(std::chrono::milliseconds timeout = kCallTimeout) {
    return Deadline(std::chrono::system_clock::now() + timeout);
  }
  std::chrono::system_clock::time_point when() const { return when_; }

 private:
  explicit Deadline(std::chrono::system_clock::time_point when) : when_(when) {}
  std::chrono::system_clock::time_point when_;
};

// The error of a request made while no client could be had (the service
// process is absent or did not accept the connection): code 9, like the
// common pre-check.
Error NoServiceError();

// The error of a reply whose bytes are not the method's reply message: what
// the RPC library reports when it cannot parse one (code 12).
Error BadReplyError();

// The bytes of a reply in one string (the buffer is emptied); false when
// the buffer cannot be read.
bool JoinBytes(grpc::ByteBuffer* bytes, std::string* out);

// A unary method of the management API's client.
template <typename Req, typename Rep>
using Method = grpc::Status (Client::*)(grpc::ClientContext*, const Req&, Rep*);

// Sends one request. A failed call answers the service's (or the RPC
// library's) status code and message unchanged; success answers no error and
// fills *reply.
template <typename Req, typename Rep>
Error Call(Method<Req, Rep> method, const Req& request, Rep* reply,
           const Deadline& deadline = Deadline::FromNow()) {
  Client* client = GetAPIClient();
  if (!client) return NoServiceError();
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline.when());
  return FromStatus((client->*method)(&ctx, request, reply));
}

// The same for a method of the management API (its name, "EventList")
// whose reply the caller reads from its bytes: the same channel, method
// path, deadline and errors; success fills *reply with the bytes as they
// came.
template <typename Req>
Error CallBytes(const std::string& method, const Req& request, grpc::ByteBuffer* reply,
                const Deadline& deadline = Deadline::FromNow()) {
  std::shared_ptr<grpc::Channel> channel = GetAPIChannel();
  if (!channel) return NoServiceError();
  const std::string path = "/" + std::string(::zmapi::ZemraAPI::service_full_name()) + "/" + method;
  const grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline.when());
  return FromStatus(grpc::internal::BlockingUnaryCall(channel.get(), rpc, &ctx, request, reply));
}

// The same for a request whose reply carries nothing the caller reads.
template <typename Req, typename Rep>
Error Call(Method<Req, Rep> method, const Req& request, const Deadline& deadline = Deadline::FromNow()) {
  Rep reply;
  return Call(method, request, &reply, deadline);
}

}  // namespace zemractl::zmapi
