// Windows, message queues and device notifications (win_notify.h), fed by the
// host's event channel (events.h).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/bytes.h"
#include "hostsim/events.h"
#include "hostsim/handles.h"
#include "hostsim/win_notify.h"
#include "hostsim/win_setupapi.h"
#include "hostsim/helpers.h"

namespace hostsim::win {

namespace {

// The completion slot of a sent message. It lives on the sender's stack; GetMessageW on the
// window's thread fills result and sets done under g_mu, and the sender wakes on g_cv.
struct Sent {
  LRESULT result = 0;
  bool done = false;
};

struct Item {
  MSG msg{};
  Sent* sent = nullptr;  // a sent message: run by GetMessageW, never returned
};

// There is one queue per thread that created a window or posted a quit, keyed by thread id in
// g_queues. Items are taken by GetMessageW on that thread, or withdrawn by send_to_window for its
// own message.
struct Queue {
  std::deque<Item> items;
};

// A message-only window is one created with HWND_MESSAGE as its parent; such windows get no power
// broadcasts.
struct Window {
  std::thread::id owner;
  WNDPROC proc = nullptr;
  bool message_only = false;
};

// Each registration comes from one RegisterDeviceNotificationW call. deliver matches interface
// events by class, or by all_classes, and handle events by the handle's path, compared without
// case.
struct Registration {
  HANDLE recipient = nullptr;
  bool service = false;
  DWORD type = 0;          // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
  bool all_classes = false;
  GUID klass{};
  HANDLE handle = nullptr;  // DBT_DEVTYP_HANDLE
  std::string path;         // the handle's device path
};

// g_mu guards all the maps below, the two counters and Receiver::stop; window procedures and
// service controls are run with it released.
std::mutex g_mu;
std::condition_variable g_cv;  // queue items, sent completions
std::map<std::u16string, WNDCLASSEXW> g_classes;
std::map<uintptr_t, Window> g_windows;
std::map<std::thread::id, Queue> g_queues;
std::map<uintptr_t, Registration> g_regs;
uintptr_t g_next_window = 0x20000, g_next_reg = 0x30000;

// The delivery thread of this process and the host it reads.
struct Receiver {
  std::shared_ptr<Host> host;
  std::unique_ptr<EventReader> reader;
  std::thread thread;
  bool stop = false;
};
// This is the process's current receiver; a replaced receiver is only told to stop, and its own
// thread deletes it.
Receiver* g_receiver = nullptr;


bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Sends a message to a window's thread and waits until its procedure ran
// (or the window is gone).
LRESULT send_to_window(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  Sent sent;
  std::unique_lock<std::mutex> g(g_mu);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == g_windows.end()) return 0;
  g_queues[it->second.owner].items.push_back({{hwnd, msg, w, l, 0, {}}, &sent});
  g_cv.notify_all();
  while (!sent.done) {
    // The wait runs in slices of 100 ms, so a window destroyed before it ran the message is
    // noticed even without a notify.
    g_cv.wait_for(g, std::chrono::milliseconds(100));
    // The queued item is found by its Sent address, removed from every queue, and the send answers
    // 0.
    if (!sent.done && !g_windows.count(reinterpret_cast<uintptr_t>(hwnd))) {
      // Gone with the message still queued: take it back.
      for (auto& [tid, q] : g_queues)
        q.items.erase(std::remove_if(q.items.begin(), q.items.end(),
                                     [&](const Item& i) { return i.sent == &sent; }),
                      q.items.end());
      return 0;
    }
  }
  return sent.result;
}

// Hands one channel event to the recipients registered for it.
void deliver(Host& host, const json& e) {
  // Events carry kind and event, plus class, path, guid or data depending on the kind; a missing
  // field reads as empty or 0.
  const std::string kind = e.value("kind", std::string());
  const DWORD event = e.value("event", 0u);
  struct Target {
    HANDLE recipient;
    bool service;
    HANDLE notify;
    HANDLE handle;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // A power event goes to every window that is not message-only, whether or not it registered;
    // other kinds go only to registrations of the matching type.
    if (kind == "power") {
      for (auto& [id, w] : g_windows)
        if (!w.message_only) targets.push_back({reinterpret_cast<HWND>(id), false, nullptr, nullptr});
    } else {
      GUID klass{};
      if (kind == "interface") parse_guid(e.value("class", std::string()), klass);
      for (auto& [id, r] : g_regs) {
        bool match = kind == "interface"
                         ? r.type == DBT_DEVTYP_DEVICEINTERFACE && (r.all_classes || same_guid(r.klass, klass))
                         : kind == "handle" && r.type == DBT_DEVTYP_HANDLE &&
                               iequals(r.path, e.value("path", std::string()));
        if (match) targets.push_back({r.recipient, r.service, reinterpret_cast<HANDLE>(id), r.handle});
      }
    }
  }
  // The running service, if there is one, gets a power event before any window, and it is
  // journaled only when run_service_control reports true.
  if (kind == "power") {
    // The service, when this process runs one that takes power events.
    DWORD rc = 0;
    SERVICE_STATUS_HANDLE svc = running_service_status_handle();
    if (svc && run_service_control(svc, SERVICE_CONTROL_POWEREVENT, event, nullptr, &rc))
      host.journal().record("DeviceBroadcast", {{"recipient", "service"}, {"event", event}});
  }
  for (const auto& t : targets) {
    // Each recipient gets its own copy of the broadcast, as Windows builds it.
    std::vector<uint8_t> buf;
    if (kind == "interface") {
      std::u16string name = utf8_to_utf16(e.value("path", std::string()));
      // The buffer holds the fixed head up to dbcc_name and the UTF-16 path with its terminator;
      // for example, a 10-character path adds 22 bytes, and dbcc_size states the total.
      buf.assign(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2, 0);
      auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buf.data());
      b->dbcc_size = static_cast<DWORD>(buf.size());
      b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      parse_guid(e.value("class", std::string()), b->dbcc_classguid);
      std::memcpy(b->dbcc_name, name.c_str(), (name.size() + 1) * 2);
    } else if (kind == "handle") {
      std::vector<uint8_t> data = from_hex(e.value("data", std::string()));
      // The buffer is never smaller than the whole struct, so empty data still gives a full
      // DEV_BROADCAST_HANDLE; longer data runs on past dbch_data.
      buf.assign(std::max(sizeof(DEV_BROADCAST_HANDLE), offsetof(DEV_BROADCAST_HANDLE, dbch_data) + data.size()), 0);
      auto* b = reinterpret_cast<DEV_BROADCAST_HANDLE*>(buf.data());
      b->dbch_size = static_cast<DWORD>(buf.size());
      b->dbch_devicetype = DBT_DEVTYP_HANDLE;
      b->dbch_handle = t.handle;
      b->dbch_hdevnotify = t.notify;
      parse_guid(e.value("guid", std::string()), b->dbch_eventguid);
      b->dbch_nameoffset = -1;
      if (!data.empty()) std::memcpy(b->dbch_data, data.data(), data.size());
    }
    // A service gets the buffer directly through its control handler. A window gets it through a
    // sent WM_DEVICECHANGE, which returns only after the procedure ran, so buf is still alive
    // while it is read.
    if (t.service) {
      DWORD rc = 0;
      bool ok = run_service_control(t.recipient, SERVICE_CONTROL_DEVICEEVENT, event,
                                    buf.empty() ? nullptr : buf.data(), &rc);
      host.journal().record("DeviceBroadcast",
                            {{"recipient", "service"}, {"event", event}, {"delivered", ok}});
    } else {
      UINT msg = kind == "power" ? WM_POWERBROADCAST : WM_DEVICECHANGE;
      // For power, the event's data field becomes lParam as a number; for the other kinds, lParam
      // points into buf.
      LPARAM l = kind == "power" ? static_cast<LPARAM>(e.value("data", 0))
                                 : reinterpret_cast<LPARAM>(buf.data());
      send_to_window(t.recipient, msg, event, l);
      host.journal().record("DeviceBroadcast", {{"recipient", "window"}, {"event", event}});
    }
  }
}

