// The simulated host's service control manager, console control and event log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win_service.h"

namespace hostsim::win {

namespace {

// The services state is an object {"services": {name: record}}. The event log is an appended log.
constexpr const char* kServicesState = "services";
constexpr const char* kEventLogState = "eventlog";

// Keeps its host, so services created or opened through this manager use that host rather than
// Host::current().
struct ScmObject : Object {
  std::shared_ptr<Host> host;
  DWORD access = 0;
};

struct ServiceObject : Object {
  std::shared_ptr<Host> host;
  std::string name;
  // Access given when the handle was made; DeleteService requires DELETE in it.
  DWORD access = 0;
};

struct EventSourceObject : Object {
  std::shared_ptr<Host> host;
  std::string source;
};

// Layout of a record's "status" field, written by SetServiceStatus and the dispatcher and read
// back by status_from.
json status_json(const SERVICE_STATUS& s) {
  return {{"service_type", s.dwServiceType},
          {"state", s.dwCurrentState},
          {"controls_accepted", s.dwControlsAccepted},
          {"exit_code", s.dwWin32ExitCode},
          {"service_exit_code", s.dwServiceSpecificExitCode},
          {"check_point", s.dwCheckPoint},
          {"wait_hint", s.dwWaitHint}};
}

SERVICE_STATUS status_from(const json& j) {
  SERVICE_STATUS s;
  // A missing or non-object status reads as a stopped own-process service. Missing fields default
  // to stopped, own-process or zero.
  if (!j.is_object()) {
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    return s;
  }
  s.dwServiceType = j.value("service_type", SERVICE_WIN32_OWN_PROCESS);
  s.dwCurrentState = j.value("state", SERVICE_STOPPED);
  s.dwControlsAccepted = j.value("controls_accepted", 0u);
  s.dwWin32ExitCode = j.value("exit_code", 0u);
  s.dwServiceSpecificExitCode = j.value("service_exit_code", 0u);
  s.dwCheckPoint = j.value("check_point", 0u);
  s.dwWaitHint = j.value("wait_hint", 0u);
  return s;
}

// Answers FALSE with `error` when an injected fault matches.
bool faulted(Host& host, const char* op, const std::string& target) {
  if (auto f = host.faults().check(op, target)) {
    // A fault with error 0 sets ERROR_GEN_FAILURE as the last error, while the journal records the
    // raw 0.
    SetLastError(f->error ? f->error : ERROR_GEN_FAILURE);
    host.journal().record(op, {{"target", target}, {"error", f->error}, {"injected", true}});
    return true;
  }
  return false;
}

std::string str(LPCSTR s) { return s ? std::string(s) : std::string(); }

// Names must be 1 to 256 characters with no forward or back slash; "svc/x" is rejected as
// ERROR_INVALID_NAME.
bool valid_name(const std::string& n) {
  return !n.empty() && n.size() <= 256 && n.find('/') == std::string::npos &&
         n.find('\\') == std::string::npos;
}

// ---------------------------------------------------------------------------
// Service process side: one dispatcher per process.
struct Dispatcher {
  // Guards every field below. cv announces that a Local entry is done.
  std::mutex mu;
  std::shared_ptr<Host> host;
  std::string name;                       // the service this process runs
  // Set by RegisterServiceCtrlHandlerExA. Controls that arrive while it is null are answered
  // ERROR_SERVICE_NOT_ACTIVE.
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  bool registered = false;
  DWORD accepted = 0;  // controls accepted by the last SetServiceStatus
  // run_service_control refuses while this is false, so nothing is queued that no loop would
  // serve.
  bool running = false;  // the dispatcher loop runs
  // Controls raised inside this process (device and power events), run on
  // the dispatcher thread in order; the raiser waits for each.
  struct Local {
    DWORD control, type;
    // Each entry lives on the raiser's stack. The dispatcher sets result and done under mu.
    void* data;
    DWORD result = 0;
    bool done = false;
  };
  std::deque<Local*> local;
  std::condition_variable cv;
};

// A single static dispatcher per process.
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// Wakes the dispatchers of the host: a control was queued for one of them
// (from any process), raised inside a service process, or a service's main
// function ended.
void kick_dispatchers(Host& host) {
  // The counter lives in the host's shared area. Only a change in its value matters, as it ends
  // waits on the counter in any process of the host.
  std::atomic<uint64_t>* controls = host.shared().counter("service_controls");
  controls->fetch_add(1, std::memory_order_acq_rel);
  wake_counter(controls);
}

// Takes the queued controls of `name` off the registry.
std::vector<DWORD> take_controls(Host& host, const std::string& name) {
  std::vector<DWORD> out;
  // Reads and empties the queue in one state update, so each control pushed by ControlService is
  // taken exactly once. A missing service yields no controls.
  host.update_state(kServicesState, [&](json& st) {
    auto& svcs = st["services"];
    if (!svcs.is_object() || !svcs.contains(name)) return;
    auto& rec = svcs[name];
    if (rec.contains("controls") && rec["controls"].is_array()) {
      for (auto& c : rec["controls"]) out.push_back(c.get<DWORD>());
      rec["controls"] = json::array();
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Console control: a self-pipe written by the signal handler and read by a
// thread of its own, which runs the handlers.
struct Console {
  std::mutex mu;
  std::vector<PHANDLER_ROUTINE> handlers;
  // The read end is served by console_thread; the write end is mirrored in g_console_wr for the
  // signal handler.
  int pipe_rd = -1;
  int pipe_wr = -1;
  bool started = false;
};

Console& console() {
  static Console c;
  return c;
}

// Atomic so the signal handler reads it without taking the mutex. It stays -1 until the first
// handler is added.
std::atomic<int> g_console_wr{-1};

extern "C" void console_signal(int signo) {
  // Does only a one-byte write of the signal number and restores errno, keeping the handler to
  // async-signal-safe work. A failed write drops that signal.
  int fd = g_console_wr.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    int saved = errno;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
    errno = saved;
  }
}

void console_thread(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    // EINTR retries; end of file or any other error ends the thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<PHANDLER_ROUTINE> hs;
    {
      std::lock_guard<std::mutex> g(console().mu);
      // Handlers are copied under the lock and run unlocked, so a handler can call
      // SetConsoleCtrlHandler without deadlock.
      hs = console().handlers;
    }
    if (auto host = Host::current())
      host->journal().record("ConsoleCtrl", {{"ctrl_type", CTRL_C_EVENT}, {"signal", b}});
    bool handled = false;
    // Handlers run newest first until one returns TRUE. Both SIGINT and SIGTERM are passed as
    // CTRL_C_EVENT.
    for (auto it = hs.rbegin(); it != hs.rend() && !handled; ++it) handled = (*it)(CTRL_C_EVENT);
    // The exit status is 128 plus the signal, e.g. SIGINT (2) gives 130 and SIGTERM (15) gives
    // 143. _Exit skips atexit and static destructors.
    if (!handled) std::_Exit(128 + b);  // what the default handler does: end the process
  }
}

// A new handle on service `name`, the call succeeding.
SC_HANDLE service_handle(const std::shared_ptr<Host>& host, const std::string& name,
                         DWORD access) {
  auto obj = std::make_shared<ServiceObject>();
  obj->host = host;
  obj->name = name;
  obj->access = access;
  // Clears the last error, so every successful open or create reports ERROR_SUCCESS.
  SetLastError(ERROR_SUCCESS);
  return add_handle(obj);
}

}  // namespace

// ---------------------------------------------------------------------------
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  (void)database;
  auto host = host_or_fail();
  if (!host) return nullptr;
  // Only the local machine is served; the database name is ignored.
  if (machine && *machine) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (faulted(*host, "OpenSCManager", "")) return nullptr;
  auto obj = std::make_shared<ScmObject>();
  obj->host = host;
  obj->access = access;
  SetLastError(ERROR_SUCCESS);
  return add_handle(obj);
}

SC_HANDLE CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag_id,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password) {
  (void)tag_id;
  (void)password;  // never stored
  auto mgr = find_handle_as<ScmObject>(scm);
  if (!mgr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::string n = str(name);
  // The name is checked first, so an invalid name reports ERROR_INVALID_NAME even when the binary
  // path is also missing.
  if (!valid_name(n) || !binary_path || !*binary_path) {
    SetLastError(!valid_name(n) ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Host& host = *mgr->host;
  if (faulted(host, "CreateService", n)) return nullptr;
  bool exists = false;
  // The existence check and the insert share one state update, so two concurrent creators of one
  // name cannot both succeed.
  host.update_state(kServicesState, [&](json& st) {
    if (!st.is_object()) st = json::object();
    auto& svcs = st["services"];
    if (!svcs.is_object()) svcs = json::object();
    if (svcs.contains(n)) {
      exists = true;
      return;
    }
    SERVICE_STATUS s;
    s.dwServiceType = service_type;
    s.dwCurrentState = SERVICE_STOPPED;
    // A new record starts stopped, with no pid and an empty control queue. A null account is
    // stored as LocalSystem but journaled as empty.
    svcs[n] = {{"display_name", display_name ? str(display_name) : n},
               {"service_type", service_type},
               {"start_type", start_type},
               {"error_control", error_control},
               {"binary_path", str(binary_path)},
               {"load_order_group", str(load_order_group)},
               {"dependencies", str(dependencies)},
               {"account", account ? str(account) : std::string("LocalSystem")},
               {"status", status_json(s)},
               {"controls", json::array()}};
  });
  if (exists) {
    host.journal().record("CreateService", {{"service", n}, {"error", ERROR_SERVICE_EXISTS}});
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  host.journal().record("CreateService", {{"service", n},
                                          {"display_name", display_name ? str(display_name) : n},
                                          {"binary_path", str(binary_path)},
                                          {"service_type", service_type},
                                          {"start_type", start_type},
                                          {"error_control", error_control},
                                          {"account", account ? str(account) : std::string()}});
  return service_handle(mgr->host, n, access);
}

SC_HANDLE OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access) {
  auto mgr = find_handle_as<ScmObject>(scm);
  if (!mgr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::string n = str(name);
  if (!valid_name(n)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (faulted(*mgr->host, "OpenService", n)) return nullptr;
  // Read-only load; the fault check comes before the existence check.
  json st = mgr->host->load_state(kServicesState);
  if (!st.is_object() || !st.contains("services") || !st["services"].contains(n)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return service_handle(mgr->host, n, access);
}

BOOL DeleteService(SC_HANDLE service) {
  auto svc = find_handle_as<ServiceObject>(service);
  if (!svc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Requires DELETE from the access given at open or create. After removal, other open handles to
  // the service stay valid handles, but their queries and controls report
  // ERROR_SERVICE_DOES_NOT_EXIST.
  if ((svc->access & DELETE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Host& host = *svc->host;
  if (faulted(host, "DeleteService", svc->name)) return FALSE;
  bool found = false;
  host.update_state(kServicesState, [&](json& st) {
    if (st.is_object() && st.contains("services") && st["services"].contains(svc->name)) {
      st["services"].erase(svc->name);
      found = true;
    }
  });
  if (!found) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  host.journal().record("DeleteService", {{"service", svc->name}});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Accepts both manager and service handles.
  if (!find_handle_as<ScmObject>(handle) && !find_handle_as<ServiceObject>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(handle);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD info_level, LPVOID info) {
  auto svc = find_handle_as<ServiceObject>(service);
  if (!svc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only the preshutdown level is supported. Its timeout is stored as "preshutdown_timeout_ms".
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Host& host = *svc->host;
  if (faulted(host, "ChangeServiceConfig2", svc->name)) return FALSE;
  const DWORD timeout = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
  bool found = false;
  host.update_state(kServicesState, [&](json& st) {
    if (st.is_object() && st.contains("services") && st["services"].contains(svc->name)) {
      st["services"][svc->name]["preshutdown_timeout_ms"] = timeout;
      found = true;
    }
  });
  if (!found) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  host.journal().record("ChangeServiceConfig2",
                        {{"service", svc->name}, {"preshutdown_timeout_ms", timeout}});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  auto svc = find_handle_as<ServiceObject>(service);
  if (!svc || !status) {
    SetLastError(!svc ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No fault check here. The answer is whatever status SetServiceStatus or the dispatcher last
  // stored.
  json st = svc->host->load_state(kServicesState);
  if (!st.is_object() || !st.contains("services") || !st["services"].contains(svc->name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  *status = status_from(st["services"][svc->name].value("status", json()));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto svc = find_handle_as<ServiceObject>(service);
  if (!svc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Host& host = *svc->host;
  DWORD error = ERROR_SUCCESS;
  SERVICE_STATUS current;
  host.update_state(kServicesState, [&](json& st) {
    if (!st.is_object() || !st.contains("services") || !st["services"].contains(svc->name)) {
      error = ERROR_SERVICE_DOES_NOT_EXIST;
      return;
    }
    auto& rec = st["services"][svc->name];
    current = status_from(rec.value("status", json()));
    // A control is queued only for a service with a recorded pid and a non-stopped state, and the
    // dispatcher of that pid drains it.
    if (current.dwCurrentState == SERVICE_STOPPED || !rec.contains("pid")) {
      error = ERROR_SERVICE_NOT_ACTIVE;
      return;
    }
    if (!rec.contains("controls") || !rec["controls"].is_array()) rec["controls"] = json::array();
    rec["controls"].push_back(control);
  });
  // Dispatchers are woken only when a control was actually queued.
  if (error == ERROR_SUCCESS) kick_dispatchers(host);
  // On success, the status returned is the one stored when the control was queued, not the result
  // of handling it.
  if (status) *status = current;
  host.journal().record("ControlService",
                        {{"service", svc->name}, {"control", control}, {"error", error}});
  SetLastError(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  auto host = host_or_fail();
  if (!host) return FALSE;
  if (!table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The environment variable names the one table entry this process runs. All table names, read up
  // to the entry with a null name, are journaled.
  const char* env = std::getenv(kScmServiceEnv);
  const std::string wanted = env ? env : "";
  const SERVICE_TABLE_ENTRYA* entry = nullptr;
  std::vector<std::string> names;
  for (auto* e = table; e->lpServiceName; ++e) {
    names.push_back(e->lpServiceName);
    if (!wanted.empty() && wanted == e->lpServiceName) entry = e;
  }
  DWORD error = ERROR_SUCCESS;
  if (faulted(*host, "StartServiceCtrlDispatcher", wanted)) return FALSE;
  // An unset variable, or a name not in the table, fails with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
  if (!entry) {
    error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  } else {
    host->update_state(kServicesState, [&](json& st) {
      if (!st.is_object() || !st.contains("services") || !st["services"].contains(wanted)) {
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return;
      }
      auto& rec = st["services"][wanted];
      SERVICE_STATUS s = status_from(rec.value("status", json()));
      // Refuses when another run has claimed the service and it is not stopped. A leftover pid
      // with a stopped state is overwritten.
      if (rec.contains("pid") && s.dwCurrentState != SERVICE_STOPPED) {
        error = ERROR_SERVICE_ALREADY_RUNNING;
        return;
      }
      rec["pid"] = static_cast<int>(::getpid());
      // Controls queued before this claim are discarded.
      rec["controls"] = json::array();
    });
  }
  host->journal().record("StartServiceCtrlDispatcher",
                         {{"services", names}, {"service", wanted}, {"error", error}});
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }

  Dispatcher& d = dispatcher();
  {
    // Resets the dispatcher, so no handler from an earlier run in this process survives.
    std::lock_guard<std::mutex> g(d.mu);
    d.host = host;
    d.name = wanted;
    d.handler = nullptr;
    d.registered = false;
    d.accepted = 0;
    d.running = true;
  }
  std::atomic<bool> main_done{false};
  // The service main runs on its own thread with argc 1 and argv[0] set to the service name. Its
  // end wakes the loop through the same counter.
  std::thread svc([&] {
    std::string n = wanted;
    LPSTR argv[] = {n.data(), nullptr};
    entry->lpServiceProc(1, argv);
    main_done = true;
    kick_dispatchers(*host);
  });
  // Deliver controls on this thread until the service's main function ends.
  std::atomic<uint64_t>* controls = host->shared().counter("service_controls");
  while (!main_done.load()) {
    // Read before looking, so that a control queued after the look ends the
    // wait below at once.
    const uint64_t seen = controls->load(std::memory_order_acquire);
    // Queued controls are handled before locally raised ones on each pass.
    for (DWORD c : take_controls(*host, wanted)) {
      LPHANDLER_FUNCTION_EX h = nullptr;
      LPVOID ctx = nullptr;
      {
        std::lock_guard<std::mutex> g(d.mu);
        h = d.handler;
        ctx = d.context;
      }
      // A control taken before a handler is registered gets ERROR_SERVICE_NOT_ACTIVE and is only
      // journaled.
      DWORD rc = h ? h(c, 0, nullptr, ctx) : ERROR_SERVICE_NOT_ACTIVE;
      host->journal().record("ServiceControl", {{"service", wanted}, {"control", c}, {"result", rc}});
    }
    std::unique_lock<std::mutex> g(d.mu);
    while (!d.local.empty()) {
      Dispatcher::Local* l = d.local.front();
      d.local.pop_front();
      LPHANDLER_FUNCTION_EX h = d.handler;
      LPVOID ctx = d.context;
      // The lock is dropped around the handler so the handler can call SetServiceStatus, which
      // takes d.mu.
      g.unlock();
      l->result = h ? h(l->control, l->type, l->data, ctx) : ERROR_SERVICE_NOT_ACTIVE;
      host->journal().record("ServiceControl", {{"service", wanted}, {"control", l->control},
                                                {"event_type", l->type}, {"result", l->result}});
      g.lock();
      l->done = true;
      d.cv.notify_all();
    }
    g.unlock();
    if (!main_done.load()) wait_counter(controls, seen, -1);
  }
  {
    // Controls raised after the loop ended are answered as not delivered.
    std::lock_guard<std::mutex> g(d.mu);
    d.running = false;
    for (auto* l : d.local) {
      l->result = ERROR_SERVICE_NOT_ACTIVE;
      l->done = true;
    }
    d.local.clear();
    d.cv.notify_all();
  }
  // main_done is already true here, so the join only waits for the thread to finish.
  svc.join();
  // Releases the claim: drops the pid and forces stopped with no accepted controls, keeping the
  // other fields of the last status, such as exit codes.
  host->update_state(kServicesState, [&](json& st) {
    if (st.is_object() && st.contains("services") && st["services"].contains(wanted)) {
      auto& rec = st["services"][wanted];
      rec.erase("pid");
      SERVICE_STATUS s = status_from(rec.value("status", json()));
      s.dwCurrentState = SERVICE_STOPPED;
      s.dwControlsAccepted = 0;
      rec["status"] = status_json(s);
    }
  });
  {
    // After this, running_service_status_handle and SetServiceStatus refuse until the next run
    // registers again.
    std::lock_guard<std::mutex> g(d.mu);
    d.handler = nullptr;
    d.registered = false;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.mu);
  const std::string n = str(name);
  // Requires StartServiceCtrlDispatcherA to have prepared the dispatcher for this same name. A
  // null handler is reported as ERROR_INVALID_PARAMETER first.
  if (!d.host || d.name != n || !handler) {
    SetLastError(!handler ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (faulted(*d.host, "RegisterServiceCtrlHandlerEx", n)) return nullptr;
  d.handler = handler;
  d.context = context;
  d.registered = true;
  d.host->journal().record("RegisterServiceCtrlHandlerEx", {{"service", n}});
  SetLastError(ERROR_SUCCESS);
  // One service per process: the status handle is a fixed non-null value.
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&d);
}

bool run_service_control(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD type, void* data,
                         DWORD* result) {
  Dispatcher& d = dispatcher();
  std::unique_lock<std::mutex> g(d.mu);
  // The caller blocks until the dispatcher thread has run the handler. It must therefore not be
  // called from a control handler, which runs on that same thread.
  if (handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(&d) || !d.registered || !d.running) return false;
  // Windows sends power events only to a service that accepts them.
  if (control == SERVICE_CONTROL_POWEREVENT && !(d.accepted & SERVICE_ACCEPT_POWEREVENT)) return false;
  Dispatcher::Local l{control, type, data};
  // l stays valid because this call does not return until l.done is set. cv.wait releases mu so
  // the dispatcher can take the entry.
  d.local.push_back(&l);
  kick_dispatchers(*d.host);
  d.cv.wait(g, [&] { return l.done; });
  if (result) *result = l.result;
  return true;
}

SERVICE_STATUS_HANDLE running_service_status_handle() {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.mu);
  // Non-null only while a handler is registered and the dispatcher loop runs.
  return d.registered && d.running ? reinterpret_cast<SERVICE_STATUS_HANDLE>(&d) : nullptr;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  Dispatcher& d = dispatcher();
  std::shared_ptr<Host> host;
  std::string name;
  {
    std::lock_guard<std::mutex> g(d.mu);
    if (handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(&d) || !d.registered || !d.host) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    host = d.host;
    name = d.name;
    // accepted is updated before the fault check, so a call that then faults still changes which
    // power events run_service_control lets through.
    if (status) d.accepted = status->dwControlsAccepted;
  }
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (faulted(*host, "SetServiceStatus", name)) return FALSE;
  const SERVICE_STATUS s = *status;
  // If the record is gone, the state is left unchanged, but the call still succeeds and is
  // journaled.
  host->update_state(kServicesState, [&](json& st) {
    if (st.is_object() && st.contains("services") && st["services"].contains(name))
      st["services"][name]["status"] = status_json(s);
  });
  json detail = status_json(s);
  detail["service"] = name;
  host->journal().record("SetServiceStatus", detail);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------------------
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  auto host = host_or_fail();
  if (!host) return nullptr;
  const std::string s = str(source);
  // Only a local server and a non-empty source name are accepted.
  if ((server && *server) || s.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (faulted(*host, "RegisterEventSource", s)) return nullptr;
  auto obj = std::make_shared<EventSourceObject>();
  obj->host = host;
  obj->source = s;
  SetLastError(ERROR_SUCCESS);
  return add_handle(obj);
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, LPVOID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data) {
  (void)user_sid;
  auto src = find_handle_as<EventSourceObject>(source);
  if (!src) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A string array is required when the count is non-zero. Null entries are stored as empty
  // strings.
  if (num_strings && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (faulted(*src->host, "ReportEvent", src->source)) return FALSE;
  json strs = json::array();
  for (WORD i = 0; i < num_strings; ++i) strs.push_back(str(strings[i]));
  json ev = {{"source", src->source},
             {"type", type},
             {"category", category},
             {"event_id", event_id},
             {"strings", strs},
             {"data", hex(raw_data, raw_data ? data_size : 0)}};
  // Each event goes both to the host's event log and to the journal.
  src->host->append_log(kEventLogState, ev);
  src->host->journal().record("ReportEvent", ev);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
  if (!find_handle_as<EventSourceObject>(source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(source);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------------------
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  Console& c = console();
  // The lock is held for the whole call, including pipe and signal setup, so concurrent first
  // calls set up only once.
  std::lock_guard<std::mutex> g(c.mu);
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto host = Host::current()) {
    if (faulted(*host, "SetConsoleCtrlHandler", "")) return FALSE;
  }
  if (!add) {
    // Removes only the first matching entry, so a handler added twice needs two removals. Removing
    // an unknown handler fails with ERROR_INVALID_PARAMETER.
    for (auto it = c.handlers.begin(); it != c.handlers.end(); ++it) {
      if (*it == handler) {
        c.handlers.erase(it);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
      }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Done once per process and never undone. If every handler is later removed, a signal finds none
  // and the process exits.
  if (!c.started) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    c.pipe_rd = fds[0];
    c.pipe_wr = fds[1];
    // Published before the signal handlers are installed, so a signal never sees -1 once they are
    // active.
    g_console_wr = fds[1];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = console_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART restarts system calls interrupted by these signals in other threads.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread(console_thread, c.pipe_rd).detach();
    c.started = true;
  }
  // Duplicates are allowed. Appending puts the newest handler first in console_thread's reverse
  // walk.
  c.handlers.push_back(handler);
  if (auto host = Host::current()) host->journal().record("SetConsoleCtrlHandler", {});
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetModuleFileNameA(HANDLE module, LPSTR buffer, DWORD size) {
  // Only the null module, meaning this executable, is supported.
  if (module != nullptr || !buffer || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[4096];
  // readlink writes no terminator, hence the one byte kept free and the NUL added after it.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  path[n] = '\0';
  size_t len = static_cast<size_t>(n);
  // On truncation, size-1 characters plus a NUL are copied and size is returned. For example,
  // "/usr/bin/svc" (12 characters) with size 8 gives "/usr/bi" and returns 8.
  if (len + 1 > size) {
    std::memcpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path, len + 1);
  SetLastError(ERROR_SUCCESS);
  // On success the length excludes the terminator.
  return static_cast<DWORD>(len);
}

// The same pid that StartServiceCtrlDispatcherA records as the service's pid.
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

}  // namespace hostsim::win
