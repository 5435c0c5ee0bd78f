/*
 * Finds the virtual drives of a machine description that can be exposed, and serves byte-range I/O
 * on them. BlockIo turns any offset and length into whole-block calls on its device, splits
 * transfers into chunks of at most kMaxTransfer, and serializes read-modify-write cycles behind a
 * shared mutex. HostDisk opens a Win32 disk path, keeps a pool of open handles, and maps Win32
 * failures to -EIO while remembering the Win32 code in last_error_.
 */
#include "hostsim/tool/expose.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <tuple>

#include "hostsim/win.h"

namespace hostsim::expose {

namespace {

constexpr win::DWORD kGetLengthInfo = 0x0007405C;  // IOCTL_DISK_GET_LENGTH_INFO

bool present(const json& machine, const std::string& instance_id) {
  // Only an explicit "present": false hides a device, and an instance missing from "devices"
  // counts as present.
  for (const auto& d : section(machine, "devices"))
    if (d.value("instance_id", std::string()) == instance_id) return d.value("present", true);
  return true;
}

// For example, down(kBlock + 1) is kBlock, up(kBlock + 1) is 2 * kBlock, and up(0) is 0.
uint64_t down(uint64_t v) { return v / kBlock * kBlock; }
uint64_t up(uint64_t v) { return (v + kBlock - 1) / kBlock * kBlock; }

// Splits a 64-bit offset into the two DWORD halves that positional ReadFile and WriteFile take.
win::OVERLAPPED at(uint64_t offset) {
  win::OVERLAPPED ov{};
  ov.Offset = static_cast<win::DWORD>(offset);
  ov.OffsetHigh = static_cast<win::DWORD>(offset >> 32);
  return ov;
}

}  // namespace

std::vector<Drive> list_drives(const json& machine) {
  struct Keyed {
    uint32_t dg, vd;
    Drive drive;
  };
  std::vector<Keyed> found;
  for (const auto& d : section(machine, "disks")) {
    // Only virtual disks with a vd_key, a device number and a present device record are listed.
    if (d.value("kind", std::string()) != "virtual" || !d.contains("vd_key")) continue;
    Drive v;
    v.disk_id = d.value("id", std::string());
    v.instance_id = d.value("instance_id", std::string());
    if (!d.contains("device_number") || !present(machine, v.instance_id)) continue;
    v.device_number = d.value("device_number", 0u);
    v.size = d.value("size", uint64_t{0});
    const uint32_t key = d.value("vd_key", 0u);
    // dg defaults to the high 16 bits of vd_key and vd is always the low 16 bits, so 0x00020005 is
    // named "dg2-vd5".
    const uint32_t dg = d.value("dg_id", key >> 16), vd = key & 0xFFFF;
    v.name = "dg" + std::to_string(dg) + "-vd" + std::to_string(vd);
    found.push_back({dg, vd, std::move(v)});
  }
  // Drives are sorted by dg and then vd, whatever their order in "disks".
  std::sort(found.begin(), found.end(),
            [](const Keyed& a, const Keyed& b) { return std::tie(a.dg, a.vd) < std::tie(b.dg, b.vd); });
  std::vector<Drive> out;
  for (auto& k : found) out.push_back(std::move(k.drive));
  return out;
}

// ---------------------------------------------------------------------------
int BlockIo::read_aligned(uint64_t off, char* buf, size_t len) {
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(len - done, kMaxTransfer);
    // Stops at the first failing chunk and returns its error; earlier chunks stay written.
    if (int e = dev_.read(off + done, buf + done, n)) return e;
    done += n;
  }
  return 0;
}

int BlockIo::write_aligned(uint64_t off, const char* buf, size_t len) {
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(len - done, kMaxTransfer);
    if (int e = dev_.write(off + done, buf + done, n)) return e;
    done += n;
  }
  return 0;
}

long BlockIo::read(char* buf, size_t len, uint64_t off) {
  // An offset at or past the end reads nothing, and a read that runs past the end is cut short.
  if (off >= size_ || len == 0) return 0;
  len = static_cast<size_t>(std::min<uint64_t>(len, size_ - off));
  if (off % kBlock == 0 && len % kBlock == 0) {
    int e = read_aligned(off, buf, len);
    return e ? e : static_cast<long>(len);
  }
  // Whole blocks around the request, then the bytes asked for.
  const uint64_t first = down(off), end = up(off + len);
  std::vector<char> bounce(end - first);
  if (int e = read_aligned(first, bounce.data(), bounce.size())) return e;
  std::memcpy(buf, bounce.data() + (off - first), len);
  return static_cast<long>(len);
}