// Each read waits up to 200 ms, so a stop set by ensure_receiver is seen within one wait, or at
// once after wake(). The receiver owns itself and is deleted by its own thread.
void receiver_loop(Receiver* r) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      if (r->stop) break;
    }
    auto e = r->reader->next(200);
    if (e) deliver(*r->host, *e);
  }
  delete r;
}

// Starts this process's delivery thread on the current host; a process that
// moved to another host (tests) gets a new one.
bool ensure_receiver() {
  auto host = Host::current();
  std::lock_guard<std::mutex> g(g_mu);
  if (!host) return false;
  // Calls made on the same host reuse the running thread.
  if (g_receiver && g_receiver->host == host) return true;
  if (g_receiver) {
    // The old thread is flagged and woken, not joined, so an event it is already handling may
    // still reach the old host while the new receiver starts.
    g_receiver->stop = true;
    g_receiver->reader->wake();
  }
  auto* r = new Receiver;
  r->host = host;
  r->reader = std::make_unique<EventReader>(*host);
  r->thread = std::thread(receiver_loop, r);
  r->thread.detach();  // lives as long as the process, as Windows' delivery does
  g_receiver = r;
  return true;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName)
    return static_cast<ATOM>(fail(ERROR_INVALID_PARAMETER));
  std::lock_guard<std::mutex> g(g_mu);
  std::u16string name(wc->lpszClassName);
  if (g_classes.count(name)) return static_cast<ATOM>(fail(ERROR_CLASS_ALREADY_EXISTS));
  g_classes[name] = *wc;
  SetLastError(0);
  // The atom is 0xC000 plus the number of classes registered at that moment, so the first class
  // registered gets 0xC001.
  return static_cast<ATOM>(0xC000 + g_classes.size());
}

