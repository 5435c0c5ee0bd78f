/*
 * Hosts the server as a Windows service or console program: it parses the entry command, registers
 * with the service control manager, reports status and turns stop, preshutdown, Ctrl-C, device and
 * power controls into actions. The running service, gRPC server and API v2 service are published
 * through the set_current_* calls into globals under g_current_mu, so stop paths on
 * control-handler threads can reach them. Status lives in g_status under g_status_mu, with g_state
 * kept apart so it is recorded even in console mode. ServiceMain registers the control handler and
 * reports START_PENDING before RunServer, so later state changes have a handle to report through.
 */
#include "zemraserver/service/service_host.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "zemraserver/api_v2/api_v2_service.h"

#include "zemraserver/common/log.h"
#include "zemraserver/service/device_events.h"
#include "zemraserver/service/server_run.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

using win::DWORD;

namespace {

// Holds the last state set, in console mode too; the INTERROGATE control reports it again.
std::atomic<int> g_state{static_cast<int>(win::SERVICE_STOPPED)};
std::atomic<bool> g_console{false};
std::atomic<int> g_port{kDefaultPort};

// The stop paths hold this while they use the current service or server.
std::mutex g_current_mu;
ZemraService* g_service = nullptr;
grpc::Server* g_server = nullptr;
ZemraAPIV2Service* g_v2 = nullptr;

// The status record handed to the service control manager.
std::mutex g_status_mu;
win::SERVICE_STATUS g_status;
win::SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Only goes up; report_locked puts 0 into the record when stopped or running, but the counter
// keeps counting.
DWORD g_check_point = 1;

// Stop, power events and preshutdown are accepted while starting, stopping and running; none are
// accepted once stopped.
constexpr DWORD kAcceptedControls =
    win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_POWEREVENT | win::SERVICE_ACCEPT_PRESHUTDOWN;

// Folds only ASCII A–Z, with no dependence on the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive whole-word match: "Install" matches "install", while "installs" fails on
// length.
bool word_is(const std::string& a, const char* b) {
  std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(bv[i])) return false;
  return true;
}

// A port number: decimal digits only, 1..65535.
bool parse_port(const std::string& s, int& port) {
  // Five digits at most keeps v within 99999 before the range check: "65536" and "0" are rejected,
  // and "08080" gives 8080.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// Sets cmd.port or cmd.port_error; a missing value leaves both as they were.
void take_port(const std::vector<std::string>& args, size_t at, EntryCommand& cmd) {
  // args[at] is "-p"; without a value the default port stays.
  if (at + 1 >= args.size()) return;
  int port = 0;
  if (parse_port(args[at + 1], port)) {
    cmd.port = port;
  } else {
    // cmd.port is left as it was, and the caller gets the text to show.
    cmd.port_error = "Invalid port number '" + args[at + 1] + "'";
  }
}

// Fills accepted controls and check point by state, then reports. Called with
// g_status_mu held.
void report_locked(DWORD state, DWORD exit_code, DWORD wait_hint) {
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwCurrentState = state;
  // A running service needs no wait hint, so it is reported as 0.
  g_status.dwWaitHint = state == win::SERVICE_RUNNING ? 0 : wait_hint;
  switch (state) {
    case win::SERVICE_STOPPED:
      g_status.dwControlsAccepted = 0;
      g_status.dwCheckPoint = 0;
      break;
    case win::SERVICE_START_PENDING:
    case win::SERVICE_STOP_PENDING:
      g_status.dwControlsAccepted = kAcceptedControls;
      // Each pending report raises the check point, which shows the manager that starting or
      // stopping is still moving.
      g_status.dwCheckPoint = g_check_point++;
      break;
    case win::SERVICE_RUNNING:
      g_status.dwControlsAccepted = kAcceptedControls;
      g_status.dwCheckPoint = 0;
      break;
    default:
      g_status.dwControlsAccepted = 0;
      g_status.dwCheckPoint = g_check_point++;
      break;
  }
  if (!win::SetServiceStatus(g_status_handle, &g_status))
    log()->error("SetServiceStatus failed: {}", win::GetLastError());
}

// Ends the server without waiting on open calls: the change streams are told
// to end, health watchers hear NOT_SERVING, and what is still open when the
// deadline passes is cancelled. Called with g_current_mu held.
void shutdown_server_locked() {
  // Change streams are ended even when no server is registered.
  if (g_v2) g_v2->end_streams();
  if (!g_server) return;
  if (grpc::HealthCheckServiceInterface* health = g_server->GetHealthCheckService())
    health->Shutdown();
  // Returns once open calls finish or the deadline passes, at which point they are cancelled.
  g_server->Shutdown(std::chrono::system_clock::now() +
                     std::chrono::milliseconds(kShutdownDeadlineMs));
}

// The stop sequence shared by stop and preshutdown.
void stop_service() {
  std::lock_guard<std::mutex> g(g_current_mu);
  // A refused prepare leaves the state untouched; with no service registered the stop goes ahead.
  if (g_service && !g_service->prepare_shutdown()) return;  // refused: keep running
  // STOP_PENDING is reported before notifications are dropped and the server ends.
  SetServiceState(win::SERVICE_STOP_PENDING, 0, 120000);
  UnregisterDeviceNotifications();
  shutdown_server_locked();
}

}  // namespace

