// Win32-shaped windows, message loops and device notifications of the
// simulated host.
//
// A window belongs to the thread that created it; PostMessageW queues to that
// thread, GetMessageW waits on it. RegisterDeviceNotificationW registers a
// window (DEVICE_NOTIFY_WINDOW_HANDLE) or the service-status handle
// (DEVICE_NOTIFY_SERVICE_HANDLE) for what the host's event channel
// (hostsim/events.h) carries: device-interface arrival and removal of one
// interface class (or all, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), or the
// custom events of the device behind a handle. Events are delivered by a
// thread of the host, in channel order, each sent and waited for as Windows
// sends them: to a window as WM_DEVICECHANGE in its thread's GetMessageW, to a
// service as SERVICE_CONTROL_DEVICEEVENT on its dispatcher thread. Power
// events reach every window that is not message-only as WM_POWERBROADCAST, and
// a service that accepts SERVICE_ACCEPT_POWEREVENT as SERVICE_CONTROL_POWEREVENT.
//
// Sizes: WNDCLASSEXW::cbSize and the filter's dbcc_size / dbch_size must be
// set as Windows requires; a wrong one is refused with
// ERROR_INVALID_PARAMETER.
//
// Journal ops: "RegisterDeviceNotification" (type, class or path, error),
// "UnregisterDeviceNotification", "DeviceBroadcast" (delivered: recipient
// kind, event type). Fault op "RegisterDeviceNotification" (target: the
// interface class GUID or the handle's device path).
#pragma once

#include <cstdint>

#include "hostsim/win.h"
#include "hostsim/win_service.h"

namespace hostsim::win {

using HWND = void*;
using HDEVNOTIFY = void*;
using UINT = unsigned int;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(intptr_t{-3});
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
inline constexpr DWORD WS_THICKFRAME = 0x00040000;

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_CUSTOMEVENT = 0x8006;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

inline constexpr DWORD PBT_APMSUSPEND = 4;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 7;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x12;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0xA;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HANDLE hInstance;
  HANDLE hIcon;
  HANDLE hCursor;
  HANDLE hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HANDLE hIconSm;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char16_t dbcc_name[1];
};

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  LONG dbch_nameoffset;
  uint8_t dbch_data[1];
};

ATOM RegisterClassExW(const WNDCLASSEXW* wc);
BOOL UnregisterClassW(LPCWSTR class_name, HANDLE instance);
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HANDLE menu, HANDLE instance,
                     LPVOID param);
// Only the window's own thread may destroy it (ERROR_ACCESS_DENIED otherwise).
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
// 0 for WM_QUIT, -1 on error, else nonzero.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT min, UINT max);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

}  // namespace hostsim::win
