#include "zemraserver/platform/handle.h"

#include <cstring>
#include <set>
#include <vector>

#include "hostsim/win_setupapi.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace hostsim::win;

ZemraWinHandle::~ZemraWinHandle() { close_handle(handle_); }

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

namespace {

// The texts an interface lookup logs its failures with; "{}" receives the
// error when `with_error`.
struct InterfaceTexts {
  const char* enum_failed;
  const char* alloc_failed;
  const char* read_failed;
  bool with_error;
};

// Reads the device path of one interface; false on failure (logged with the
// caller's texts).
bool read_interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface, const InterfaceTexts& t,
                         std::u16string& path) {
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailW(set, iface, nullptr, 0, &need, nullptr);
  if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) need = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  std::vector<uint8_t> buf;
  try {
    buf.assign(need + sizeof(WCHAR), 0);  // room for a terminator the detail may lack
  } catch (const std::bad_alloc&) {
    log()->error(t.alloc_failed);
    return false;
  }
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, iface, detail, need, nullptr, nullptr)) {
    if (t.with_error) log()->debug(fmt::runtime(t.read_failed), GetLastError());
    else log()->debug(t.read_failed);
    return false;
  }
  const auto* p = reinterpret_cast<const char16_t*>(buf.data() + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath));
  size_t max = (buf.size() - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / 2;
  size_t n = 0;
  while (n < max && p[n]) ++n;
  path.assign(p, n);
  return true;
}

// The path of the first interface of class `guid` on device `info`, when that
// interface is active.
bool active_interface_path(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID& guid,
                           const InterfaceTexts& t, std::u16string& path) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  if (!SetupDiEnumDeviceInterfaces(set, info, &guid, 0, &iface)) {
    if (t.with_error) log()->error(fmt::runtime(t.enum_failed), GetLastError());
    else log()->error(t.enum_failed);
    return false;
  }
  if (!(iface.Flags & SPINT_ACTIVE)) {
    log()->debug("Skip inactive interface");
    return false;
  }
  return read_interface_path(set, &iface, t, path);
}

// Runs `body(set, info)` for each device with a present interface of class
// `guid`; for none when they cannot be listed.
template <class F>
void for_each_present_device(const GUID& guid, F body) {
  HDEVINFO set =
      SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info{};
  for (DWORD i = 0;; ++i) {
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(set, i, &info)) break;
    body(set, info);
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::shared_ptr<ZemraHandle> open_zemra_interface() {
  std::set<std::u16string> paths;
  for_each_present_device(GUID_DEVINTERFACE_ZEMRA, [&](HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::u16string path;
    if (!active_interface_path(set, &info, GUID_DEVINTERFACE_ZEMRA,
                               {"SetupDiEnumDeviceInterfaces failed",
                                "Failed to alloc memory for detailed interface data",
                                "SetupDiGetDeviceInterfaceDetail failed", false},
                               path))
      return;
    log()->debug("found path: {}", wide_to_mb(path.c_str(), hostsim::win::CP_UTF8));
    paths.insert(path);
  });
  for (const auto& p : paths) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_shared<ZemraWinHandle>(h);
  }
  log()->error("Failed to CreateFile: {}", GetLastError());
  return nullptr;
}

std::shared_ptr<ZemraHandle> open_vnvme_interface() {
  std::u16string candidate;
  for_each_present_device(GUID_DEVINTERFACE_STORAGEPORT, [&](HDEVINFO set, SP_DEVINFO_DATA& info) {
    // 520 bytes and one more code unit, so the text always ends.
    char16_t id[261] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_MatchingDeviceId, &type,
                                   reinterpret_cast<PBYTE>(id), 520, nullptr, 0))
      return;
    if (type != DEVPROP_TYPE_STRING) return;
    std::string narrow = wide_to_mb(id, hostsim::win::CP_UTF8);
    std::string want = "ROOT\\ZEMRAWORX\\VIRTUAL-NVME";
    if (narrow.size() != want.size()) return;
    bool same = true;
    for (size_t k = 0; k < want.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(narrow[k])) != want[k]) same = false;
    if (!same) return;
    std::u16string path;
    if (!active_interface_path(set, &info, GUID_DEVINTERFACE_STORAGEPORT,
                               {"Failed to  SetupDiEnumDeviceInterfaces(): {}",
                                "Failed to alloc memory for devIfDetailData",
                                "Failed to SetupDiGetDeviceInterfaceDetail(): {}", true},
                               path))
      return;
    candidate = path;
  });
  HANDLE h = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile() {}: {}", wide_to_mb(candidate.c_str(), hostsim::win::CP_UTF8),
                 GetLastError());
    return nullptr;
  }
  return std::make_shared<ZemraWinHandle>(h);
}

std::shared_ptr<ZemraHandle> open_handle_by_path(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile() {}: {}", path, GetLastError());
    return nullptr;
  }
  return std::make_shared<ZemraWinHandle>(h);
}

}  // namespace zemra