// Only the first word chooses the action, and "-p" is read as a second word only after "debug". An
// unknown word gives the default command; {"debug","-p","9000"} gives kDebug with port 9000.
EntryCommand parse_entry_command(const std::vector<std::string>& args) {
  EntryCommand cmd;
  if (args.empty()) return cmd;
  const std::string& w = args[0];
  if (word_is(w, "install")) {
    cmd.action = EntryAction::kInstall;
  } else if (word_is(w, "uninstall")) {
    cmd.action = EntryAction::kUninstall;
  } else if (word_is(w, "-v")) {
    cmd.action = EntryAction::kVersion;
  } else if (word_is(w, "debug")) {
    cmd.action = EntryAction::kDebug;
    if (args.size() >= 2 && word_is(args[1], "-p")) take_port(args, 1, cmd);
  } else if (word_is(w, "-p")) {
    take_port(args, 0, cmd);
  }
  return cmd;
}

int service_state() { return g_state.load(); }
bool console_mode() { return g_console.load(); }
void set_console_mode(bool on) { g_console = on; }
int service_port() { return g_port.load(); }
void set_service_port(int port) { g_port = port; }

void set_current_service(ZemraService* service) {
  std::lock_guard<std::mutex> g(g_current_mu);
  g_service = service;
}

void set_current_server(grpc::Server* server) {
  std::lock_guard<std::mutex> g(g_current_mu);
  g_server = server;
}

void set_current_api_v2(ZemraAPIV2Service* v2) {
  std::lock_guard<std::mutex> g(g_current_mu);
  g_v2 = v2;
}

void with_current_service(const std::function<void(ZemraService&)>& fn) {
  std::lock_guard<std::mutex> g(g_current_mu);
  if (g_service) fn(*g_service);
}

win::SERVICE_STATUS_HANDLE service_status_handle() {
  std::lock_guard<std::mutex> g(g_status_mu);
  return g_status_handle;
}

void SetServiceState(DWORD state, DWORD exit_code, DWORD wait_hint) {
  // Stored before the lock and before the console check, so service_state sees it in every mode.
  g_state = static_cast<int>(state);
  std::lock_guard<std::mutex> g(g_status_mu);
  // Console mode or a missing handle means there is no manager to report to.
  if (g_console.load() || !g_status_handle) return;
  report_locked(state, exit_code, wait_hint);
}

DWORD ServiceCtrlHandler(DWORD control, DWORD event_type, void* event_data, void* context) {
  (void)context;
  log()->debug("Service control: {}", control);
  switch (control) {
    case win::SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard<std::mutex> g(g_status_mu);
      if (!g_console.load() && g_status_handle)
        report_locked(static_cast<DWORD>(g_state.load()), 0, 60000);
      break;
    }
    case win::SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case win::SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type, event_data);
      break;
    case win::SERVICE_CONTROL_PRESHUTDOWN:
      log()->info("Preshutdown received: stopping");
      SetServiceState(win::SERVICE_STOP_PENDING, 0, 60000);
      // Twenty one-second sleeps, each followed by a fresh STOP_PENDING that raises the check
      // point, run before the stop sequence; about 20 s in all, inside the 120000 ms preshutdown
      // timeout set in ServiceMain.
      for (int i = 0; i < 20; ++i) {
        win::Sleep(1000);
        SetServiceState(win::SERVICE_STOP_PENDING, 0, 60000);
      }
      stop_service();
      break;
    case win::SERVICE_CONTROL_STOP:
      log()->info("Stop received: stopping");
      stop_service();
      break;
    default:
      break;
  }
  return 0;  // NO_ERROR
}

win::BOOL ConsoleCtrlHandler(DWORD ctrl_type) {
  // Only Ctrl-C starts a stop; every other console event is answered TRUE and nothing more.
  if (ctrl_type != win::CTRL_C_EVENT) return win::TRUE;
  log()->info("Ctrl-C received: stopping");
  std::lock_guard<std::mutex> g(g_current_mu);
  // This stops the server without reporting STOP_PENDING and without unregistering device
  // notifications.
  if (!g_service || g_service->prepare_shutdown()) {
    shutdown_server_locked();
  } else {
    log()->warn("prepare shutdown failed");
  }
  return win::TRUE;
}

void ReportServiceError(const char* function) {
  const DWORD error = win::GetLastError();
  win::HANDLE source = win::RegisterEventSourceA(nullptr, kServiceName);
  if (!source) return;
  // snprintf cuts a longer message off at 79 characters.
  char text[80];
  std::snprintf(text, sizeof text, "%s failed with %d", function, static_cast<int>(error));
  const char* strings[2] = {kServiceName, text};
  // The event carries two strings: the service name and the failure text.
  win::ReportEventA(source, win::EVENTLOG_ERROR_TYPE, 0, 0xC0020001u, nullptr, 2, 0, strings,
                    nullptr);
  win::DeregisterEventSource(source);
}

