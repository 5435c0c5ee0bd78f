/*
 * Keeps the process-wide connection state: the port text, the channel and the stub built on it,
 * all dialled lazily and shared by every request. GetAPIClient first looks for the service's
 * program in the process list, then dials localhost on the stored port with a 3 s limit, and
 * caches the result only when the dial succeeds. GetAPIChannel reaches the same channel through
 * it, while CloseConnection and SetChannelForTesting replace the cache. The remaining functions
 * turn statuses into Error values, filter failed IDs and read ID listings.
 */
#include "zemractl/internal/zmapi/zmapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string_view>

#include "zemractl/internal/zmapi/call.h"
#include "zemractl/pkg/common/paths.h"

namespace zemractl::zmapi {
namespace {

// Empty until SetPort succeeds; after that it holds ":<port>", ready to append to the host name.
std::string g_port;
std::shared_ptr<grpc::Channel> g_conn;
std::unique_ptr<Client> g_client;

// A function-local static, so the default name is in place on first use whatever order other
// files' globals start in.
std::string& ProcessName() {
  static std::string name = common::kServiceProgramName;
  return name;
}

}  // namespace

Error SetPort(int32_t port) {
  // Example: 8080 stores ":8080", while 0 or 70000 answer a plain error and the previous port
  // stays.
  if (port < 1 || port > 65535) return Error::Plain("invalid port " + std::to_string(port));
  g_port = ":" + std::to_string(port);
  return Error();
}

const std::string& Port() { return g_port; }

std::string NotRunningText() {
  if (g_port.empty()) return "ZEMRA service is not running";
  // substr(1) drops the colon, so ":8080" gives "... on port 8080".
  return "ZEMRA service is not running on port " + g_port.substr(1);
}

void SetServiceProcessNameForTesting(const std::string& name) { ProcessName() = name; }
const std::string& ServiceProcessName() { return ProcessName(); }

bool ProcessRunning(const std::string& name) {
  DIR* d = opendir("/proc");
  if (!d) return true;  // no process list: go on as if the service ran
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    // Skips entries that do not start with a digit, such as "self", because only numeric folders
    // belong to processes.
    if (*n < '0' || *n > '9') continue;
    // One read of the short name file; the kernel ends it with a newline.
    char path[64];
    // %.32s caps the copied name so the path always fits the 64-byte buffer.
    std::snprintf(path, sizeof path, "/proc/%.32s/comm", n);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[64];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // A process that has exited, or a file that cannot be read, is passed over and not taken as
    // the service.
    if (got <= 0) continue;
    std::string_view pname(buf, static_cast<size_t>(got));
    if (pname.back() == '\n') pname.remove_suffix(1);
    if (pname == name) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

Client* GetAPIClient() {
  // Only a successful dial is cached; after a failure, every call checks the process list and
  // dials again.
  if (g_client) return g_client.get();
  if (!ProcessRunning(ProcessName())) return nullptr;
  auto deadline = std::chrono::system_clock::now() + kConnectTimeout;
  // Replies have no size bound of their own (a list of every stored event
  // can pass the library's 4 MiB default): take any the service sends.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("localhost" + g_port, grpc::InsecureChannelCredentials(), args);
  // WaitForConnected blocks until the channel is ready or the 3 s deadline passes; on timeout
  // neither the channel nor a stub is kept.
  if (!channel->WaitForConnected(deadline)) return nullptr;
  g_conn = channel;
  // The stub shares g_conn, which GetAPIChannel hands out for calls whose reply is read as bytes.
  g_client = ::zmapi::ZemraAPI::NewStub(g_conn);
  return g_client.get();
}

std::shared_ptr<grpc::Channel> GetAPIChannel() {
  // Goes through GetAPIClient so the process check and the dial happen exactly as for a stub call.
  if (!GetAPIClient()) return nullptr;
  return g_conn;
}

void CloseConnection() {
  // Once both are reset, the next request dials again.
  g_client.reset();
  g_conn.reset();
}

void SetChannelForTesting(std::shared_ptr<grpc::Channel> channel) {
  g_conn = std::move(channel);
  // A null channel clears the stub as well, so the next request dials the real service.
  g_client = g_conn ? ::zmapi::ZemraAPI::NewStub(g_conn) : nullptr;
}

std::unique_ptr<grpc::ClientContext> NewContext(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

Error FromStatus(const grpc::Status& s) {
  if (s.ok()) return Error();
  // The numeric code is passed through as is; UNAVAILABLE, for example, arrives as 14.
  return Error::Status(static_cast<uint32_t>(s.error_code()), s.error_message());
}

std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const std::vector<::zmapi::FailedIDStatus>& failed) {
  std::vector<uint32_t> out;
  // Keeps the order and any repeats of ids, and each id scans the whole failure list. Example: ids
  // {1,2,3} with a failure for 2 give {1,3}.
  for (uint32_t id : ids) {
    bool bad = false;
    for (const auto& f : failed) bad = bad || f.id() == id;
    if (!bad) out.push_back(id);
  }
  return out;
}

// The listings report no error: a failed request gives an empty list.
std::vector<std::string> GetExistPDIDs() {
  std::vector<std::string> out;
  ::zmapi::PhysicalDriveListIDReply reply;
  // The IDs become decimal strings in the order the reply lists them.
  if (!Call(&Client::PhysicalDriveListID, ::zmapi::PhysicalDriveListIDRequest(), &reply)) {
    for (uint32_t id : reply.pd_ids()) out.push_back(std::to_string(id));
  }
  return out;
}

std::vector<std::string> GetExistDGIDs() {
  std::vector<std::string> out;
  ::zmapi::DriveGroupListIDReply reply;
  if (!Call(&Client::DriveGroupListID, ::zmapi::DriveGroupListIDRequest(), &reply)) {
    for (auto id : reply.dg_ids()) out.push_back(std::to_string(id));
  }
  return out;
}

std::vector<std::string> GetExistVDIDs(uint32_t dg_id) {
  std::vector<std::string> out;
  ::zmapi::VirtualDriveListIDRequest req;
  // Asks only for the VD IDs of group dg_id.
  req.set_dg_id(dg_id);
  ::zmapi::VirtualDriveListIDReply reply;
  if (!Call(&Client::VirtualDriveListID, req, &reply)) {
    for (auto id : reply.vd_ids()) out.push_back(std::to_string(id));
  }
  return out;
}

std::vector<std::string> GetAvailableNVMes() {
  std::vector<std::string> out;
  ::zmapi::NVMeDriveListPathReply reply;
  if (!Call(&Client::NVMeDriveListPath, ::zmapi::NVMeDriveListPathRequest(), &reply)) {
    for (const auto& p : reply.nvme_paths()) out.push_back(p);
  }
  return out;
}

}  // namespace zemractl::zmapi
