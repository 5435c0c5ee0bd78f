// The one way a command sends a request: the cached client, a 300 s deadline
// counted from just before the call (or one deadline shared by several
// calls), and the reply's status turned into the client's error value.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>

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

// The same for a request whose reply carries nothing the caller reads.
template <typename Req, typename Rep>
Error Call(Method<Req, Rep> method, const Req& request, const Deadline& deadline = Deadline::FromNow()) {
  Rep reply;
  return Call(method, request, &reply, deadline);
}

}  // namespace zemractl::zmapi