void ServiceMain(DWORD argc, char** argv) {
  (void)argc;
  (void)argv;
  // Sets a 120000 ms preshutdown timeout; a failure here is only logged and the start goes on.
  win::SC_HANDLE scm = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  win::SC_HANDLE svc = scm ? win::OpenServiceA(scm, kServiceName, win::SERVICE_ALL_ACCESS) : nullptr;
  win::SERVICE_PRESHUTDOWN_INFO info;
  info.dwPreshutdownTimeout = 120000;
  if (!svc || !win::ChangeServiceConfig2A(svc, win::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    log()->error("ChangeServiceConfig2 failed, LastError={}", win::GetLastError());
  if (svc) win::CloseServiceHandle(svc);
  if (scm) win::CloseServiceHandle(scm);

  win::SERVICE_STATUS_HANDLE h =
      win::RegisterServiceCtrlHandlerExA(kServiceName, ServiceCtrlHandler, nullptr);
  if (!h) {
    log()->error("RegisterServiceCtrlHandlerEx failed: {}", win::GetLastError());
    ReportServiceError("RegisterServiceCtrlHandlerEx");
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_status_mu);
    g_status_handle = h;
    g_status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwServiceSpecificExitCode = 0;
  }
  // Set before the report so service_state already reads START_PENDING in console mode.
  g_state = static_cast<int>(win::SERVICE_START_PENDING);
  {
    std::lock_guard<std::mutex> g(g_status_mu);
    if (!g_console.load()) {
      g_status.dwCurrentState = win::SERVICE_START_PENDING;
      g_status.dwControlsAccepted = kAcceptedControls;
      g_status.dwWin32ExitCode = 0;
      // The START_PENDING report is written directly with a 120000 ms wait hint, raising the check
      // point as report_locked does.
      g_status.dwWaitHint = 120000;
      g_status.dwCheckPoint = g_check_point++;
      if (!win::SetServiceStatus(g_status_handle, &g_status))
        log()->error("SetServiceStatus failed: {}", win::GetLastError());
    }
  }
  // Reached only with the handle and START_PENDING in place, so later state reports reach the
  // manager.
  RunServer();
}

void InstallService() {
  char path[261];
  win::DWORD n = win::GetModuleFileNameA(nullptr, path, sizeof path);
  // A result equal to the buffer size means the path was cut off, so nothing is installed.
  if (n == 0 || n >= sizeof path) {
    log()->error("Cannot install service: {}", win::GetLastError());
    return;
  }
  win::SC_HANDLE scm = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    log()->error("OpenSCManager failed: {}", win::GetLastError());
    return;
  }
  // Quoting keeps a path with spaces from being split into program and arguments.
  const std::string command = "\"" + std::string(path) + "\"";
  // Demand start: the service runs only when started, not at boot.
  win::SC_HANDLE svc = win::CreateServiceA(
      scm, kServiceName, kServiceName, win::SERVICE_ALL_ACCESS, win::SERVICE_WIN32_OWN_PROCESS,
      win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
      nullptr, nullptr, nullptr);
  if (!svc) {
    log()->error("CreateService failed: {}", win::GetLastError());
    win::CloseServiceHandle(scm);
    return;
  }
  log()->info("Service installed successfully");
  win::CloseServiceHandle(svc);
  win::CloseServiceHandle(scm);
}

void UninstallService() {
  win::SC_HANDLE scm = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    // Uninstall writes its results to standard output rather than the log.
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(win::GetLastError()));
    std::fflush(stdout);
    return;
  }
  win::SC_HANDLE svc = win::OpenServiceA(scm, kServiceName, win::DELETE);
  if (!svc) {
    std::printf("OpenService failed (%d)\n", static_cast<int>(win::GetLastError()));
  } else {
    if (!win::DeleteService(svc))
      std::printf("DeleteService failed (%d)\n", static_cast<int>(win::GetLastError()));
    else
      std::printf("Service deleted successfully\n");
    win::CloseServiceHandle(svc);
  }
  std::fflush(stdout);
  win::CloseServiceHandle(scm);
}

void RunServiceDispatcher() {
  // The table entry takes a non-const char pointer; static keeps the name alive while the
  // dispatcher runs.
  static char name[] = "ZemraServer";
  win::SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // StartServiceCtrlDispatcherA connects to the service control manager and does not return until
  // the service stops; started outside the manager, it fails at once, and the failure is logged
  // and written to the event log.
  if (!win::StartServiceCtrlDispatcherA(table)) {
    log()->error("StartServiceCtrlDispatcher failed: {}", win::GetLastError());
    ReportServiceError("StartServiceCtrlDispatcher");
  }
}

}  // namespace zemra
