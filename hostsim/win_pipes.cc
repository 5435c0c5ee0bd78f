// Anonymous pipes: the two ends of a buffer, read until every writer is
// gone.
#include <algorithm>
#include <cstring>

#include "hostsim/helpers.h"
#include "hostsim/win_objects.h"

namespace hostsim {

using namespace win;

BOOL read_pipe(PipeEnd& end, LPVOID buffer, DWORD to_read, LPDWORD read) {
  if (end.writer) return fail(ERROR_ACCESS_DENIED);
  auto& b = *end.buf;
  std::unique_lock<std::mutex> l(b.mu);
  // Blocks until data arrives or no writer end remains; an empty buffer with no writers is the
  // pipe's end, reported as ERROR_BROKEN_PIPE.
  b.cv.wait(l, [&] { return !b.data.empty() || b.writers == 0; });
  if (b.data.empty()) return fail(ERROR_BROKEN_PIPE);
  // Takes at most to_read bytes from the front: with 10 buffered and to_read 4, 4 are copied and 6
  // stay for the next read.
  DWORD n = static_cast<DWORD>(std::min<size_t>(to_read, b.data.size()));
  std::memcpy(buffer, b.data.data(), n);
  b.data.erase(0, n);
  if (read) *read = n;
  return TRUE;
}

BOOL write_pipe(PipeEnd& end, LPCVOID buffer, DWORD to_write, LPDWORD written) {
  if (!end.writer) return fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> g(end.buf->mu);
  end.buf->data.append(static_cast<const char*>(buffer), to_write);
  end.buf->cv.notify_all();
  if (written) *written = to_write;
  return TRUE;
}

namespace win {

BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end, SECURITY_ATTRIBUTES*, DWORD) {
  if (!read_end || !write_end) return fail(ERROR_INVALID_PARAMETER);
  auto host = Host::current();
  if (host) {
    // The fault check runs before any buffer is made, so a matching rule leaves both
    // out-parameters untouched.
    if (auto rule = host->faults().check("CreatePipe", "")) return fail(rule->error);
  }
  // Both ends share this buffer; making the writer end raises its writer count, which read_pipe
  // waits on.
  auto buf = std::make_shared<PipeBuffer>();
  *read_end = add_handle(std::make_shared<PipeEnd>(buf, false));
  *write_end = add_handle(std::make_shared<PipeEnd>(buf, true));
  return TRUE;
}

}  // namespace win

// Used by the process module to hand a command's output to its pipe.
bool pipe_write(HANDLE h, const std::string& bytes) {
  auto pipe = find_handle_as<PipeEnd>(h);
  // Returns false for an unknown handle or a read end, and reports no byte count.
  if (!pipe || !pipe->writer) return false;
  std::lock_guard<std::mutex> g(pipe->buf->mu);
  pipe->buf->data += bytes;
  pipe->buf->cv.notify_all();
  return true;
}

}  // namespace hostsim
