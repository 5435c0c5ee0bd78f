// zemra-hostsim expose: the host's virtual-drive disks as files of a FUSE
// mount, so that Linux programs (fio, mkfs, fsck) can use them.
//
// Each file is one disk, opened as any Windows program opens a disk: the
// host's CreateFile on "\\.\PHYSICALDRIVE<n>", ReadFile, WriteFile,
// FlushFileBuffers and IOCTL_DISK_GET_LENGTH_INFO. The disk takes whole
// 4096-byte blocks; BlockIo turns byte requests into block requests the way
// a disk driver does (whole blocks for reads, read-modify-write for writes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hostsim/host.h"

namespace hostsim::expose {

inline constexpr uint64_t kBlock = 4096;
// Largest transfer handed to the disk in one call.
inline constexpr size_t kMaxTransfer = 1u << 20;

// Exit codes of the verb.
enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,       // the mount failed or the loop ended with an error
  kExitUsage = 2,
  kExitNoFuse = 3,       // /dev/fuse cannot be used
  kExitMountPoint = 4,   // not a directory, or already a mount point
  kExitNoDrives = 5,     // the host has no virtual-drive disks
  kExitNoService = 6,    // a disk does not answer: no service serves it
};

// A virtual-drive disk of the host as the mount shows it.
struct Drive {
  std::string name;         // "dg<group>-vd<drive>"
  std::string disk_id;      // the host's disk id
  std::string instance_id;  // its device instance (a re-created disk has a new one)
  uint32_t device_number = 0;
  uint64_t size = 0;        // bytes, as the host describes the disk

  std::string path() const { return "\\\\.\\PHYSICALDRIVE" + std::to_string(device_number); }
  bool same_disk(const Drive& o) const {
    return disk_id == o.disk_id && instance_id == o.instance_id && device_number == o.device_number;
  }
};

// The virtual-drive disks of a machine view that are present, by name.
std::vector<Drive> list_drives(const json& machine);

// Block access to one disk: offsets and lengths are multiples of kBlock and
// lengths at most kMaxTransfer. Results: 0 or -errno.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual int read(uint64_t offset, void* buf, size_t len) = 0;
  virtual int write(uint64_t offset, const void* buf, size_t len) = 0;
  virtual int flush() = 0;
};

// Byte requests on a disk of `size` bytes (a multiple of kBlock). Reads and
// writes clip at the end; a write that starts at or past the end gets
// -ENOSPC. Writes that cover a block only in part read it first; they run
// alone, so that a concurrent write to the same block is never undone.
class BlockIo {
 public:
  BlockIo(BlockDevice& dev, uint64_t size) : dev_(dev), size_(size) {}
  // Bytes read (0 at or past the end) or -errno.
  long read(char* buf, size_t len, uint64_t off);
  // Bytes written or -errno.
  long write(const char* buf, size_t len, uint64_t off);
  int flush() { return dev_.flush(); }
  uint64_t size() const { return size_; }

 private:
  int read_aligned(uint64_t off, char* buf, size_t len);
  int write_aligned(uint64_t off, const char* buf, size_t len);

  BlockDevice& dev_;
  uint64_t size_;
  std::shared_mutex rmw_;  // shared: whole-block writes; exclusive: read-modify-write
};

// A disk of the host through its Win32 calls. Several threads use it at
// once: each request takes an open handle of a small pool (or opens one);
// a handle that failed a request is closed, not reused.
class HostDisk : public BlockDevice {
 public:
  explicit HostDisk(std::string path) : path_(std::move(path)) {}
  ~HostDisk() override;
  // Opens a first handle and reads the disk's length; 0 or the Win32 error.
  uint32_t open(uint64_t* length);
  int read(uint64_t offset, void* buf, size_t len) override;
  int write(uint64_t offset, const void* buf, size_t len) override;
  int flush() override;
  // The Win32 error of the last failed request (0 if none failed).
  uint32_t last_error() const { return last_error_.load(); }

 private:
  void* take(uint32_t* error);
  void give(void* h, bool ok);
  template <class F>
  int with_handle(uint32_t fallback, F request);

  std::string path_;
  std::mutex mu_;
  std::vector<void*> idle_;
  std::atomic<uint32_t> last_error_{0};
};

// The verb: mounts the file system at `mountpoint` for the host in
// `host_dir` and serves it until Ctrl-C, SIGTERM or an unmount. Returns an
// exit code of Exit.
int run(const std::string& host_dir, const std::string& mountpoint);

}  // namespace hostsim::expose
