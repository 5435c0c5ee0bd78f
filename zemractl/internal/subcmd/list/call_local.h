// The one way the list, describe and delete commands send a request: the
// cached client, the 300 s deadline, a failed call as the service's status.
#pragma once

#include <grpcpp/grpcpp.h>

#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::listcall {

template <typename Req, typename Rep>
Error Call(grpc::Status (zmapi::Client::*method)(grpc::ClientContext*, const Req&, Rep*),
           const Req& req, Rep* rep) {
  zmapi::Client* client = zmapi::GetAPIClient();
  if (client == nullptr) return zmoutput::GeneralError("ZEMRA service is not running");
  auto ctx = zmapi::NewContext();
  return zmapi::FromStatus((client->*method)(ctx.get(), req, rep));
}

}  // namespace zemractl::listcall
