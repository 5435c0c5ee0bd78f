// Device and power notifications of the running service: the registrations
// for disk arrival and removal and for the kernel driver's custom events,
// their decoding, and the hidden window that receives them in console mode.
// In service mode the control handler hands them over (service_host.cc).
#pragma once

#include <string>
#include <string_view>

#include "zemraserver/platform/win32.h"

namespace zemra {

class ZemraVirtualDrive;

// The custom event's data area: a uint32 code, then the NQN (NUL-terminated).
// At most this many bytes of NQN are read, NUL included.
inline constexpr size_t kDeviceEventNqnMax = 223;

// Registers for disk-interface notifications and for the kernel driver's
// handle notifications on `kernel` (the main interface's Win32 handle). The
// recipient is the service-status handle in service mode, else the hidden
// window. False (logged) when either registration fails; the second is not
// tried after a failed first.
bool RegisterDeviceNotifications(win::HANDLE kernel);
// Gives back each registration that is still held, once.
void UnregisterDeviceNotifications();

// Decodes one broadcast (WM_DEVICECHANGE or SERVICE_CONTROL_DEVICEEVENT) and
// passes it to the current service; nothing happens without one.
void HandleDeviceEvent(win::DWORD event_type, const void* event_data);
// Suspend and resume are logged; nothing else is done.
void HandlePowerEvent(win::DWORD event_type, const void* event_data);

// The NQN of a custom event broadcast: read from the data area after the
// code, never past the broadcast's size nor past kDeviceEventNqnMax bytes.
// False when the broadcast is too short to hold the code.
bool decode_custom_event(const win::DEV_BROADCAST_HANDLE* b, uint32_t& code,
                         std::string& nqn);

// First arrival of a new virtual drive's disk: its partition layout is
// deleted, its write cache switched on (failures logged at debug level).
void clean_vd_layout(const ZemraVirtualDrive& vd);
void enable_vd_write_cache(const ZemraVirtualDrive& vd);

// Erases from the end of `s` every character in `chars`, stopping at the
// first that is not.
void rtrim(std::string& s, std::string_view chars);
// `s` without trailing blanks, tabs, carriage returns and line feeds.
std::string rtrim_whitespace(const std::string& s);

// The console-mode notification window: a thread with a hidden window of
// class "ConsoleRegisterDeviceEvents" that registers the notifications for
// `kernel`, pumps its messages until WM_QUIT and then gives the
// registrations back.
void start_console_window_thread(win::HANDLE kernel);
// Posts WM_QUIT to the window and waits for the thread (no-op when none).
void stop_console_window_thread();
// The hidden window, null while there is none.
win::HWND console_window();

// The window procedure of that window (tests drive it directly).
win::LRESULT console_window_proc(win::HWND hwnd, win::UINT msg,
                                          win::WPARAM wparam,
                                          win::LPARAM lparam);

}  // namespace zemra
