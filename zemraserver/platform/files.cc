/*
 * Whole-file helpers over the Win32 file calls. read_file reads a file into a string in 4 KiB
 * pieces. write_file saves through a temporary file that is flushed and then renamed over the
 * target. zero_file_range overwrites a span of an existing file with zero pieces of up to 4 KiB
 * and then flushes. restrict_to_owner_and_group uses POSIX calls instead and maps their failures
 * to Win32 error numbers. Each function returns 0 or a negated error.
 */
#include "zemraserver/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"

namespace zemra {

using namespace win;

namespace {
constexpr const char* kOwnerOnlySddl = "D:P(A;;FA;;;OW)";
}

int read_file(const std::string& path, std::string& out, bool trim) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    log()->debug("Failed to open file {}: {}", path, e);
    return -static_cast<int>(e);
  }
  // out is cleared only after the file opens, so a file that cannot be opened leaves the caller's
  // string unchanged.
  out.clear();
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      log()->debug("Failed to read file {}: {}", path, e);
      CloseHandle(h);
      return -static_cast<int>(e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  if (trim) {
    // npos means the content is empty or all blanks, and erase(0) then empties it. For example,
    // "value \r\n" keeps indexes 0 to 4 and becomes "value".
    size_t end = out.find_last_not_of(" \t\r\n");
    out.erase(end == std::string::npos ? 0 : end + 1);
  }
  CloseHandle(h);
  return 0;
}

namespace {
constexpr mode_t kOwnerAndGroup = 0640;
}

int restrict_to_owner_and_group(const std::string& path) {
  // O_CREAT creates a missing file with this mode, and the fchmod below also narrows a file that
  // already existed with wider bits.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, kOwnerAndGroup);
  if (fd < 0) {
    // With O_CREAT, ENOENT means a directory is missing, which is reported as path not found;
    // every other open failure is reported as access denied.
    const int e = errno == ENOENT ? static_cast<int>(ERROR_PATH_NOT_FOUND)
                                  : static_cast<int>(ERROR_ACCESS_DENIED);
    log()->debug("Failed to restrict access to {}: {}", path, e);
    return -e;
  }
  const int rc = ::fchmod(fd, kOwnerAndGroup);
  ::close(fd);
  if (rc != 0) {
    log()->debug("Failed to restrict access to {}: {}", path, ERROR_ACCESS_DENIED);
    return -static_cast<int>(ERROR_ACCESS_DENIED);
  }
  return 0;
}

int write_file(const std::string& path, const std::string& bytes, bool owner_only) {
  // WriteFile takes a DWORD count, so a buffer of 4 GiB or more is refused here, before the cast
  // below.
  if (bytes.size() > 0xFFFFFFFFu) {
    log()->error("Failed to write file {}: {}", path, ERROR_INVALID_PARAMETER);
    return -static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  SECURITY_ATTRIBUTES sa{};
  SECURITY_ATTRIBUTES* psa = nullptr;
  if (owner_only) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kOwnerOnlySddl, SDDL_REVISION_1,
                                                              &sa.lpSecurityDescriptor, nullptr)) {
      DWORD e = GetLastError();
      log()->error("Failed to build the security descriptor of {}: {}", path, e);
      // A zero error is replaced by ERROR_GEN_FAILURE so that a failure is never returned as 0.
      return -static_cast<int>(e ? e : ERROR_GEN_FAILURE);
    }
    psa = &sa;
  }
  std::string tmp = path + ".tmp";
  // A temporary left by an earlier run is removed first: created anew, the
  // file gets this call's access rights, never the stale file's.
  DeleteFileA(tmp.c_str());
  HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, psa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // The descriptor is only needed to create the file, so it is freed here whether or not creation
  // succeeded.
  if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) {
    std::fputs("Failed to CreateFile\n", stdout);
    std::fflush(stdout);
    log()->error("Failed to create file {}: {}", tmp, e);
    return -static_cast<int>(e ? e : ERROR_GEN_FAILURE);
  }
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (!ok || written != bytes.size()) {
    // A short count reported as success becomes ERROR_WRITE_FAULT (-29). The flush runs only after
    // a complete write.
    e = ok ? ERROR_WRITE_FAULT : GetLastError();
  } else if (!FlushFileBuffers(h)) {
    e = GetLastError();
  }
  CloseHandle(h);
  // The rename runs only when every earlier step succeeded, so the target is replaced only by a
  // complete, flushed temporary.
  if (!e && !MoveFileExA(tmp.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    e = GetLastError();
  if (e) {
    log()->error("Failed to write file {}: {}", path, e);
    // Any failure after creation removes the temporary, so no partial file is left beside the
    // target.
    DeleteFileA(tmp.c_str());
    return -static_cast<int>(e);
  }
  return 0;
}

int zero_file_range(const std::string& path, uint64_t offset, uint64_t length) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    std::fputs("Failed to CreateFile\n", stdout);
    std::fflush(stdout);
    log()->error("Failed to open file {}: {}", path, e);
    return -static_cast<int>(e);
  }
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<int64_t>(offset);
  // LARGE_INTEGER is signed, so an offset above INT64_MAX is refused as an invalid parameter
  // before any seek.
  if (offset > static_cast<uint64_t>(INT64_MAX) || !SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
    DWORD e = offset > static_cast<uint64_t>(INT64_MAX) ? ERROR_INVALID_PARAMETER : GetLastError();
    log()->error("Failed to seek file to {}", offset);
    CloseHandle(h);
    return -static_cast<int>(e);
  }
  static const std::vector<char> zeros(4096, 0);
  uint64_t left = length;
  while (left > 0) {
    // Each piece is at most 4096 bytes: 5000 bytes go out as 4096 then 904. A length of zero
    // writes nothing but still flushes.
    DWORD piece = static_cast<DWORD>(left < 4096 ? left : 4096);
    DWORD written = 0;
    BOOL ok = WriteFile(h, zeros.data(), piece, &written, nullptr);
    if (!ok || written != piece) {
      DWORD e = ok ? ERROR_WRITE_FAULT : GetLastError();
      log()->error("Failed to write file {}: {}", path, e);
      CloseHandle(h);
      return -static_cast<int>(e);
    }
    left -= piece;
  }
  if (!FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    log()->error("Failed to write file {}: {}", path, e);
    CloseHandle(h);
    return -static_cast<int>(e);
  }
  CloseHandle(h);
  return 0;
}

}  // namespace zemra
