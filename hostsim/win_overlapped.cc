// Overlapped completion: how a request ends, and its result asked for
// later.
#include "hostsim/helpers.h"
#include "hostsim/win_objects.h"

namespace hostsim {

using namespace win;

// Ends a request. An overlapped request records its status in the OVERLAPPED
// and signals its event; a pending one then answers FALSE/ERROR_IO_PENDING.
BOOL finish(bool overlapped, OVERLAPPED* ov, bool pending, DWORD error, DWORD bytes,
            LPDWORD count) {
  if (overlapped) {
    ov->Internal = error;
    ov->InternalHigh = bytes;
    if (ov->hEvent) signal_event(ov->hEvent);
    if (pending) return fail(ERROR_IO_PENDING);
  }
  if (count) *count = bytes;
  if (error) return fail(error);
  return TRUE;
}

namespace win {

BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, LPDWORD transferred, BOOL wait) {
  if (!ov) return fail(ERROR_INVALID_PARAMETER);
  if (!find_handle(h)) return fail(ERROR_INVALID_HANDLE);
  if (ov->Internal == ERROR_IO_PENDING) {
    if (!wait) return fail(996);  // ERROR_IO_INCOMPLETE
    if (ov->hEvent) {
      while (ov->Internal == ERROR_IO_PENDING) WaitForSingleObject(ov->hEvent, 50);
    }
  }
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (ov->Internal != 0) return fail(static_cast<DWORD>(ov->Internal));
  return TRUE;
}

}  // namespace win

}  // namespace hostsim
