/*
 * Wraps the Setup API lookups of device interfaces. It can open an interface by its path to reach
 * the device behind it, or read the device path of a device's first interface of a class. Both
 * return 0 or a negative code and log their failures. interface_path takes its log texts and its
 * inactive-interface rule from the caller, so each request keeps its own messages, and its second
 * overload converts the UTF-16 path to UTF-8.
 */
#include "zemraserver/platform/devinfo.h"

#include <cstddef>
#include <new>
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

int open_interface_device(HDEVINFO set, const char16_t* path, SP_DEVINFO_DATA& info) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // Both structure sizes are set before the calls, as the Setup API requires of its in/out
  // records.
  info.cbSize = sizeof info;
  if (!SetupDiOpenDeviceInterfaceW(set, path, 0, &iface)) {
    log()->error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  // The detail is asked for with no buffer only so that `info` gets filled; the call then fails
  // with ERROR_INSUFFICIENT_BUFFER, which counts as success, so only other errors give -22.
  if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &info) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    log()->error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    return -22;
  }
  return 0;
}

namespace {

// `text` is used as a runtime format string; with `with_error` the current Win32 last error fills
// its placeholder, without it the text is logged as is.
void log_text(spdlog::level::level_enum level, const char* text, bool with_error) {
  if (with_error)
    log()->log(level, fmt::runtime(text), GetLastError());
  else
    log()->log(level, fmt::runtime(text));
}

}  // namespace

int interface_path(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID& cls, std::u16string& path,
                   const InterfaceLogTexts& texts) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // Only interface index 0 of the class is looked at.
  if (!SetupDiEnumDeviceInterfaces(set, info, &cls, 0, &iface)) {
    log_text(spdlog::level::err, texts.enum_failed, texts.with_error);
    return -2;
  }
  // Inactive interfaces give -19 only when the caller asks to skip them; otherwise their path is
  // read like any other.
  if (texts.skip_inactive && !(iface.Flags & SPINT_ACTIVE)) {
    log()->debug("Skip inactive interface");
    return -19;
  }
  DWORD need = 0;
  // This first call only reports the needed size; when it reports less than the detail header,
  // 4096 bytes are used instead.
  SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
  if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) need = 4096;
  std::vector<uint8_t> buf;
  try {
    buf.assign(need + sizeof(WCHAR), 0);  // room for a terminator the detail may lack
  } catch (const std::bad_alloc&) {
    log()->error("{}", texts.alloc_failed);
    return -12;
  }
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // The call is given `need`, not the buffer's full size, so the extra zeroed WCHAR at the end is
  // never written.
  if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, nullptr)) {
    log_text(spdlog::level::debug, texts.detail_failed, texts.with_error);
    return -22;
  }
  constexpr size_t kPathAt = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  const auto* p = reinterpret_cast<const char16_t*>(buf.data() + kPathAt);
  const size_t max = (buf.size() - kPathAt) / sizeof(char16_t);
  // The path length is counted up to the first NUL but never past the end of the buffer, so an
  // unterminated path stops there.
  size_t n = 0;
  while (n < max && p[n]) ++n;
  path.assign(p, n);
  return 0;
}

int interface_path(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID& cls, std::string& path,
                   const InterfaceLogTexts& texts) {
  std::u16string wide;
  const int rc = interface_path(set, info, cls, wide, texts);
  // `path` is changed only on success; on failure it keeps whatever it held.
  if (rc == 0) path = wide_to_mb(wide.c_str(), CP_UTF8);
  return rc;
}

}  // namespace zemra
