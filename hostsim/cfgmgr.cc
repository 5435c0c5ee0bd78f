// Configuration Manager interface lists over the "devices" list of
// machine.json.
#include <cstring>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win_cfgmgr.h"

namespace hostsim::win {
namespace {

// True only for a JSON string that parse_guid accepts and whose GUID equals g, so a missing
// "class" (read as null JSON), a number or malformed text never matches.
bool class_is(const json& j, const GUID& g) {
  GUID c{};
  return j.is_string() && parse_guid(j.get<std::string>(), c) && c == g;
}

// The list as UTF-16: each path and its NUL, then the closing NUL.
CONFIGRET interface_list(const GUID* class_guid, DEVINSTID_W device_id, ULONG flags,
                         std::u16string& out) {
  // A null class is reported before the flags are looked at. After that, any flag bit other than
  // CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES gives CR_INVALID_FLAG.
  if (!class_guid) return CR_INVALID_POINTER;
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  // Only a null or empty device id gets past this check.
  if (device_id && *device_id) return CR_NO_SUCH_DEVICE_INTERFACE;  // no device filter here
  auto host = Host::current();
  if (!host) return CR_FAILURE;
  // A fault rule matched on the operation name and the class GUID text fails the call with the
  // rule's error, or with CR_FAILURE when that error is zero.
  if (auto r = host->faults().check("CM_Get_Device_Interface_List", guid_text(*class_guid)))
    return r->error ? r->error : CR_FAILURE;
  out.clear();
  std::shared_ptr<const json> m = host->view();
  auto devices = m->find("devices");
  // With no usable "devices" array the answer is an empty list: the closing NUL alone, so the size
  // call reports 1.
  if (devices == m->end() || !devices->is_array()) {
    out.push_back(u'\0');
    return CR_SUCCESS;
  }
  for (const auto& d : *devices) {
    // A device without "present" counts as present, and an interface without "active" counts as
    // active. With the ALL_DEVICES flag, neither field is looked at.
    bool present = d.value("present", true);
    if (!(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) && !present) continue;
    auto ifaces = d.find("interfaces");
    if (ifaces == d.end() || !ifaces->is_array()) continue;
    for (const auto& i : *ifaces) {
      if (!class_is(i.value("class", json()), *class_guid)) continue;
      if (!(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) && !i.value("active", true)) continue;
      out += utf8_to_utf16(i.value("path", std::string()));
      out.push_back(u'\0');
    }
  }
  // The closing NUL ends the list. For example, the paths "A" and "BC" give A\0BC\0\0, which is 6
  // units.
  out.push_back(u'\0');
  return CR_SUCCESS;
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* length, const GUID* class_guid,
                                            DEVINSTID_W device_id, ULONG flags) {
  if (!length) return CR_INVALID_POINTER;
  std::u16string list;
  CONFIGRET r = interface_list(class_guid, device_id, flags, list);
  if (r != CR_SUCCESS) return r;
  *length = static_cast<ULONG>(list.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(const GUID* class_guid, DEVINSTID_W device_id,
                                        LPWSTR buffer, ULONG length, ULONG flags) {
  if (!buffer || length == 0) return CR_INVALID_POINTER;
  std::u16string list;
  CONFIGRET r = interface_list(class_guid, device_id, flags, list);
  if (r != CR_SUCCESS) return r;
  // The list is rebuilt here rather than reused from the size call, so the machine view may have
  // changed since then. A buffer that is too short is left holding an empty string.
  if (list.size() > length) {
    buffer[0] = u'\0';
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, list.data(), list.size() * sizeof(char16_t));
  return CR_SUCCESS;
}

HDEVINFO SetupDiGetClassDevsExW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                                DWORD flags, HDEVINFO existing, LPCWSTR machine, void*) {
  // Only the local machine is served: any non-empty machine name fails with
  // ERROR_INVALID_MACHINENAME.
  if (machine && *machine) {
    SetLastError(ERROR_INVALID_MACHINENAME);
    return INVALID_HANDLE_VALUE;
  }
  if (existing) {  // adding to an existing set is not served
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Otherwise the call is the plain form: class, enumerator, parent and flags are passed through,
  // and the trailing reserved argument is ignored.
  return SetupDiGetClassDevsW(class_guid, enumerator, parent, flags);
}

}  // namespace hostsim::win
