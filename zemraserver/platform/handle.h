// Shared handles of open devices and the openers of the kernel driver's
// interfaces.
#pragma once

#include <memory>
#include <string>

#include "zemraserver/platform/win32.h"

namespace zemra {

using win::HANDLE;

// An open device handle shared by its holders.
class ZemraHandle {
 public:
  // The Win32 handle for DeviceIoControl; null means there is none.
  virtual HANDLE NativeHandle() const = 0;
  virtual ~ZemraHandle() = default;
};

// Owns one opened Win32 handle and closes it with its last holder.
class ZemraWinHandle : public ZemraHandle {
 public:
  explicit ZemraWinHandle(HANDLE h) : handle_(h) {}
  ~ZemraWinHandle() override;
  ZemraWinHandle(const ZemraWinHandle&) = delete;
  ZemraWinHandle& operator=(const ZemraWinHandle&) = delete;
  HANDLE NativeHandle() const override { return handle_; }

 private:
  HANDLE handle_;
};

// The driver's main interface, opened for overlapped I/O; empty on failure.
std::shared_ptr<ZemraHandle> open_zemra_interface();
// The virtual NVMe adapter, opened for synchronous I/O; empty on failure.
std::shared_ptr<ZemraHandle> open_vnvme_interface();
// Any device path, read/write, synchronous; empty on failure.
std::shared_ptr<ZemraHandle> open_handle_by_path(const std::string& path);

// Closes `h` unless it is 0 or INVALID_HANDLE_VALUE, then marks it invalid.
void close_handle(HANDLE& h);

}  // namespace zemra
