/*
 * Runs an external command with its standard output sent into an anonymous pipe and reads the pipe
 * until the child's end closes. It then waits for the child and maps its exit status to 0 or -5.
 * Failures while setting up give -40. The sleep helpers convert their argument to milliseconds for
 * Sleep.
 */
#include "zemraserver/platform/exec.h"

#include <cstring>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/handle.h"

namespace zemra {

using namespace win;

int os_exec(const std::string& command_line, std::string& out, int* exit_code) {
  SECURITY_ATTRIBUTES sa{};
  sa.bInheritHandle = TRUE;
  HANDLE rd = INVALID_HANDLE_VALUE, wr = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&rd, &wr, &sa, 0)) {
    log()->error("Create stdout pipe pair failed.({})\n", GetLastError());
    return -40;
  }
  STARTUPINFOA si{};
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  // CreateProcessA may write into its command-line buffer, so it gets a writable copy that ends in
  // NUL.
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    DWORD e = GetLastError();
    log()->debug("os_exec ({})\n", command_line);
    log()->error("os_exec launch failed. ({})\n", e);
    close_handle(rd);
    close_handle(wr);
    return -40;
  }
  // Once the parent closes its copy of the write end, ReadFile reports end of file when the child
  // exits; while that copy stays open the loop keeps blocking.
  close_handle(wr);
  char buf[64];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(rd, buf, sizeof buf, &n, nullptr) || n == 0) break;
    // strnlen keeps only the bytes before the first NUL of each piece: a 64-byte read of "ab\0cd"
    // followed by 59 'x' appends only "ab".
    out.append(buf, strnlen(buf, n));
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  BOOL have_code = GetExitCodeProcess(pi.hProcess, &code);
  close_handle(pi.hProcess);
  close_handle(pi.hThread);
  close_handle(rd);
  if (exit_code) *exit_code = static_cast<int>(code);
  if (!have_code || code != 0) {
    log()->debug("os_exec ({}) exited with {}", command_line, code);
    return -5;
  }
  return 0;
}

void os_sleep(int seconds) { Sleep(static_cast<DWORD>(seconds) * 1000); }

void os_msleep(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

}  // namespace zemra
