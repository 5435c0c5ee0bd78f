// The Windows service host: the command line of zemra_server, the service
// control manager's entry points, the console control handler and the state
// shared with the server run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zemraserver/platform/win32.h"

namespace grpc {
class Server;
}

namespace zemra {

class ZemraService;
class ZemraAPIV2Service;

inline constexpr const char* kServiceName = "ZemraServer";
inline constexpr int kDefaultPort = 50056;
// The health-check name of the first management API.
inline constexpr const char* kZemraApiServiceName = "zmapi.ZemraAPI";
// How long a stop lets open calls finish before the server cancels them.
inline constexpr int kShutdownDeadlineMs = 3000;

// What the first command-line words ask for.
enum class EntryAction { kDispatcher, kInstall, kUninstall, kVersion, kDebug };

struct EntryCommand {
  EntryAction action = EntryAction::kDispatcher;
  int port = kDefaultPort;
  // Set when "-p" came with a value that is not a port (1..65535): the
  // refusal to show; the program then ends without serving.
  std::string port_error;
};

// Reads the arguments after the program name. Words compare without regard
// to letter case. "-p N" (also after "debug") takes N when it is a decimal
// number from 1 to 65535.
EntryCommand parse_entry_command(const std::vector<std::string>& args);

// The program entry: returns the process exit code.
int server_main(int argc, char** argv);
// Why the simulated host named by ZEMRA_HOST cannot serve this process (not
// set, not a folder, no machine.json, unreadable); empty when it can.
std::string host_problem();

// ---------------------------------------------------------------------------
// State shared by the host and the server run.
int service_state();
bool console_mode();
void set_console_mode(bool on);
int service_port();
void set_service_port(int port);

// Stores the state and, in service mode once the control handler is
// registered, reports it to the service control manager.
void SetServiceState(win::DWORD state, win::DWORD exit_code,
                     win::DWORD wait_hint);

// The current service and server, read by the stop paths. Setting or clearing
// them takes the same lock the stop paths hold while they use them, so a stop
// path finds either a live object or null.
void set_current_service(ZemraService* service);
void set_current_server(grpc::Server* server);
void set_current_api_v2(ZemraAPIV2Service* v2);
// Runs `fn` with the current service while holding that lock, so the service
// outlives the call; nothing happens when there is none.
void with_current_service(const std::function<void(ZemraService&)>& fn);
// The status handle the control handler was registered with (null before
// ServiceMain has registered it, and in console mode).
win::SERVICE_STATUS_HANDLE service_status_handle();

// Service control manager entry points.
void ServiceMain(win::DWORD argc, char** argv);
win::DWORD ServiceCtrlHandler(win::DWORD control, win::DWORD event_type,
                                       void* event_data, void* context);
win::BOOL ConsoleCtrlHandler(win::DWORD ctrl_type);
void ReportServiceError(const char* function);
void InstallService();
void UninstallService();
// Hands the process to the service control manager until the service stops.
void RunServiceDispatcher();

}  // namespace zemra
