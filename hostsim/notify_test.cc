#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hostsim/driver.h"
#include "hostsim/events.h"
#include "hostsim/handles.h"
#include "hostsim/machine.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "hostsim/win.h"
#include "hostsim/win_notify.h"
#include "hostsim/win_service.h"
#include "hostsim/win_setupapi.h"

namespace hostsim {
namespace {

using namespace win;
using namespace std::chrono_literals;

// What the window procedure saw, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(s));
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 10s, [&] { return events.size() >= n; });
  }
};
Seen* g_seen = nullptr;
std::atomic<bool> g_busy{false};

std::string narrow(const char16_t* s) { return utf16_to_utf8(s); }

LRESULT window_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  if (msg == WM_POWERBROADCAST) {
    g_seen->add("power " + std::to_string(w));
    return 0;
  }
  if (msg == WM_DEVICECHANGE) {
    // A slow receiver: events posted meanwhile must wait, not vanish.
    if (g_busy) std::this_thread::sleep_for(30ms);
    auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(l);
    if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(l);
      g_seen->add((w == DBT_DEVICEARRIVAL ? "arrival " : w == DBT_DEVICEREMOVECOMPLETE ? "removal " : "other ") +
                  narrow(b->dbcc_name));
    } else if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
      auto* b = reinterpret_cast<DEV_BROADCAST_HANDLE*>(l);
      uint32_t code;
      std::memcpy(&code, b->dbch_data, 4);
      bool ours = std::memcmp(&b->dbch_eventguid, &GUID_ZEMRA_DEVICE_EVENT, sizeof(GUID)) == 0;
      g_seen->add("custom " + std::to_string(w) + " " + (ours ? "zemra " : "other ") +
                  std::to_string(code) + " " + reinterpret_cast<const char*>(b->dbch_data + 4));
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

std::string tool() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zemra-hostsim").string();
}

json two_disks() {
  json m = basic_machine();
  add_scsi_disk(m, {{"id", "scsi0"}, {"size", 1 << 20}});
  add_scsi_disk(m, {{"id", "scsi1"}, {"size", 1 << 20}});
  add_nvme_drive(m, 0, 1 << 20);
  return m;
}