BOOL UnregisterClassW(LPCWSTR class_name, HANDLE) {
  if (!class_name) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_classes.erase(std::u16string(class_name))) return fail(ERROR_CANNOT_FIND_WND_CLASS);
  return TRUE;
}

HWND CreateWindowExW(DWORD, LPCWSTR class_name, LPCWSTR, DWORD, int, int, int, int, HWND parent,
                     HANDLE, HANDLE, LPVOID) {
  if (!class_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND hwnd;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_classes.find(std::u16string(class_name));
    if (it == g_classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    uintptr_t id = g_next_window++;
    // The creating thread owns the window: its queue is created here, every message for the window
    // is queued there, and only that thread may destroy the window.
    g_windows[id] = Window{std::this_thread::get_id(), it->second.lpfnWndProc, parent == HWND_MESSAGE};
    g_queues[std::this_thread::get_id()];
    hwnd = reinterpret_cast<HWND>(id);
  }
  // Windows that are not message-only receive power broadcasts.
  if (parent != HWND_MESSAGE) ensure_receiver();
  SetLastError(0);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == g_windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (it->second.owner != std::this_thread::get_id()) return fail(ERROR_ACCESS_DENIED);
    proc = it->second.proc;
  }
  // WM_DESTROY runs before the erase and outside g_mu, since the procedure may take g_mu again
  // through these functions.
  proc(hwnd, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> g(g_mu);
  g_windows.erase(reinterpret_cast<uintptr_t>(hwnd));
  // This wakes senders waiting on this window, so they see that it is gone.
  g_cv.notify_all();
  return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  // Every other message is ignored and answers 0.
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == g_windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE);
  // A posted item carries no Sent, so GetMessageW returns it to its caller.
  g_queues[it->second.owner].items.push_back({{hwnd, msg, w, l, 0, {}}, nullptr});
  g_cv.notify_all();
  return TRUE;
}

void PostQuitMessage(int code) {
  std::lock_guard<std::mutex> g(g_mu);
  // The quit item is queued behind this thread's earlier items; when GetMessageW reaches it, it
  // answers FALSE with the code in wParam.
  g_queues[std::this_thread::get_id()].items.push_back(
      {{nullptr, WM_QUIT, static_cast<WPARAM>(code), 0, 0, {}}, nullptr});
  g_cv.notify_all();
}

