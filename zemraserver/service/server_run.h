// The server run: from the kernel interfaces to the gRPC server and back.
#pragma once

namespace grpc {
class Server;
}

namespace zemra {

class ZemraService;

// Runs the service until a stop path shuts the server down. 0 after an
// orderly stop; -19 without the kernel driver's interfaces; -9 without a
// configuration store; -98 when the server cannot listen on its address.
int RunServer();

// The CPU count the service works with: the driver's answer taken as an
// unsigned number, at most 128 (so a failed query, being negative, gives 128).
unsigned cpunr_from_driver(int cpus);

// Makes the server's health status of zmapi.ZemraAPI follow the service's
// readiness: NOT_SERVING until it is ready, SERVING while it is. The server
// must outlive the link, which set_ready_observer(nullptr) cuts.
void follow_readiness(ZemraService& service, grpc::Server& server);

}  // namespace zemra