// The console service's window thread: a window, two registrations (the
// disk interface class and the kernel driver's handle), a message loop.
// Another process pulls and inserts disks and raises the driver's event;
// the window gets each broadcast once, in order, although it is slow.
TEST(Notify, WindowGetsEveryEventInOrder) {
  ScopedHost host(two_disks());
  Seen seen;
  g_seen = &seen;
  const std::string d0 = find_disk(host->machine(), "scsi0")["path"];
  const std::string d1 = find_disk(host->machine(), "scsi1")["path"];
  HANDLE disk = CreateFileA(d0.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  HANDLE drv = CreateFileA(kDriverInterfacePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drv, INVALID_HANDLE_VALUE);

  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> registered{false};
  std::thread window([&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = u"ConsoleRegisterDeviceEvents";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND w = CreateWindowExW(0, wc.lpszClassName, u"", WS_THICKFRAME, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W f{};
    f.dbcc_size = sizeof f;
    f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    f.dbcc_classguid = GUID_DEVINTERFACE_DISK;
    HDEVNOTIFY n1 = RegisterDeviceNotificationW(w, &f, DEVICE_NOTIFY_WINDOW_HANDLE);
    DEV_BROADCAST_HANDLE hf{};
    hf.dbch_size = sizeof hf;
    hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
    hf.dbch_handle = drv;
    HDEVNOTIFY n2 = RegisterDeviceNotificationW(w, &hf, DEVICE_NOTIFY_WINDOW_HANDLE);
    EXPECT_TRUE(n1 && n2);
    hwnd = w;
    registered = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    EXPECT_TRUE(UnregisterDeviceNotification(n1));
    EXPECT_TRUE(UnregisterDeviceNotification(n2));
    UnregisterClassW(wc.lpszClassName, nullptr);
  });
  while (!registered) std::this_thread::sleep_for(1ms);

  g_busy = true;
  // The tool is another process: pull, insert, event, power, all at once.
  const std::string env = "ZEMRA_HOST=" + host.dir().string() + " " + tool();
  ASSERT_EQ(std::system((env + " pull scsi0").c_str()), 0);
  // I/O on the open handle fails as on a surprise-removed disk.
  char buf[512];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(disk, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_EQ(std::system((env + " pull scsi1").c_str()), 0);
  ASSERT_EQ(std::system((env + " insert scsi0").c_str()), 0);
  ASSERT_EQ(std::system((env + " event 1 nqn.x:one").c_str()), 0);
  ASSERT_EQ(std::system((env + " power suspend").c_str()), 0);
  EXPECT_NE(std::system((env + " insert scsi0 2>/dev/null").c_str()), 0);  // not pulled
  EXPECT_NE(std::system((env + " pull nope 2>/dev/null").c_str()), 0);

  ASSERT_TRUE(seen.wait_for(5)) << seen.events.size();
  std::this_thread::sleep_for(50ms);  // nothing more arrives
  EXPECT_EQ(seen.events, (std::vector<std::string>{"removal " + d0, "removal " + d1, "arrival " + d0,
                                                   "custom 32774 zemra 1 nqn.x:one", "power 4"}));
  // The handle opened before the pull stays dead; a new one works.
  EXPECT_FALSE(ReadFile(disk, buf, sizeof buf, &n, nullptr));
  HANDLE again = CreateFileA(d0.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ReadFile(again, buf, sizeof buf, &n, nullptr));
  // The pulled disk cannot be opened.
  EXPECT_EQ(CreateFileA(d1.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);

  g_busy = false;
  ASSERT_TRUE(PostMessageW(hwnd.load(), WM_CLOSE, 0, 0));
  window.join();
  for (HANDLE h : {disk, drv, again}) CloseHandle(h);
  g_seen = nullptr;
}

// A pulled NVMe drive bound to the kernel driver: the driver reports it
// removed, its internal I/O fails; inserted, it is reported added.
TEST(Notify, PulledNvmeDriveIsReportedByTheDriver) {
  ScopedHost host(two_disks());
  EventReader reader(*host);
  const std::string ctrl = find_controller(host->machine(), "nvme0")["path"];
  ASSERT_EQ(pull_disk(*host, "nvme0"), 0);
  EXPECT_EQ(pull_disk(*host, "nvme0"), -EALREADY);
  // The controller's interface goes (its disk was the driver's, not listed),
  // then the driver reports the drive removed.
  auto e = reader.next(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["kind"], "interface");
  EXPECT_EQ((*e)["event"], 0x8004);
  EXPECT_EQ((*e)["path"], ctrl);
  e = reader.next(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["kind"], "handle");
  EXPECT_EQ((*e)["data"].get<std::string>().substr(0, 8), "01000000");
  EXPECT_EQ(host->load_state("driver")["events"].back(), (json{{"code", 1}, {"nqn", "nqn.2024-01.io.zemra:sim:nvme0"}}));
  ASSERT_EQ(insert_disk(*host, "nvme0"), 0);
  e = reader.next(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], 0x8000);
  e = reader.next(2000);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["data"].get<std::string>().substr(0, 8), "00000000");
  EXPECT_FALSE(reader.next(0));
  // The disk was not present under the kernel driver before and is not now.
  EXPECT_FALSE(host->view()->at("devices").empty());
  EXPECT_EQ(*host->view(), host->description());
}

// Sizes Windows checks: a wrong one is refused.
TEST(Notify, WrongSizesAreRefused) {
  ScopedHost host(basic_machine());
  WNDCLASSEXW wc{};
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = u"SizeTest";
  for (UINT size : {0u, UINT(sizeof wc) - 4, UINT(sizeof wc) + 4}) {
    wc.cbSize = size;
    EXPECT_EQ(RegisterClassExW(&wc), 0) << size;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  wc.cbSize = sizeof wc;
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND w = CreateWindowExW(0, u"SizeTest", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_W f{};
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  for (DWORD size : {0u, DWORD(sizeof f) - 2, DWORD(sizeof(DEV_BROADCAST_HDR))}) {
    f.dbcc_size = size;
    EXPECT_EQ(RegisterDeviceNotificationW(w, &f, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr) << size;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  f.dbcc_size = sizeof f;
  HDEVNOTIFY n = RegisterDeviceNotificationW(w, &f, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(UnregisterDeviceNotification(n));
  EXPECT_FALSE(UnregisterDeviceNotification(n));
  // A handle registration needs a device handle and its own size.
  DEV_BROADCAST_HANDLE hf{};
  hf.dbch_size = sizeof hf;
  hf.dbch_devicetype = DBT_DEVTYP_HANDLE;
  EXPECT_EQ(RegisterDeviceNotificationW(w, &hf, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_TRUE(UnregisterClassW(u"SizeTest", nullptr));
}

// A delayed request is answered late (or not before its rule is cleared),
// then served as usual.
TEST(Faults, DelayAnswersLateThenServes) {
  ScopedHost host;
  host->faults().add({.op = "X", .target = "t", .mode = FaultMode::kDelay, .count = 1, .delay_ms = 100});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(host->faults().check("X", "t"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  host->faults().add({.op = "X", .target = "t", .mode = FaultMode::kDelay, .count = 1, .delay_ms = -1});
  std::atomic<bool> answered{false};
  std::thread t([&] {
    EXPECT_FALSE(host->faults().check("X", "t"));
    answered = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answered);  // hangs until cleared
  host->faults().clear();
  t.join();
  EXPECT_TRUE(answered);
}

// Service mode: the registration is on the service-status handle; the
// control handler gets SERVICE_CONTROL_DEVICEEVENT with the event type and
// the broadcast, and power events once the service accepts them, on the
// dispatcher thread.
Seen* g_service_seen = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::thread::id g_dispatcher;

DWORD service_handler(DWORD control, DWORD type, LPVOID data, LPVOID) {
  std::string where = std::this_thread::get_id() == g_dispatcher ? "dispatcher" : "elsewhere";
  if (control == SERVICE_CONTROL_DEVICEEVENT) {
    auto* b = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    g_service_seen->add("device " + std::to_string(type) + " " + narrow(b->dbcc_name) + " " + where);
  } else if (control == SERVICE_CONTROL_POWEREVENT) {
    g_service_seen->add("power " + std::to_string(type) + " " + where);
  }
  return 0;
}

void service_main(DWORD, LPSTR*) {
  g_status = RegisterServiceCtrlHandlerExA("ZemraNotifyTest", service_handler, nullptr);
  ASSERT_NE(g_status, nullptr);
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_RUNNING;
  st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  ASSERT_TRUE(SetServiceStatus(g_status, &st));
  DEV_BROADCAST_DEVICEINTERFACE_W f{};
  f.dbcc_size = sizeof f;
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY n = RegisterDeviceNotificationW(g_status, &f, DEVICE_NOTIFY_SERVICE_HANDLE);
  EXPECT_NE(n, nullptr);
  auto host = Host::current();
  power_event(*host, PBT_APMSUSPEND);  // not accepted yet: not delivered
  EXPECT_EQ(pull_disk(*host, "scsi0"), 0);
  // The removal comes after the suspend in the channel: once it is here the
  // suspend was passed over.
  EXPECT_TRUE(g_service_seen->wait_for(1));
  st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
  ASSERT_TRUE(SetServiceStatus(g_status, &st));
  power_event(*host, PBT_APMRESUMESUSPEND);
  EXPECT_TRUE(g_service_seen->wait_for(2));
  EXPECT_TRUE(UnregisterDeviceNotification(n));
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwControlsAccepted = 0;
  SetServiceStatus(g_status, &st);
}

TEST(Notify, ServiceHandlerGetsTypeAndData) {
  ScopedHost host(two_disks());
  Seen seen;
  g_service_seen = &seen;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = CreateServiceA(scm, "ZemraNotifyTest", "Notify test", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr);
  ::setenv(kScmServiceEnv, "ZemraNotifyTest", 1);
  g_dispatcher = std::this_thread::get_id();
  char name[] = "ZemraNotifyTest";
  SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
  EXPECT_TRUE(StartServiceCtrlDispatcherA(table));
  ::unsetenv(kScmServiceEnv);
  const std::string d0 = find_disk(host->machine(), "scsi0")["path"];
  EXPECT_EQ(seen.events, (std::vector<std::string>{"device 32772 " + d0 + " dispatcher", "power 7 dispatcher"}));
  DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  g_service_seen = nullptr;
}

}  // namespace
}  // namespace hostsim