// The filter arguments are ignored: every item of the calling thread's queue is taken, in order.
BOOL GetMessageW(MSG* msg, HWND, UINT, UINT) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::unique_lock<std::mutex> g(g_mu);
  for (;;) {
    Queue& q = g_queues[std::this_thread::get_id()];
    if (q.items.empty()) {
      // This wait has no timeout; any notify on g_cv, meant for any thread, makes it check this
      // queue again.
      g_cv.wait(g);
      continue;
    }
    Item item = q.items.front();
    q.items.pop_front();
    if (item.sent) {
      // Sent messages run here, in order, and are not returned.
      auto it = g_windows.find(reinterpret_cast<uintptr_t>(item.msg.hwnd));
      // A sent message whose window was destroyed meanwhile still completes with 0, so its sender
      // wakes.
      WNDPROC proc = it == g_windows.end() ? nullptr : it->second.proc;
      g.unlock();
      LRESULT r = proc ? proc(item.msg.hwnd, item.msg.message, item.msg.wParam, item.msg.lParam) : 0;
      g.lock();
      item.sent->result = r;
      item.sent->done = true;
      g_cv.notify_all();
      continue;
    }
    *msg = item.msg;
    return msg->message == WM_QUIT ? FALSE : TRUE;
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(msg->hwnd));
    if (it != g_windows.end()) proc = it->second.proc;
  }
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// The checks run in a fixed order: arguments, filter type and size, the window, injected faults,
// then the receiver, and the first failure wins. Once a host is found, every call is journaled
// with its error, whether it failed or not.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  auto host = host_or_fail();
  if (!host) return nullptr;
  auto* hdr = static_cast<DEV_BROADCAST_HDR*>(filter);
  const bool service = (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0;
  Registration reg;
  reg.recipient = recipient;
  reg.service = service;
  reg.type = hdr ? hdr->dbch_devicetype : 0;
  reg.all_classes = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  json entry = {{"recipient", service ? "service" : "window"}};
  DWORD error = 0;
  std::string target;
  if (!recipient || !hdr) {
    error = ERROR_INVALID_PARAMETER;
  } else if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    auto* f = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    reg.klass = f->dbcc_classguid;
    target = guid_text(reg.klass);
    entry["type"] = "interface";
    entry["class"] = target;
    // dbcc_size must equal the full struct size; the name part of the filter is not read.
    if (f->dbcc_size != sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) error = ERROR_INVALID_PARAMETER;
  } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
    auto* f = static_cast<DEV_BROADCAST_HANDLE*>(filter);
    reg.handle = f->dbch_handle;
    // The path is taken from the handle at registration. A handle without a path fails with
    // ERROR_INVALID_HANDLE, unless the size check has already failed.
    reg.path = device_path_of(f->dbch_handle);
    target = reg.path;
    entry["type"] = "handle";
    entry["path"] = reg.path;
    if (f->dbch_size != sizeof(DEV_BROADCAST_HANDLE)) error = ERROR_INVALID_PARAMETER;
    else if (reg.path.empty()) error = ERROR_INVALID_HANDLE;
  } else {
    error = ERROR_INVALID_PARAMETER;
  }
  // Service recipients are not checked, while a window recipient must be a live window of this
  // process.
  if (!error && !service) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_windows.count(reinterpret_cast<uintptr_t>(recipient))) error = ERROR_INVALID_WINDOW_HANDLE;
  }
  if (!error) {
    // The fault rule is matched against the class GUID text or the handle's path.
    if (auto rule = host->faults().check("RegisterDeviceNotification", target)) error = rule->error;
  }
  // ensure_receiver fails only when no host is current, and the call then fails with
  // ERROR_NOT_READY.
  if (!error && !ensure_receiver()) error = ERROR_NOT_READY;
  HDEVNOTIFY h = nullptr;
  if (!error) {
    std::lock_guard<std::mutex> g(g_mu);
    uintptr_t id = g_next_reg++;
    g_regs[id] = reg;
    h = reinterpret_cast<HDEVNOTIFY>(id);
  }
  entry["error"] = error;
  host->journal().record("RegisterDeviceNotification", entry);
  // The last error is set on success too, to 0.
  SetLastError(error);
  return h;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  std::lock_guard<std::mutex> g(g_mu);
  // Handles are never reused, so unregistering the same handle a second time fails with
  // ERROR_INVALID_HANDLE.
  if (!g_regs.erase(reinterpret_cast<uintptr_t>(handle))) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace hostsim::win
