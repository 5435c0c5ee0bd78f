// Files of this machine's file system: opening (devices are opened by
// win_devices.cc), reading, writing and flushing them through the
// durability model, seeking, sizes, deleting and renaming.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "hostsim/durability.h"
#include "hostsim/helpers.h"
#include "hostsim/win_objects.h"

namespace hostsim {

using namespace win;

// Maps an errno to the nearest Win32 error. EIO and any errno not listed become ERROR_GEN_FAILURE.
DWORD win_error_of(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}


const char* mode_text(FaultMode m) { return to_string(m); }

// True only for a four-character prefix of two backslashes, then '.' or '?', then a backslash. For
// example "\\.\X" matches; "\\server\share" does not.
bool is_device_path(const std::string& p) {
  return p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && (p[2] == '.' || p[2] == '?') &&
         p[3] == '\\';
}

namespace win {

// The CreateFile fault rule is checked on the raw path before anything else, so it can fail device
// opens as well as file opens. A rule with error 0 fails with ERROR_GEN_FAILURE.
HANDLE CreateFileA(LPCSTR path_c, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attrs,
                   DWORD disposition, DWORD flags, HANDLE) {
  (void)share;  // sharing is not enforced
  if (!path_c) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path(path_c);
  auto host = Host::current();
  if (host) {
    if (auto rule = host->faults().check("CreateFile", path)) {
      host->journal().record("CreateFile", {{"path", path}, {"error", rule->error},
                                            {"fault", mode_text(rule->mode)}});
      SetLastError(rule->error ? rule->error : ERROR_GEN_FAILURE);
      return INVALID_HANDLE_VALUE;
    }
  }

  if (is_device_path(path)) return open_device(host.get(), path, flags);

  int oflags = O_CLOEXEC;
  // Append mode needs FILE_APPEND_DATA without GENERIC_WRITE. For example FILE_APPEND_DATA gives
  // O_WRONLY|O_APPEND, GENERIC_READ|FILE_APPEND_DATA gives O_RDWR|O_APPEND, and
  // GENERIC_WRITE|FILE_APPEND_DATA gives plain O_WRONLY. No access bits at all opens read-only.
  const bool append = (access & FILE_APPEND_DATA) != 0 && (access & GENERIC_WRITE) == 0;
  bool rd = (access & GENERIC_READ) != 0, wr = (access & GENERIC_WRITE) != 0 || append;
  oflags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (append) oflags |= O_APPEND;
  // An unknown disposition is refused before the file system is touched.
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  struct stat st{};
  // Whether the file existed before the open decides the ERROR_ALREADY_EXISTS answer at the end. A
  // directory is refused here as access denied, whatever the disposition.
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  bool private_file = owner_only(attrs);
  // The mode only applies when open creates the file, and the process umask still applies to it.
  int fd = ::open(path.c_str(), oflags, private_file ? 0600 : 0644);
  if (fd < 0) {
    DWORD e = win_error_of(errno);
    // ENOENT is split in two. If the parent directory is also missing, the error is
    // ERROR_PATH_NOT_FOUND. For example "a/b/c" with no "a/b" gives PATH_NOT_FOUND, while a bare
    // name checks ".". For "/x" the parent text is empty, so the error stays FILE_NOT_FOUND.
    if (errno == ENOENT) {
      auto slash = path.find_last_of('/');
      std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
      struct stat pst{};
      if (!parent.empty() && ::stat(parent.c_str(), &pst) != 0) e = ERROR_PATH_NOT_FOUND;
    }
    // Only opens with write access are journaled, on failure and on success.
    if (host && wr)
      host->journal().record("CreateFile", {{"path", path}, {"disposition", disposition},
                                            {"error", e}});
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  // fchmod narrows a file that already existed, since open's mode argument did not apply to it.
  if (private_file) ::fchmod(fd, 0600);  // also when it existed before
  if (host && wr)
    host->journal().record("CreateFile", {{"path", path}, {"disposition", disposition},
                                          {"owner_only", private_file}, {"error", 0}});
  // Success still sets ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file
  // already there; otherwise the last error is cleared.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                     ? 183u  // ERROR_ALREADY_EXISTS
                     : 0u);
  return add_handle(std::make_shared<FileObject>(fd, path, flags));
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attrs,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The UTF-16 path is converted to UTF-8 and the narrow call does all the work, including the
  // fault check and the device dispatch.
  std::string narrow = utf16_to_utf8(std::u16string_view(path, wlen(path)));
  return CreateFileA(narrow.c_str(), access, share, attrs, disposition, flags, template_file);
}

namespace {

// The file or device a read or write goes to, and whether it completes
// through its OVERLAPPED, whose event is then reset.
struct IoTarget {
  std::shared_ptr<FileObject> file;
  std::shared_ptr<DeviceObject> dev;
  std::string path;
  bool overlapped = false;
};

// Fails for any object that is neither a file nor a device, and callers report that as
// ERROR_INVALID_HANDLE. The OVERLAPPED's event is reset even when the I/O will complete
// synchronously.
bool io_target(const std::shared_ptr<Object>& obj, const OVERLAPPED* ov, IoTarget& t) {
  t.file = std::dynamic_pointer_cast<FileObject>(obj);
  t.dev = std::dynamic_pointer_cast<DeviceObject>(obj);
  if (t.file) {
    t.path = t.file->path;
    t.overlapped = ov && (t.file->flags & FILE_FLAG_OVERLAPPED);
  } else if (t.dev) {
    t.path = t.dev->dev->path();
    t.overlapped = ov && (t.dev->flags & FILE_FLAG_OVERLAPPED);
  } else {
    return false;
  }
  if (ov && ov->hEvent) reset_event(ov->hEvent);
  return true;
}

// Joins the two halves into one 64-bit offset, e.g. OffsetHigh 1 and Offset 0x10 give 0x100000010.
uint64_t ov_offset(const OVERLAPPED* ov) { return uint64_t(ov->OffsetHigh) << 32 | ov->Offset; }

// Runs `op(offset, done)` at the OVERLAPPED's offset, or at the device's own
// position, which then moves past the bytes done.
template <class F>
DWORD device_io(DeviceObject& dev, const OVERLAPPED* ov, DWORD* done, F op) {
  // The lock serialises the shared position between reads, writes and seeks on the same device
  // handle.
  std::lock_guard<std::mutex> g(dev.mu);
  DWORD error = op(ov ? ov_offset(ov) : dev.pos, done);
  if (!ov) dev.pos += *done;
  return error;
}

}  // namespace

// Pipe ends are served first and see no fault rules or journal. On a file, passing an OVERLAPPED
// reads with pread at its offset even if the handle is not overlapped, and the file position does
// not move. A read that reaches end of file succeeds with fewer bytes. Successful reads are not
// journaled.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD to_read, LPDWORD read, OVERLAPPED* ov) {
  auto obj = find_handle(h);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (read && !ov) *read = 0;

