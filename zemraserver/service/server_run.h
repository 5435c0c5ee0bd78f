// The server run: from the kernel interfaces to the gRPC server and back.
#pragma once

namespace zemra {

// Runs the service until a stop path shuts the server down. 0 after an
// orderly stop; -19 without the kernel driver's interfaces; -9 without a
// configuration store; -98 when the server cannot listen on its address.
int RunServer();

}  // namespace zemra
