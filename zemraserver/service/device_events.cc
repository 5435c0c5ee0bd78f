/*
 * Routes Windows device-change and power notifications to the current ZemraService.
 * RegisterDeviceNotifications subscribes to disk-interface broadcasts and to events on a given
 * kernel handle. Notifications go to the service status handle in service mode, or to a hidden
 * window in console mode. HandleDeviceEvent decodes each broadcast and calls the service's disk,
 * NVMe-subsystem and PD handlers. In console mode a thread creates the window, registers, pumps
 * messages until quit and unregisters, and stop_console_window_thread posts WM_QUIT and joins it.
 * The registration handles and the window handle are globals, each guarded by its own mutex.
 */
#include "zemraserver/service/device_events.h"

#include <cstddef>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/text.h"
#include "zemraserver/service/service_host.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

using win::DWORD;

namespace {

// The two registrations, given back once each.
std::mutex g_reg_mu;
// Kept so UnregisterDeviceNotifications can release them; nullptr means not registered.
win::HDEVNOTIFY g_disk_reg = nullptr;
win::HDEVNOTIFY g_handle_reg = nullptr;

// The hidden window of console mode and its thread.
std::mutex g_window_mu;
// Non-null only between window creation and the end of the message loop; read through
// console_window.
win::HWND g_window = nullptr;
std::thread g_window_thread;
// Set once the thread body has returned on any path, so a stopper can tell a thread that ended
// without a window from one that has not made it yet.
std::atomic<bool> g_window_done{false};
constexpr char16_t kWindowClass[] = u"ConsoleRegisterDeviceEvents";

bool same_guid(const win::GUID& a, const win::GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The interface name of a device-interface broadcast, each wide character
// narrowed to its low byte; never read past the broadcast's size.
std::string interface_name(const win::DEV_BROADCAST_DEVICEINTERFACE_W* b) {
  // at is where the name starts; chars counts whole UTF-16 units up to dbcc_size. For example,
  // dbcc_size = at + 9 gives 4 units, and the loop also stops at a NUL.
  const size_t at = offsetof(win::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  std::string out;
  if (b->dbcc_size <= at) return out;
  const size_t chars = (b->dbcc_size - at) / sizeof(char16_t);
  const char16_t* name = b->dbcc_name;
  for (size_t i = 0; i < chars && name[i] != 0; ++i) out.push_back(static_cast<char>(name[i] & 0xff));
  return out;
}

// Registration must come after g_window is set, because console-mode registration targets
// console_window(), which is null before that.
DWORD window_thread_body(win::HANDLE kernel) {
  win::WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = console_window_proc;
  wc.lpszClassName = kWindowClass;
  // An already registered class is accepted, so the thread can be started again after a stop.
  if (!win::RegisterClassExW(&wc) && win::GetLastError() != win::ERROR_CLASS_ALREADY_EXISTS) {
    log()->error("Failed to register window class: {}", win::GetLastError());
    return 1;
  }
  win::HWND hwnd = win::CreateWindowExW(0, kWindowClass, u"", win::WS_THICKFRAME,
                                        win::CW_USEDEFAULT, win::CW_USEDEFAULT, win::CW_USEDEFAULT,
                                        win::CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (!hwnd) {
    log()->error("Failed to create window: {}", win::GetLastError());
    return 1;
  }
  {
    std::lock_guard<std::mutex> g(g_window_mu);
    g_window = hwnd;
  }
  RegisterDeviceNotifications(kernel);  // a failure is logged there
  win::MSG msg{};
  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  while (win::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    win::TranslateMessage(&msg);
    win::DispatchMessageW(&msg);
  }
  UnregisterDeviceNotifications();
  {
    std::lock_guard<std::mutex> g(g_window_mu);
    g_window = nullptr;
  }
  win::DestroyWindow(hwnd);  // already gone when WM_CLOSE ended the loop
  return 0;
}

// Sets the done flag after the body returns, on failure paths too.
void window_thread_main(win::HANDLE kernel) {
  window_thread_body(kernel);
  g_window_done = true;
}

}  // namespace

// Strips any trailing characters found in chars; an empty or fully stripped string ends up empty.
void rtrim(std::string& s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0 && chars.find(s[end - 1]) != std::string_view::npos) --end;
  s.erase(end);
}

std::string rtrim_whitespace(const std::string& s) {
  std::string out = s;
  rtrim(out, " \t\r\n");
  return out;
}

// Returns false if either registration fails. A disk registration made before a failed handle
// registration stays stored, so UnregisterDeviceNotifications still releases it.
bool RegisterDeviceNotifications(win::HANDLE kernel) {
  const bool service = !console_mode();
  win::HANDLE recipient = service ? static_cast<win::HANDLE>(service_status_handle())
                                  : static_cast<win::HANDLE>(console_window());
  const DWORD flags = service ? win::DEVICE_NOTIFY_SERVICE_HANDLE : win::DEVICE_NOTIFY_WINDOW_HANDLE;

  win::DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  disk.dbcc_size = sizeof disk;
  disk.dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_classguid = win::GUID_DEVINTERFACE_DISK;
  win::HDEVNOTIFY disk_reg = win::RegisterDeviceNotificationW(recipient, &disk, flags);
  if (!disk_reg) {
    log()->error("Failed register disk device interface notify");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(g_reg_mu);
    g_disk_reg = disk_reg;
  }

  win::DEV_BROADCAST_HANDLE handle{};
  handle.dbch_size = sizeof handle;
  handle.dbch_devicetype = win::DBT_DEVTYP_HANDLE;
  handle.dbch_handle = kernel;
  win::HDEVNOTIFY handle_reg = win::RegisterDeviceNotificationW(recipient, &handle, flags);
  if (!handle_reg) {
    log()->error("Failed register device interface notify");
    return false;
  }
  std::lock_guard<std::mutex> g(g_reg_mu);
  g_handle_reg = handle_reg;
  return true;
}

// Nulls each handle after releasing it, so a repeated call does nothing.
void UnregisterDeviceNotifications() {
  std::lock_guard<std::mutex> g(g_reg_mu);
  if (g_disk_reg) {
    win::UnregisterDeviceNotification(g_disk_reg);
    g_disk_reg = nullptr;
  }
  if (g_handle_reg) {
    win::UnregisterDeviceNotification(g_handle_reg);
    g_handle_reg = nullptr;
  }
}

// The data after dbch_data is a 4-byte code followed by text that is cut at a NUL, at the
// broadcast's end or at kDeviceEventNqnMax - 1 bytes. Returns false only when the code itself does
// not fit; dbch_size = data_at + 4 gives an empty nqn.
bool decode_custom_event(const win::DEV_BROADCAST_HANDLE* b, uint32_t& code, std::string& nqn) {
  const size_t data_at = offsetof(win::DEV_BROADCAST_HANDLE, dbch_data);
  if (b->dbch_size < data_at + sizeof(uint32_t)) return false;
  // Copied bytewise, so the alignment of dbch_data does not matter.
  std::memcpy(&code, b->dbch_data, sizeof code);
  const size_t room = b->dbch_size - data_at - sizeof(uint32_t);
  const size_t limit = std::min(room, kDeviceEventNqnMax - 1);
  const char* text = reinterpret_cast<const char*>(b->dbch_data + sizeof(uint32_t));
  // Named as the NVMe inventory names the controller.
  nqn = escape_invalid_utf8(std::string_view(text, strnlen(text, limit)));
  return true;
}

// Null data is ignored; all other work runs inside with_current_service's callback.
void HandleDeviceEvent(DWORD event_type, const void* event_data) {
  if (!event_data) return;
  with_current_service([&](ZemraService& service) {
    const auto* hdr = static_cast<const win::DEV_BROADCAST_HDR*>(event_data);
    if (hdr->dbch_devicetype == win::DBT_DEVTYP_HANDLE) {
      const auto* b = static_cast<const win::DEV_BROADCAST_HANDLE*>(event_data);
      uint32_t code = 0;
      std::string nqn;
      const bool custom = event_type == win::DBT_CUSTOMEVENT;
      // Short custom events are dropped, while non-custom handle events go on with an empty nqn
      // and are only logged.
      if (custom && !decode_custom_event(b, code, nqn)) {
        log()->debug("HandleDeviceEvent: evType {} too short ({} bytes)", event_type, b->dbch_size);
        return;
      }
      log()->debug("HandleDeviceEvent: evType {} nqn {}", event_type, nqn);
      // The controller came, went or changed: it is identified anew.
      if (custom) forget_nvme_path(nqn);
      // Only custom events carrying the ZEMRA GUID reach handle_pd_event; other custom events only
      // forget the cached path.
      if (custom && same_guid(b->dbch_eventguid, win::GUID_ZEMRA_DEVICE_EVENT)) {
        log()->info("ZEMRA event {} nqn {}", code, nqn);
        service.handle_pd_event(code, nqn);
      }
    } else if (hdr->dbch_devicetype == win::DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* b = static_cast<const win::DEV_BROADCAST_DEVICEINTERFACE_W*>(event_data);
      const std::string path = interface_name(b);
      log()->debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
      // Forgotten for every interface event, whatever its type.
      forget_nvme_path(path);
      if (event_type == win::DBT_DEVICEREMOVECOMPLETE) {
        service.handle_disk_removed(path);
      } else if (event_type == win::DBT_DEVICEARRIVAL) {
        std::string id;
        int type = 0;
        // On arrival, the NVMe subsystem is reported only when the path lookup succeeds; the disk
        // is reported either way.
        if (get_dev_type_by_path(path, id, type) >= 0) service.handle_nvme_subsys_added(id);
        service.handle_disk_added(path);
      }
    }
  });
}

void HandlePowerEvent(DWORD event_type, const void*) {
  if (event_type == win::PBT_APMSUSPEND)
    log()->debug("HandlePowerEvent PBT_APMSUSPEND");
  else if (event_type == win::PBT_APMRESUMESUSPEND)
    log()->debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}

// Window procedure for console mode. Other WM_DEVICECHANGE values are answered with 0 without
// being handled.
win::LRESULT console_window_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam,
                                 win::LPARAM lparam) {
  switch (msg) {
    case win::WM_DESTROY:
      win::PostQuitMessage(0);
      return 0;
    case win::WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<DWORD>(wparam), reinterpret_cast<const void*>(lparam));
      return 0;
    case win::WM_DEVICECHANGE:
      if (wparam == win::DBT_DEVICEARRIVAL || wparam == win::DBT_DEVICEREMOVECOMPLETE ||
          wparam == win::DBT_CUSTOMEVENT)
        HandleDeviceEvent(static_cast<DWORD>(wparam), reinterpret_cast<const void*>(lparam));
      return 0;
    default:
      return win::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

win::HWND console_window() {
  std::lock_guard<std::mutex> g(g_window_mu);
  return g_window;
}

// Does nothing if a thread is already running; the done flag is reset before the new thread can
// set it.
void start_console_window_thread(win::HANDLE kernel) {
  std::lock_guard<std::mutex> g(g_window_mu);
  if (g_window_thread.joinable()) return;
  g_window_done = false;
  g_window_thread = std::thread(window_thread_main, kernel);
}

// The thread is moved out under the lock and joined outside it, because the thread itself takes
// g_window_mu to set and clear g_window.
void stop_console_window_thread() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(g_window_mu);
    if (!g_window_thread.joinable()) return;
    t = std::move(g_window_thread);
  }
  // The window may not exist yet: post until the thread has one or ended.
  for (;;) {
    win::HWND hwnd = console_window();
    if (hwnd && win::PostMessageW(hwnd, win::WM_QUIT, 0, 0)) break;
    // A null window alone does not end the wait, because the thread may not have created it yet;
    // only the done flag does.
    if (!hwnd && g_window_done.load()) break;
    win::Sleep(10);
  }
  t.join();
}

}  // namespace zemra