  if (auto pipe = std::dynamic_pointer_cast<PipeEnd>(obj)) return read_pipe(*pipe, buffer, to_read, read);

  auto host = Host::current();
  IoTarget t;
  if (!io_target(obj, ov, t)) return fail(ERROR_INVALID_HANDLE);
  const auto& [file, dev, path, overlapped] = t;
  std::optional<FaultRule> rule;
  if (host) rule = host->faults().check("ReadFile", path);
  if (rule && (rule->mode == FaultMode::kImmediate || rule->mode == FaultMode::kPending)) {
    host->journal().record("ReadFile", {{"path", path}, {"size", to_read},
                                        {"fault", mode_text(rule->mode)}, {"error", rule->error}});
    return finish(overlapped, ov, rule->mode == FaultMode::kPending, rule->error, 0, read);
  }
  DWORD want = to_read;
  // A Partial fault reads only half the request (4096 becomes 2048), then reports the rule's error
  // unless the read itself failed.
  if (rule && rule->mode == FaultMode::kPartial) want = to_read / 2;
  DWORD done = 0, error = 0;
  if (file) {
    while (done < want) {
      ssize_t n = ov ? ::pread(file->fd, static_cast<char*>(buffer) + done, want - done,
                               static_cast<off_t>(ov_offset(ov) + done))
                     : ::read(file->fd, static_cast<char*>(buffer) + done, want - done);
      // EINTR is retried; any other error ends the loop and keeps the bytes already read in done.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = win_error_of(errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<DWORD>(n);
    }
  } else {
    error = device_io(*dev, ov, &done, [&](uint64_t off, DWORD* n) {
      return dev->dev->read(off, buffer, want, n);
    });
  }
  if (rule && rule->mode == FaultMode::kPartial && !error) error = rule->error;
  // PendingOk hands the real result back as a pending completion, but only for overlapped I/O.
  bool pending = rule && rule->mode == FaultMode::kPendingOk;
  return finish(overlapped, ov, pending && overlapped, error, done, read);
}

// Follows ReadFile's steps for pipes, targets and faults. For files, any write of at least one
// byte with a current host first builds a WriteRecord from the path, descriptor, starting offset
// and length, before the bytes change.
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD to_write, LPDWORD written, OVERLAPPED* ov) {
  auto obj = find_handle(h);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (written && !ov) *written = 0;

  if (auto pipe = std::dynamic_pointer_cast<PipeEnd>(obj)) return write_pipe(*pipe, buffer, to_write, written);

  auto host = Host::current();
  IoTarget t;
  if (!io_target(obj, ov, t)) return fail(ERROR_INVALID_HANDLE);
  const auto& [file, dev, path, overlapped] = t;
  std::optional<FaultRule> rule;
  if (host) rule = host->faults().check("WriteFile", path);
  json entry = {{"path", path}, {"size", to_write}};
  if (rule) entry["fault"] = mode_text(rule->mode);
  if (rule && (rule->mode == FaultMode::kImmediate || rule->mode == FaultMode::kPending)) {
    entry["written"] = 0;
    entry["error"] = rule->error;
    host->journal().record("WriteFile", entry);
    return finish(overlapped, ov, rule->mode == FaultMode::kPending, rule->error, 0, written);
  }
  DWORD want = to_write;
  if (rule && rule->mode == FaultMode::kPartial) want = to_write / 2;
  DWORD done = 0, error = 0;
  if (file) {
    std::optional<WriteRecord> undo;
    if (host && want) {
      // Where a write without an OVERLAPPED lands: the file's position, or
      // its end for a handle that appends.
      struct stat st{};
      // If fstat fails the handle is treated as not appending, and the offset falls back to the
      // current file position.
      const bool appends = (::fcntl(file->fd, F_GETFL) & O_APPEND) && ::fstat(file->fd, &st) == 0;
      uint64_t at = ov        ? ov_offset(ov)
                    : appends ? static_cast<uint64_t>(st.st_size)
                              : static_cast<uint64_t>(std::max<off_t>(0, ::lseek(file->fd, 0, SEEK_CUR)));
      undo.emplace(*host, file->path, file->fd, at, want);
    }
    while (done < want) {
      const char* p = static_cast<const char*>(buffer) + done;
      ssize_t n = ov ? ::pwrite(file->fd, p, want - done,
                                static_cast<off_t>(ov_offset(ov) + done))
                     : ::write(file->fd, p, want - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 would make the loop spin, so it ends the loop with
      // ERROR_WRITE_FAULT.
      if (n <= 0) {
        error = n < 0 ? win_error_of(errno) : ERROR_WRITE_FAULT;
        break;
      }
      done += static_cast<DWORD>(n);
    }
  } else {
    error = device_io(*dev, ov, &done, [&](uint64_t off, DWORD* n) {
      return dev->dev->write(off, buffer, want, n);
    });
  }
  if (rule && rule->mode == FaultMode::kPartial && !error) error = rule->error;
  entry["written"] = done;
  entry["error"] = error;
  // File writes are always journaled when there is a host. Device writes are journaled only when a
  // fault rule matched.
  if (host && (file || rule)) host->journal().record("WriteFile", entry);
  bool pending = rule && rule->mode == FaultMode::kPendingOk;
  return finish(overlapped, ov, pending && overlapped, error, done, written);
}

// Flushing a pipe end succeeds and does nothing. The fault rule covers files and devices; only
// file flushes are journaled.
BOOL FlushFileBuffers(HANDLE h) {
  auto obj = find_handle(h);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  if (std::dynamic_pointer_cast<PipeEnd>(obj)) return TRUE;
  IoTarget t;
  if (!io_target(obj, nullptr, t)) return fail(ERROR_INVALID_HANDLE);
  const auto& [file, dev, path, overlapped] = t;
  auto host = Host::current();
  if (host) {
    if (auto rule = host->faults().check("FlushFileBuffers", path)) {
      host->journal().record("FlushFileBuffers", {{"path", path}, {"error", rule->error},
                                                  {"fault", mode_text(rule->mode)}});
      return fail(rule->error ? rule->error : ERROR_GEN_FAILURE);
    }
  }
  if (file) {
    // An fsync EINVAL, which descriptors without sync support return, counts as success.
    // note_flushed runs only after a flush that succeeded.
    DWORD e = ::fsync(file->fd) != 0 && errno != EINVAL ? win_error_of(errno) : 0;
    if (host && !e) note_flushed(*host, path);
    if (host) host->journal().record("FlushFileBuffers", {{"path", path}, {"error", e}});
    return e ? fail(e) : TRUE;
  }
  DWORD e = dev->dev->flush();
  return e ? fail(e) : TRUE;
}

// Seeks are not fault-checked or journaled. On a file, lseek's EINVAL becomes 131,
// ERROR_NEGATIVE_SEEK.
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_pos, DWORD method) {
  auto obj = find_handle(h);
  if (auto file = std::dynamic_pointer_cast<FileObject>(obj)) {
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
    off_t r = ::lseek(file->fd, static_cast<off_t>(distance.QuadPart), whence);
    if (r < 0) return fail(errno == EINVAL ? 131u /* ERROR_NEGATIVE_SEEK */ : win_error_of(errno));
    if (new_pos) new_pos->QuadPart = r;
    return TRUE;
  }
  if (auto dev = std::dynamic_pointer_cast<DeviceObject>(obj)) {
    std::lock_guard<std::mutex> g(dev->mu);
    // The device position is computed here. For example, pos 100 with FILE_CURRENT and -200 gives
    // -100, which is refused with 131 and leaves pos unchanged. Positions past the device's size
    // are accepted.
    int64_t base = method == FILE_BEGIN     ? 0
                   : method == FILE_CURRENT ? static_cast<int64_t>(dev->pos)
                                            : static_cast<int64_t>(dev->dev->size());
    if (method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
    int64_t p = base + distance.QuadPart;
    if (p < 0) return fail(131);
    dev->pos = static_cast<uint64_t>(p);
    if (new_pos) new_pos->QuadPart = p;
    return TRUE;
  }
  return fail(ERROR_INVALID_HANDLE);
}

// The size is written without a null check, so callers must pass a non-null size.
BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
  auto obj = find_handle(h);
  if (auto file = std::dynamic_pointer_cast<FileObject>(obj)) {
    struct stat st{};
    if (::fstat(file->fd, &st) != 0) return fail(win_error_of(errno));
    size->QuadPart = st.st_size;
    return TRUE;
  }
  if (auto dev = std::dynamic_pointer_cast<DeviceObject>(obj)) {
    size->QuadPart = static_cast<int64_t>(dev->dev->size());
    return TRUE;
  }
  return fail(ERROR_INVALID_HANDLE);
}

