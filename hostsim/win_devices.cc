// Devices behind "\\.\" and "\\?\" paths: the modules' openers and device
// I/O control with failure injection and journaling.
#include <mutex>
#include <vector>

#include "hostsim/helpers.h"
#include "hostsim/win_objects.h"

namespace hostsim {

using namespace win;

namespace {

// Guards the single call of register_modules, which happens on the first device open and not at
// static initialisation.
std::once_flag g_modules_once;
std::mutex g_openers_mu;
// Allocated on first use and never destroyed, so the list survives static destruction; every
// access goes through g_openers_mu.
std::vector<DeviceOpener>& openers() {
  static auto* v = new std::vector<DeviceOpener>;
  return *v;
}

}  // namespace

void ensure_modules_registered() {
  std::call_once(g_modules_once, [] { register_modules(); });
}

// Openers are asked in the order they were added, so an earlier opener wins a path that two
// openers would both accept.
void add_device_opener(DeviceOpener opener) {
  std::lock_guard<std::mutex> g(g_openers_mu);
  openers().push_back(std::move(opener));
}

HANDLE open_device(Host* host, const std::string& path, DWORD flags) {
  if (!host) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ensure_modules_registered();
  // The list is copied under the lock and the openers run on the copy, so the mutex is not held
  // while an opener builds its device.
  std::vector<DeviceOpener> list;
  {
    std::lock_guard<std::mutex> g(g_openers_mu);
    list = openers();
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::shared_ptr<Device> dev;
  // Each opener starts from ERROR_FILE_NOT_FOUND, meaning the path is not its own. The search
  // stops at the first device or at any other error, e.g. an opener answering ERROR_ACCESS_DENIED
  // ends it even if a later opener would accept.
  for (auto& op : list) {
    error = ERROR_FILE_NOT_FOUND;
    dev = op(*host, path, flags, error);
    if (dev || error != ERROR_FILE_NOT_FOUND) break;
  }
  host->journal().record("CreateFile", {{"path", path}, {"device", true},
                                        {"overlapped", (flags & FILE_FLAG_OVERLAPPED) != 0},
                                        {"error", dev ? 0u : error}});
  if (!dev) {
    // An opener that declines with error 0 still fails the open, as ERROR_GEN_FAILURE.
    SetLastError(error ? error : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(0);
  return add_handle(std::make_shared<DeviceObject>(std::move(dev), flags));
}

// Empty for handles that are unknown or not devices.
std::string device_path_of(win::HANDLE h) {
  auto dev = std::dynamic_pointer_cast<DeviceObject>(find_handle(h));
  return dev && dev->dev ? dev->dev->path() : std::string();
}

namespace win {

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, OVERLAPPED* ov) {
  auto obj = find_handle(h);
  if (!obj) return fail(ERROR_INVALID_HANDLE);
  auto dev = std::dynamic_pointer_cast<DeviceObject>(obj);
  if (!dev) return fail(ERROR_INVALID_FUNCTION);
  if ((in_size && !in) || (out_size && !out)) return fail(ERROR_INVALID_PARAMETER);
  // A pending answer is possible only when the caller passes an OVERLAPPED and the handle was
  // opened with FILE_FLAG_OVERLAPPED. The event is reset either way.
  bool overlapped = ov && (dev->flags & FILE_FLAG_OVERLAPPED);
  if (ov && ov->hEvent) reset_event(ov->hEvent);
  if (returned && !overlapped) *returned = 0;

  auto host = Host::current();
  std::string path = dev->dev->path();
  JournalFields entry;
  entry.text("code", code_text(code))
      .text("path", path)
      .number("in_size", in_size)
      .number("out_size", out_size)
      .text("in", host ? host->journal().payload(in, in_size) : std::string());
  std::optional<FaultRule> rule;
  // The fault target is the code's text, a space, then the device path.
  if (host) rule = host->faults().check("DeviceIoControl", code_text(code) + " " + path);

  DWORD error = 0, done = 0;
  bool pending = false;
  json detail = json::object();
  if (rule) entry.text("fault", mode_text(rule->mode));
  // Immediate and Pending faults never call the device. PendingOk runs it and reports the real
  // result as pending. Partial runs it, halves the bytes returned (512 becomes 256) and reports
  // the rule's error unless the device already failed.
  if (rule && rule->mode == FaultMode::kImmediate) {
    error = rule->error;
  } else if (rule && rule->mode == FaultMode::kPending) {
    error = rule->error;
    pending = overlapped;
  } else {
    error = dev->dev->ioctl(code, in, in_size, out, out_size, &done, detail);
    // A device that claims more bytes than the output buffer holds is clamped to out_size.
    if (done > out_size) done = out_size;
    if (rule && rule->mode == FaultMode::kPendingOk) pending = overlapped;
    if (rule && rule->mode == FaultMode::kPartial) {
      done /= 2;
      if (!error) error = rule->error;
    }
  }
  if (!detail.empty()) entry.value("decoded", detail);
  entry.number("error", error).number("returned", done).flag("pending", pending);
  if (!error && done && host) entry.text("out", host->journal().payload(out, done));
  if (host) host->journal().record_fields("DeviceIoControl", std::move(entry));
  return finish(overlapped, ov, pending, error, done, returned);
}

}  // namespace win

}  // namespace hostsim
