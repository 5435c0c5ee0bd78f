// The kernel objects behind the host's handles (events, files, devices,
// pipes) and what the Win32-shaped calls on them share: win_events.cc,
// win_files.cc, win_devices.cc, win_overlapped.cc and win_pipes.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hostsim/device.h"
#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win.h"

namespace hostsim {

class EventObject : public Object {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  void set() {
    std::lock_guard<std::mutex> g(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    signalled_ = false;
  }
  bool wait(win::DWORD ms) {
    std::unique_lock<std::mutex> l(mu_);
    auto ready = [&] { return signalled_; };
    if (ms == win::INFINITE) {
      cv_.wait(l, ready);
    } else if (!cv_.wait_for(l, std::chrono::milliseconds(ms), ready)) {
      return false;
    }
    if (!manual_) signalled_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool manual_;
  bool signalled_;
};

class FileObject : public Object {
 public:
  FileObject(int fd, std::string path, win::DWORD flags) : fd(fd), path(std::move(path)), flags(flags) {}
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::string path;
  win::DWORD flags;
};

class DeviceObject : public Object {
 public:
  DeviceObject(std::shared_ptr<Device> dev, win::DWORD flags) : dev(std::move(dev)), flags(flags) {}
  std::shared_ptr<Device> dev;
  win::DWORD flags;
  std::mutex mu;
  uint64_t pos = 0;
};

struct PipeBuffer {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  int writers = 0;
};

class PipeEnd : public Object {
 public:
  PipeEnd(std::shared_ptr<PipeBuffer> buf, bool writer) : buf(std::move(buf)), writer(writer) {
    if (writer) {
      std::lock_guard<std::mutex> g(this->buf->mu);
      ++this->buf->writers;
    }
  }
  ~PipeEnd() override {
    if (writer) {
      std::lock_guard<std::mutex> g(buf->mu);
      --buf->writers;
      buf->cv.notify_all();
    }
  }
  std::shared_ptr<PipeBuffer> buf;
  bool writer;
};

// The Win32 error of an errno value.
win::DWORD win_error_of(int e);
// How a fault rule is named in the journal.
const char* mode_text(FaultMode m);
// Sets or resets the event of a handle (none when it is not one).
void signal_event(win::HANDLE h);
void reset_event(win::HANDLE h);
// Ends a request. An overlapped request records its status in the OVERLAPPED
// and signals its event; a pending one then answers FALSE/ERROR_IO_PENDING.
win::BOOL finish(bool overlapped, win::OVERLAPPED* ov, bool pending, win::DWORD error, win::DWORD bytes,
                 win::LPDWORD count);
// Whether `p` is a "\\.\" or "\\?\" path.
bool is_device_path(const std::string& p);
// Opens the device at `path` through the modules' openers (CreateFile).
win::HANDLE open_device(Host* host, const std::string& path, win::DWORD flags);
// Reads from and writes to a pipe's end (ReadFile, WriteFile).
win::BOOL read_pipe(PipeEnd& end, win::LPVOID buffer, win::DWORD to_read, win::LPDWORD read);
win::BOOL write_pipe(PipeEnd& end, win::LPCVOID buffer, win::DWORD to_write, win::LPDWORD written);

}  // namespace hostsim
