// The connection to the storage service's management API: the stored port,
// the process check, the dial and the cached client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemraapi.grpc.pb.h"
#include "zemraapi.pb.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::zmapi {

using Client = ::zmapi::ZemraAPI::Stub;

inline constexpr auto kConnectTimeout = std::chrono::seconds(3);
inline constexpr auto kPingTimeout = std::chrono::seconds(1);
inline constexpr auto kCallTimeout = std::chrono::seconds(300);

// Accepts 1 to 65535 and stores ":<port>"; refuses anything else and keeps
// the stored value.
Error SetPort(int32_t port);
const std::string& Port();
// "ZEMRA service is not running on port N": the check's refusal names the
// port it tried (the text alone before a port is set).
std::string NotRunningText();

// The cached client, dialled on first use; none when the service process is
// absent or does not accept the connection within 3 s.
Client* GetAPIClient();
// The channel of that client (dialled as GetAPIClient does), for a request
// whose reply the caller reads from its bytes.
std::shared_ptr<grpc::Channel> GetAPIChannel();
// Closes the connection that GetAPIClient opened, when there is one.
void CloseConnection();
// Tests: use this channel (an in-process server's) as the connection.
void SetChannelForTesting(std::shared_ptr<grpc::Channel> channel);

// A context whose deadline is `timeout` from now. Commands send their
// requests through Call (call.h), which sets the 300 s deadline itself.
std::unique_ptr<grpc::ClientContext> NewContext(std::chrono::milliseconds timeout = kCallTimeout);

// A failed call as the client reports it: the service's code and message.
Error FromStatus(const grpc::Status& s);

std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const std::vector<::zmapi::FailedIDStatus>& failed);
std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes();

// The process-list check. `ProcessRunning` answers true when the list cannot
// be read. The name looked for is the service's program name unless a test
// changes it.
bool ProcessRunning(const std::string& name);
void SetServiceProcessNameForTesting(const std::string& name);
const std::string& ServiceProcessName();

}  // namespace zemractl::zmapi
