// Win32-shaped service control manager, console control and event log of the
// simulated host.
//
// The service registry lives in the host's state/services.json:
//   {"services": {"<name>": {"display_name", "service_type", "start_type",
//     "error_control", "binary_path", "account", "preshutdown_timeout_ms",
//     "status": {SERVICE_STATUS fields}, "pid", "controls": [pending codes]}}}
// and the event log appended to state/eventlog.jsonl.
//
// The host never starts programs, so "started by the service control
// manager" is a property of the process's environment: a process whose
// ZEMRA_SCM_SERVICE names an installed service connects in
// StartServiceCtrlDispatcher; any other process gets error 1063, as a program
// started from a console does. Controls reach the running service through
// ControlService from any process (tests): they are queued in the registry and
// delivered to the handler on the dispatcher's thread.
//
// Journal ops: "CreateService", "DeleteService", "ChangeServiceConfig2",
// "StartServiceCtrlDispatcher", "RegisterServiceCtrlHandlerEx",
// "SetServiceStatus" (service, state, controls_accepted, exit_code,
// service_exit_code, check_point, wait_hint), "ControlService" (queued),
// "ServiceControl" (delivered: service, control, result), "ReportEvent"
// (source, type, category, event_id, strings), "SetConsoleCtrlHandler",
// "ConsoleCtrl" (the control type delivered). The same names are fault ops;
// their target is the service or source name.
#pragma once

#include "hostsim/win.h"

namespace hostsim::win {

using SC_HANDLE = void*;
using SERVICE_STATUS_HANDLE = void*;

inline constexpr const char* kScmServiceEnv = "ZEMRA_SCM_SERVICE";

// Access rights.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_STOP = 0x0020;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

// Accepted controls.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

inline constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;

// Errors.
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_DEV_NOT_EXIST = 55;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout = 0;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data,
                                        LPVOID context);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Service control manager.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag_id,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access);
// Removes the service from the registry (the host does not wait for the
// service to stop or for its handles to close).
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
// Only SERVICE_CONFIG_PRESHUTDOWN_INFO is served.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD info_level, LPVOID info);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Queues a control for the running service; fails with
// ERROR_SERVICE_NOT_ACTIVE when it is not running.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Service process side.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// Host side (not Win32): runs the control handler of this process's service
// on its dispatcher thread with (control, event type, data) and waits for its
// answer; false when `handle` is not the running service's status handle or
// it does not accept the control (power events need SERVICE_ACCEPT_POWEREVENT).
bool run_service_control(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD type, void* data,
                         DWORD* result);
// The status handle of the service this process runs, or null.
SERVICE_STATUS_HANDLE running_service_status_handle();

// Event log.
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, LPVOID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);
BOOL DeregisterEventSource(HANDLE source);

// Console control. SIGINT and SIGTERM both arrive as CTRL_C_EVENT; handlers
// run on a thread of the host's own (never inside a signal handler), the last
// added first, until one returns TRUE.
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// This program's full path; 0 with the last error set on failure, `size` when
// the path was cut to fit (ERROR_INSUFFICIENT_BUFFER).
DWORD GetModuleFileNameA(HANDLE module, LPSTR buffer, DWORD size);
DWORD GetCurrentProcessId();

}  // namespace hostsim::win
