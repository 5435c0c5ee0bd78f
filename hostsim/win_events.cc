// Kernel objects of the simulated host: the thread's last error, handles
// closed, events waited on, sleeping and the tick count.
#include <chrono>
#include <thread>

#include "hostsim/helpers.h"
#include "hostsim/win_objects.h"

namespace hostsim {

using namespace win;

namespace {

thread_local DWORD t_last_error = 0;

}  // namespace

void signal_event(HANDLE h) {
  if (auto ev = find_handle_as<EventObject>(h)) ev->set();
}
void reset_event(HANDLE h) {
  if (auto ev = find_handle_as<EventObject>(h)) ev->reset();
}

namespace win {

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

BOOL CloseHandle(HANDLE h) {
  if (!remove_handle(h)) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  return add_handle(std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE));
}

BOOL SetEvent(HANDLE h) {
  auto ev = find_handle_as<EventObject>(h);
  if (!ev) return fail(ERROR_INVALID_HANDLE);
  ev->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto ev = find_handle_as<EventObject>(h);
  if (!ev) return fail(ERROR_INVALID_HANDLE);
  ev->reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto obj = find_handle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (auto ev = std::dynamic_pointer_cast<EventObject>(obj))
    return ev->wait(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  // Processes of the host have ended by the time their handle is returned.
  return WAIT_OBJECT_0;
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace win

}  // namespace hostsim