long BlockIo::write(const char* buf, size_t len, uint64_t off) {
  if (len == 0) return 0;
  // A write that starts past the end fails, while one that runs past the end is cut short and
  // returns the shorter length.
  if (off >= size_) return -ENOSPC;
  len = static_cast<size_t>(std::min<uint64_t>(len, size_ - off));
  if (off % kBlock == 0 && len % kBlock == 0) {
    // Aligned writes may run together but wait for any read-modify-write, which holds the lock
    // exclusively, so a write-back of stale data cannot overwrite them.
    std::shared_lock<std::shared_mutex> g(rmw_);
    int e = write_aligned(off, buf, len);
    return e ? e : static_cast<long>(len);
  }
  // Read-modify-write of the partial first and last blocks, alone.
  std::unique_lock<std::shared_mutex> g(rmw_);
  const uint64_t first = down(off), end = up(off + len);
  std::vector<char> bounce(end - first);
  // The first block is read only when the write does not start at its beginning.
  if (off != first)
    if (int e = dev_.read(first, bounce.data(), kBlock)) return e;
  const uint64_t last = end - kBlock;
  // The last block is read only when the write ends inside it and that block was not already read
  // as the first; with off = kBlock + 10 and len = 20, one read covers both ends.
  if ((off + len) % kBlock != 0 && (last != first || off == first))
    if (int e = dev_.read(last, bounce.data() + (last - first), kBlock)) return e;
  std::memcpy(bounce.data() + (off - first), buf, len);
  // The whole span is written back, including the unchanged bytes around the request.
  int e = write_aligned(first, bounce.data(), bounce.size());
  return e ? e : static_cast<long>(len);
}

// ---------------------------------------------------------------------------
HostDisk::~HostDisk() {
  // Only idle handles are closed here; a handle that is taken and not given back is not closed.
  for (void* h : idle_) win::CloseHandle(h);
}

// Reuses the most recently returned handle; otherwise it opens a new one with shared read and
// write access.
void* HostDisk::take(uint32_t* error) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  void* h = win::CreateFileA(path_.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                             win::OPEN_EXISTING, 0, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) {
    *error = win::GetLastError();
    // An error of 0 is changed to ERROR_GEN_FAILURE so callers can test for nonzero.
    if (*error == 0) *error = win::ERROR_GEN_FAILURE;
    return nullptr;
  }
  return h;
}

void HostDisk::give(void* h, bool ok) {
  // A handle whose request failed is closed instead of being kept for reuse.
  if (!ok) {
    win::CloseHandle(h);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  idle_.push_back(h);
}

uint32_t HostDisk::open(uint64_t* length) {
  uint32_t error = 0;
  void* h = take(&error);
  if (!h) return error;
  uint64_t len = 0;
  win::DWORD returned = 0;
  // The query must return exactly eight bytes; `length` is written only on success.
  if (!win::DeviceIoControl(h, kGetLengthInfo, nullptr, 0, &len, sizeof len, &returned, nullptr) ||
      returned != sizeof len) {
    error = win::GetLastError();
    give(h, false);
    return error ? error : win::ERROR_GEN_FAILURE;
  }
  *length = len;
  give(h, true);
  return 0;
}

// Runs `request(handle)` on a pooled handle; a failure keeps its Win32
// error (or `fallback` when the host set none) and answers -EIO.
template <class F>
int HostDisk::with_handle(uint32_t fallback, F request) {
  uint32_t error = 0;
  void* h = take(&error);
  if (h) {
    const bool ok = request(h);
    // A short transfer can fail without setting a Win32 error, so the caller's fallback code is
    // used in that case.
    error = ok ? 0 : (win::GetLastError() ? win::GetLastError() : fallback);
    give(h, ok);
  }
  if (!error) return 0;
  // The Win32 code is kept in last_error_, including an open failure from `take`, while the caller
  // receives -EIO.
  last_error_ = error;
  return -EIO;
}

int HostDisk::read(uint64_t offset, void* buf, size_t len) {
  return with_handle(win::ERROR_READ_FAULT, [&](void* h) {
    win::OVERLAPPED ov = at(offset);
    win::DWORD done = 0;
    // A transfer counts as successful only when it moved every byte requested.
    return win::ReadFile(h, buf, static_cast<win::DWORD>(len), &done, &ov) && done == len;
  });
}

int HostDisk::write(uint64_t offset, const void* buf, size_t len) {
  return with_handle(win::ERROR_WRITE_FAULT, [&](void* h) {
    win::OVERLAPPED ov = at(offset);
    win::DWORD done = 0;
    return win::WriteFile(h, buf, static_cast<win::DWORD>(len), &done, &ov) && done == len;
  });
}

int HostDisk::flush() {
  // Failure is reported as -EIO, with ERROR_GEN_FAILURE as the fallback code when the host sets
  // none.
  return with_handle(win::ERROR_GEN_FAILURE, [](void* h) { return win::FlushFileBuffers(h) != 0; });
}

}  // namespace hostsim::expose