BOOL DeleteFileA(LPCSTR path) {
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  auto host = Host::current();
  if (host) {
    if (auto rule = host->faults().check("DeleteFile", path)) {
      host->journal().record("DeleteFile", {{"path", path}, {"error", rule->error}});
      return fail(rule->error ? rule->error : ERROR_GEN_FAILURE);
    }
  }
  struct stat st{};
  // Directories are refused as access denied instead of being removed. note_removed runs only
  // after a successful unlink.
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  DWORD e = ::unlink(path) == 0 ? 0 : win_error_of(errno);
  if (host && !e) note_removed(*host, path);
  if (host) host->journal().record("DeleteFile", {{"path", path}, {"error", e}});
  return e ? fail(e) : TRUE;
}

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  if (!from || !to) return fail(ERROR_INVALID_PARAMETER);
  auto host = Host::current();
  std::string target = std::string(from) + " " + to;
  if (host) {
    if (auto rule = host->faults().check("MoveFileEx", target)) {
      host->journal().record("MoveFileEx", {{"from", from}, {"to", to}, {"error", rule->error},
                                            {"fault", mode_text(rule->mode)}});
      return fail(rule->error ? rule->error : ERROR_GEN_FAILURE);
    }
  }
  DWORD e = 0;
  struct stat st{};
  // Without MOVEFILE_REPLACE_EXISTING any existing target fails with 183, ERROR_ALREADY_EXISTS.
  // With the flag, a directory target is still refused, and rename replaces a file target in one
  // step.
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::stat(to, &st) == 0) {
    e = 183;  // ERROR_ALREADY_EXISTS
  } else if (::stat(to, &st) == 0 && S_ISDIR(st.st_mode)) {
    e = ERROR_ACCESS_DENIED;
  } else if (::rename(from, to) != 0) {
    e = win_error_of(errno);
  } else if (host) {
    note_renamed(*host, from, to);
  }
  // With MOVEFILE_WRITE_THROUGH the target's directory is fsynced so the new name is flushed too.
  // The directory of "/x" is "/", and that of a bare name is ".". If the directory cannot be
  // opened the move still counts as succeeded.
  if (!e && (flags & MOVEFILE_WRITE_THROUGH)) {
    std::string dir(to);
    auto slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // Every move that passes the fault check is journaled, whether it failed or succeeded.
  if (host) host->journal().record("MoveFileEx", {{"from", from}, {"to", to}, {"error", e}});
  return e ? fail(e) : TRUE;
}

}  // namespace win

}  // namespace hostsim
