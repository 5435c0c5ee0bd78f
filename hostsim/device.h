// How modules of the simulated host serve devices behind CreateFile paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

// A kernel object behind a HANDLE.
class Object {
 public:
  virtual ~Object() = default;
};

// One opened device. Every call answers synchronously with a Win32 error
// (0 for success); the core turns that into the Win32 call's result, handles
// overlapped completion and injected failures, and journals the request.
class Device : public Object {
 public:
  // The path it was opened by, used in journal entries and fault targets.
  virtual std::string path() const = 0;

  // One control request. `detail` receives a decoded form of the payload for
  // the journal (the core adds code, sizes and the raw input bytes).
  virtual uint32_t ioctl(uint32_t code, const void* in, uint32_t in_size, void* out,
                         uint32_t out_size, uint32_t* returned, json& detail) {
    (void)code; (void)in; (void)in_size; (void)out; (void)out_size; (void)returned; (void)detail;
    return 1;  // ERROR_INVALID_FUNCTION
  }
  // Positioned reads and writes (disks, volumes).
  virtual uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) {
    (void)offset; (void)buf; (void)len; (void)done;
    return 1;
  }
  virtual uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) {
    (void)offset; (void)buf; (void)len; (void)done;
    return 1;
  }
  virtual uint32_t flush() { return 0; }
  virtual uint64_t size() const { return 0; }
};

// Opens the device a path names, or answers nullptr with `error` set
// (ERROR_FILE_NOT_FOUND when the path is not this opener's).
using DeviceOpener =
    std::function<std::shared_ptr<Device>(Host& host, const std::string& path, uint32_t flags,
                                          uint32_t& error)>;

// Modules add their openers from register_modules() (modules.cc); openers are
// tried in the order added until one answers something other than
// ERROR_FILE_NOT_FOUND.
void add_device_opener(DeviceOpener opener);

// Called once by the core before the first device is opened.
void register_modules();

}  // namespace hostsim
