// Device-information sets over the "devices" list of machine.json.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/machine_index.h"
#include "hostsim/win_setupapi.h"
#include "hostsim/helpers.h"

namespace hostsim {

using namespace win;

// Formats the GUID in braced form with uppercase hex: 38 characters plus the terminator, which
// fits the 40-byte buffer.
std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool parse_guid(const std::string& text, GUID& out) {
  std::string t = text;
  // Accepts both the braced 38-character form and the bare 36-character form; anything else fails
  // the length and dash checks below.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  // Reads `n` hex digits of either case starting at `pos`, most significant first; any other
  // character fails the whole parse.
  auto hexval = [&](size_t pos, size_t n, uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = t[pos + i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t a, b, c, d, e;
  if (!hexval(0, 8, a) || !hexval(9, 4, b) || !hexval(14, 4, c) || !hexval(19, 4, d) ||
      !hexval(24, 12, e))
    return false;
  // `out` is written only here, after every group has parsed, so a failed parse leaves it
  // unchanged.
  out.Data1 = static_cast<uint32_t>(a);
  out.Data2 = static_cast<uint16_t>(b);
  out.Data3 = static_cast<uint16_t>(c);
  // The fourth group gives the first two bytes of Data4, high byte first: "12AB" becomes 0x12 then
  // 0xAB.
  out.Data4[0] = static_cast<uint8_t>(d >> 8);
  out.Data4[1] = static_cast<uint8_t>(d);
  // The last twelve digits give six bytes, most significant first: i = 0 shifts by 40 and i = 5 by
  // 0.
  for (int i = 0; i < 6; ++i) out.Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return true;
}

// Names a device's "properties" object may use instead of the "{guid},pid" form; resolve_key
// checks this table first. It is built once, on the first call.
const std::vector<DevPropName>& property_names() {
  static const std::vector<DevPropName> names = {
      {"DeviceDesc", DEVPKEY_Device_DeviceDesc},
      {"HardwareIds", DEVPKEY_Device_HardwareIds},
      {"FriendlyName", DEVPKEY_Device_FriendlyName},
      {"LocationInfo", DEVPKEY_Device_LocationInfo},
      {"PDOName", DEVPKEY_Device_PDOName},
      {"BusNumber", DEVPKEY_Device_BusNumber},
      {"Address", DEVPKEY_Device_Address},
      {"DriverDesc", DEVPKEY_Device_DriverDesc},
      {"MatchingDeviceId", DEVPKEY_Device_MatchingDeviceId},
      {"InstanceId", DEVPKEY_Device_InstanceId},
  };
  return names;
}

namespace {

// The devices of a set are entries of the machine's description as it was
// when each was taken in: the set keeps those descriptions, not copies.
class DevInfoSet : public Object {
 public:
  // Pointers into JSON values held by `views`; they stay valid as long as the matching view is
  // kept here.
  std::vector<const json*> devices;
  std::vector<std::shared_ptr<const json>> views;
  void add(const std::shared_ptr<const json>& view, const json& device) {
    // Consecutive devices from the same view store it once; a set filled from several views keeps
    // each of them alive.
    if (views.empty() || views.back() != view) views.push_back(view);
    devices.push_back(&device);
  }
};

bool class_matches(const json& j, const GUID& g) {
  GUID c{};
  // A missing class arrives as JSON null and fails here, as does a string that is not a GUID.
  return j.is_string() && parse_guid(j.get<std::string>(), c) && c == g;
}

std::optional<FaultRule> fault(std::string_view op, std::string_view target) {
  auto host = Host::current();
  // With no current host, no fault applies.
  if (!host) return std::nullopt;
  return host->faults().check(op, target);
}


// The interfaces of one device of class `g`, as indexes into its list.
std::vector<size_t> interfaces_of(const json& dev, const GUID& g) {
  std::vector<size_t> out;
  // A device without "interfaces" has none; an interface without "class" never matches.
  if (!dev.contains("interfaces")) return out;
  for (size_t i = 0; i < dev["interfaces"].size(); ++i)
    if (class_matches(dev["interfaces"][i].value("class", json()), g)) out.push_back(i);
  return out;
}

// DevInst and Reserved hold the device's index plus one, so a zeroed SP_DEVINFO_DATA (Reserved 0)
// is rejected by decode_info. A device without a "class" reports the zero GUID.
void fill_info(const DevInfoSet& set, size_t dev_index, SP_DEVINFO_DATA* info) {
  if (!info) return;
  info->DevInst = static_cast<DWORD>(dev_index + 1);
  info->Reserved = dev_index + 1;
  GUID c{};
  const json& d = (*set.devices[dev_index]);
  if (!d.contains("class") || !parse_guid(d["class"].get<std::string>(), c)) c = GUID{};
  info->ClassGuid = c;
}

// Reserved packs the device index above bit 16 and the interface index below it, plus one. For
// example, device 2 with interface 1 gives (0x20000 | 1) + 1 = 131074. Flags are SPINT_ACTIVE
// unless the interface has "active": false.
void fill_iface(const DevInfoSet& set, size_t dev_index, size_t if_index,
                SP_DEVICE_INTERFACE_DATA* iface) {
  const json& i = (*set.devices[dev_index])["interfaces"][if_index];
  GUID c{};
  parse_guid(i.value("class", std::string()), c);
  iface->InterfaceClassGuid = c;
  iface->Flags = i.value("active", true) ? SPINT_ACTIVE : 0;
  iface->Reserved = ((dev_index << 16) | if_index) + 1;
}

// Reverses fill_iface: 131074 - 1 = 131073, so dev = 131073 >> 16 = 2 and idx = 131073 & 0xFFFF =
// 1. Both indexes are then checked against this set, so data from a zeroed or foreign struct
// fails.
bool decode_iface(const DevInfoSet& set, const SP_DEVICE_INTERFACE_DATA* iface, size_t& dev,
                  size_t& idx) {
  if (!iface || iface->Reserved == 0) return false;
  ULONG_PTR v = iface->Reserved - 1;
  dev = v >> 16;
  idx = v & 0xFFFF;
  return dev < set.devices.size() && set.devices[dev]->contains("interfaces") &&
         idx < (*set.devices[dev])["interfaces"].size();
}

bool decode_info(const DevInfoSet& set, const SP_DEVINFO_DATA* info, size_t& dev) {
  if (!info || info->Reserved == 0) return false;
  dev = info->Reserved - 1;
  return dev < set.devices.size();
}

// Resolves a known name from the table first. Otherwise it splits at the last comma into a GUID
// and a decimal property id, so "{guid},8" gives that fmtid with pid 8. A name without a comma
// that is not in the table fails.
bool resolve_key(const std::string& name, DEVPROPKEY& key) {
  for (const auto& n : property_names())
    if (name == n.name) {
      key = n.key;
      return true;
    }
  auto comma = name.rfind(',');
  if (comma == std::string::npos) return false;
  if (!parse_guid(name.substr(0, comma), key.fmtid)) return false;
  key.pid = static_cast<ULONG>(std::stoul(name.substr(comma + 1)));
  return true;
}

// Appends the string as UTF-16 with its terminator, two bytes per code unit in the host's byte
// order.
void append_wide(std::vector<BYTE>& out, const std::string& s) {
  std::u16string w = utf8_to_utf16(s);
  w.push_back(u'\0');
  const auto* p = reinterpret_cast<const BYTE*>(w.data());
  out.insert(out.end(), p, p + w.size() * 2);
}

// Maps a JSON value to a property type and its bytes. A string becomes STRING. An array becomes
// STRING_LIST with an extra empty string, so ["a","b"] takes 10 bytes. A bool becomes one byte,
// 0xFF or 0x00. An integer becomes four UINT32 bytes. An object with "type" uses that type and the
// bytes of its "hex" digit pairs. Any other value fails.
bool encode(const json& v, DEVPROPTYPE& type, std::vector<BYTE>& out) {
  out.clear();
  if (v.is_string()) {
    type = DEVPROP_TYPE_STRING;
    append_wide(out, v.get<std::string>());
  } else if (v.is_array()) {
    type = DEVPROP_TYPE_STRING_LIST;
    for (const auto& s : v) append_wide(out, s.get<std::string>());
    out.push_back(0);
    out.push_back(0);
  } else if (v.is_boolean()) {
    type = DEVPROP_TYPE_BOOLEAN;
    out.push_back(v.get<bool>() ? 0xFF : 0x00);
  } else if (v.is_number_integer()) {
    type = DEVPROP_TYPE_UINT32;
    uint32_t x = v.get<uint32_t>();
    const auto* p = reinterpret_cast<const BYTE*>(&x);
    out.assign(p, p + 4);
  } else if (v.is_object() && v.contains("type")) {
    type = v["type"].get<DEVPROPTYPE>();
    std::string h = v.value("hex", std::string());
    // Takes only whole pairs of digits, so a trailing odd digit is ignored.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<BYTE>(std::stoul(h.substr(i, 2), nullptr, 16)));
  } else {
    return false;
  }
  return true;
}

}  // namespace

namespace win {

// The fault check runs before parameter validation, with the class GUID text (or an empty string)
// as its target. With DIGCF_ALLCLASSES the class is ignored. Otherwise DIGCF_DEVICEINTERFACE
// matches devices by their interfaces' class, and without it by the device's own class.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR, HWND, DWORD flags) {
  auto host = host_or_fail();
  if (!host) return INVALID_HANDLE_VALUE;
  std::string target = class_guid ? guid_text(*class_guid) : "";
  if (auto r = fault("SetupDiGetClassDevs", target)) {
    SetLastError(r->error);
    return INVALID_HANDLE_VALUE;
  }
  if (!class_guid && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DevInfoSet>();
  // The machine view is taken once, so every device in the set comes from one consistent snapshot,
  // and later machine changes do not reach this set.
  auto m_view = host->view();
  const json& m = *m_view;
  for (const auto& d : section(m, "devices")) {
    // A device without "present" counts as present.
    if ((flags & DIGCF_PRESENT) && !d.value("present", true)) continue;
    if (!(flags & DIGCF_ALLCLASSES)) {
      if (flags & DIGCF_DEVICEINTERFACE) {
        if (interfaces_of(d, *class_guid).empty()) continue;
      } else if (!class_matches(d.value("class", json()), *class_guid)) {
        continue;
      }
    }
    set->add(m_view, d);
  }
  // A successful call clears any earlier error.
  SetLastError(0);
  return add_handle(set);
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  if (auto r = fault("SetupDiCreateDeviceInfoList", "")) {
    SetLastError(r->error);
    return INVALID_HANDLE_VALUE;
  }
  // The set starts empty; SetupDiOpenDeviceInterfaceW adds devices to it.
  return add_handle(std::make_shared<DevInfoSet>());
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  if (!find_handle_as<DevInfoSet>(set)) return fail(ERROR_INVALID_HANDLE);
  remove_handle(set);
  return TRUE;
}

// `index` runs over the devices in the order they were added; cbSize must match exactly.
BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, SP_DEVINFO_DATA* info) {
  auto set = find_handle_as<DevInfoSet>(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill_info(*set, index, info);
  return TRUE;
}

// `index` counts the matching interfaces of every device in set order, or only those of `info`'s
// device when it is given. For example, with device A having two matches and device B one, index 2
// is B's first match.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, SP_DEVINFO_DATA* info, const GUID* class_guid,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* iface) {
  auto set = find_handle_as<DevInfoSet>(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!class_guid || !iface || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return fail(ERROR_INVALID_USER_BUFFER);
  size_t only = 0;
  if (info && !decode_info(*set, info, only)) return fail(ERROR_INVALID_PARAMETER);
  std::string target = info ? set->devices[only]->value("instance_id", std::string()) : "";
  if (auto r = fault("SetupDiEnumDeviceInterfaces", target)) return fail(r->error);
  DWORD n = 0;
  for (size_t d = info ? only : 0; d < (info ? only + 1 : set->devices.size()); ++d) {
    for (size_t i : interfaces_of(*set->devices[d], *class_guid)) {
      if (n++ == index) {
        fill_iface(*set, d, i, iface);
        return TRUE;
      }
    }
  }
  return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, SP_DEVICE_INTERFACE_DATA* iface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detail_size, DWORD* required_size,
                                      SP_DEVINFO_DATA* info) {
  auto set = find_handle_as<DevInfoSet>(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  size_t dev = 0, idx = 0;
  if (!decode_iface(*set, iface, dev, idx)) return fail(ERROR_INVALID_PARAMETER);
  if ((detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
      (!detail && detail_size != 0) || (info && info->cbSize != sizeof(SP_DEVINFO_DATA)))
    return fail(ERROR_INVALID_USER_BUFFER);
  // The fault target is the device's instance id, or empty when it has none.
  if (auto r = fault("SetupDiGetDeviceInterfaceDetail",
                     set->devices[dev]->value("instance_id", std::string())))
    return fail(r->error);
  std::u16string path =
      utf8_to_utf16((*set->devices[dev])["interfaces"][idx].value("path", std::string()));
  // The required size is the offset of DevicePath plus the path and its terminator in UTF-16
  // units: a 10-character path needs the offset plus 22 bytes.
  DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                  (path.size() + 1) * sizeof(WCHAR));
  // The required size and `info` are filled before the size check, so a sizing call with no buffer
  // still learns both, even though it fails with ERROR_INSUFFICIENT_BUFFER.
  if (required_size) *required_size = need;
  fill_info(*set, dev, info);
  if (!detail || detail_size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO h, LPCWSTR path_w, DWORD,
                                 SP_DEVICE_INTERFACE_DATA* iface) {
  auto set = find_handle_as<DevInfoSet>(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!path_w) return fail(ERROR_INVALID_PARAMETER);
  std::string path = utf16_to_utf8(std::u16string_view(path_w, wlen(path_w)));
  if (auto r = fault("SetupDiOpenDeviceInterface", path)) return fail(r->error);
  auto host = host_or_fail();
  if (!host) return FALSE;
  // The path is looked up in the host's machine index. `i` receives the interface's position
  // within the device that is found.
  auto index = machine_index(*host);
  size_t i = 0;
  const json* found = index->interface_at(path, i);
  if (!found) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
  const json& d = *found;
  const std::string id = d.value("instance_id", std::string());
  // The loop reuses a device already in the set with the same instance id. If none matches, `at`
  // stays at the old size, which is exactly the index that add gives the new device.
  size_t at = set->devices.size();
  for (size_t k = 0; k < set->devices.size(); ++k)
    if (set->devices[k]->value("instance_id", std::string()) == id) at = k;
  if (at == set->devices.size()) set->add(index->view(), d);
  if (iface) {
    if (iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    fill_iface(*set, at, i, iface);
  }
  return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO h, SP_DEVINFO_DATA* info, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, PBYTE buffer, DWORD size, DWORD* required,
                               DWORD flags) {
  auto set = find_handle_as<DevInfoSet>(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  size_t dev = 0;
  // `info` must come from this set; the checks run before the buffer checks and the fault check.
  if (!decode_info(*set, info, dev) || !key || !type) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(1004);  // ERROR_INVALID_FLAGS
  if (!buffer && size != 0) return fail(ERROR_INVALID_USER_BUFFER);
  const json& d = *set->devices[dev];
  if (auto r = fault("SetupDiGetDeviceProperty", d.value("instance_id", std::string())))
    return fail(r->error);
  std::vector<BYTE> bytes;
  DEVPROPTYPE t = DEVPROP_TYPE_EMPTY;
  bool found = false;
  // The instance-id key is served from the device's "instance_id" field before any "properties"
  // entry. Otherwise the first entry whose name resolves to an equal key is used.
  if (*key == DEVPKEY_Device_InstanceId && d.contains("instance_id")) {
    found = encode(d["instance_id"], t, bytes);
  }
  if (!found && d.contains("properties")) {
    for (auto it = d["properties"].begin(); it != d["properties"].end(); ++it) {
      DEVPROPKEY k{};
      if (resolve_key(it.key(), k) && k == *key) {
        found = encode(it.value(), t, bytes);
        break;
      }
    }
  }
  if (!found) return fail(ERROR_NOT_FOUND);
  *type = t;
  // The type and required size are set before the size check, so a sizing call with no buffer and
  // size 0 still learns them.
  if (required) *required = static_cast<DWORD>(bytes.size());
  if (bytes.size() > size) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return TRUE;
}

// Sizes here count UTF-16 characters, including the terminator; a device without "instance_id"
// reports an empty id that needs 1.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO h, SP_DEVINFO_DATA* info, LPWSTR buffer, DWORD size,
                                 DWORD* required) {
  auto set = find_handle_as<DevInfoSet>(h);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  size_t dev = 0;
  if (!decode_info(*set, info, dev)) return fail(ERROR_INVALID_PARAMETER);
  std::u16string id = utf8_to_utf16(set->devices[dev]->value("instance_id", std::string()));
  if (required) *required = static_cast<DWORD>(id.size() + 1);
  if (!buffer || size < id.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

}  // namespace win
}  // namespace hostsim
