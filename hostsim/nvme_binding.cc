// Driver installation of the simulated host: compatible drivers of a device,
// DiInstallDevice switching an NVMe controller between the standard driver
// and the service's driver, and the commands run around a switch (recorded,
// never run).
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/process.h"
#include "hostsim/storage.h"
#include "hostsim/win_devinst.h"
#include "hostsim/win_setupapi.h"
#include "hostsim/helpers.h"

namespace hostsim {

namespace {

using namespace win;

// One candidate driver of a device, copied from the "drivers" list of its entry in the machine
// view. The description is what callers see. DiInstallDevice uses the file name of the INF path to
// tell the standard driver from the service's.
struct DriverEntry {
  std::string description;
  std::string inf;
};

// Guards every access to lists(). The detail and install functions copy the entry they need out
// under this lock and then work without holding it.
std::mutex g_mu;
// Driver lists built per device-information set and device.
std::map<std::pair<HDEVINFO, DWORD>, std::vector<DriverEntry>>& lists() {
  // Allocated once and never deleted, so the map stays usable for as long as the process runs.
  static auto* m = new std::map<std::pair<HDEVINFO, DWORD>, std::vector<DriverEntry>>;
  return *m;
}


// Reads the instance id into a fixed buffer of 512 characters and converts it to UTF-8. On failure
// it returns false and leaves id as it was.
bool instance_id_of(HDEVINFO set, SP_DEVINFO_DATA* info, std::string& id) {
  WCHAR buf[512];
  DWORD need = 0;
  if (!SetupDiGetDeviceInstanceIdW(set, info, buf, 512, &need)) return false;
  id = utf16_to_utf8(std::u16string_view(buf, wlen(buf)));
  return true;
}

// Asks the set for an entry at a very large index that no real set reaches. A valid set either
// answers with ERROR_NO_MORE_ITEMS or returns an entry. Any other error means the handle is not a
// usable set.
bool set_valid(HDEVINFO set) {
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  if (SetupDiEnumDeviceInfo(set, 0xFFFFFFF0u, &info)) return true;
  return GetLastError() == ERROR_NO_MORE_ITEMS;
}

// Scans the devices of the current view in a straight line. It returns a JSON null when no
// instance_id matches, and callers test for that with is_null.
json device_entry(Host& host, const std::string& instance_id) {
  for (const auto& d : section((*host.view()), "devices"))
    if (d.value("instance_id", std::string()) == instance_id) return d;
  return nullptr;
}

// Cuts the text to cap-1 UTF-16 units so the terminator always fits. For example, with cap 4,
// "abcdef" is written as "abc" followed by the terminator.
void copy_w(WCHAR* dst, size_t cap, const std::string& s) {
  std::u16string w = utf8_to_utf16(s);
  if (w.size() >= cap) w.resize(cap - 1);
  std::memcpy(dst, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
}

// Keeps only what follows the last backslash and lowercases it, so "C:\Windows\INF\StorNVMe.inf"
// becomes "stornvme.inf".
std::string inf_name(const std::string& inf) {
  auto slash = inf.find_last_of('\\');
  return lower(slash == std::string::npos ? inf : inf.substr(slash + 1));
}

// Claims only cmd.exe /c lines that run diskperf.exe or taskkill.exe, all under
// windows_dir\System32 (C:\Windows when the view has no windows_dir). Each claimed line gets an
// empty, successful result. Any other line returns nullopt so that other handlers can take it.
std::optional<CommandResult> switch_commands(Host& host, const std::string& line) {
  std::string sys = (*host.view()).value("windows_dir", std::string("C:\\Windows")) + "\\System32\\";
  std::string shell = sys + "cmd.exe /c ";
  if (line.rfind(shell, 0) != 0) return std::nullopt;
  std::string rest = line.substr(shell.size());
  if (rest.rfind(sys + "diskperf.exe ", 0) == 0 || rest.rfind(sys + "taskkill.exe ", 0) == 0)
    return CommandResult{"", 0, 0};
  return std::nullopt;
}

}  // namespace

// Adds switch_commands to the command handlers, so the diskperf and taskkill calls made around a
// driver switch are answered by it.
void register_nvme_binding() { add_command_handler(switch_commands); }

namespace win {

BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instance_w, HWND, DWORD,
                            SP_DEVINFO_DATA* info) {
  auto host = host_or_fail();
  if (!host) return FALSE;
  // A null id is reported as ERROR_INVALID_PARAMETER; an unusable set with a valid id is reported
  // as ERROR_INVALID_HANDLE.
  if (!instance_w || !set_valid(set)) return fail(instance_w ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
  std::string id = utf16_to_utf8(std::u16string_view(instance_w, wlen(instance_w)));
  if (auto r = host->faults().check("SetupDiOpenDeviceInfo", id)) return fail(r->error);
  json d = device_entry(*host, id);
  // The set only takes in devices through an interface path, so a device with no interfaces cannot
  // be opened.
  if (d.is_null() || !d.contains("interfaces") || d["interfaces"].empty())
    return fail(ERROR_NO_SUCH_DEVINST);
  // The set takes devices in through one of their interfaces.
  std::u16string path = utf8_to_utf16(d["interfaces"][0].value("path", std::string()));
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // Opening the first interface brings its device into the set. The loop below then finds that
  // device's element by comparing instance ids.
  if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &iface)) return fail(ERROR_NO_SUCH_DEVINST);
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA probe{};
    probe.cbSize = sizeof probe;
    if (!SetupDiEnumDeviceInfo(set, i, &probe)) break;
    std::string got;
    if (instance_id_of(set, &probe, got) && got == id) {
      if (info) {
        // The caller's cbSize is checked only after a match is found. The copy that follows
        // overwrites the whole struct, cbSize included.
        if (info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
        *info = probe;
      }
      return TRUE;
    }
  }
  return fail(ERROR_NO_SUCH_DEVINST);
}

// Only checks its arguments; no interface data is kept here, so there is nothing to remove.
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface) {
  if (!iface) return fail(ERROR_INVALID_PARAMETER);
  if (!set_valid(set)) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// Takes a snapshot of the device's "drivers" list at this moment, and a second build replaces the
// first. A device missing from the view still succeeds, with an empty list. Lists are keyed by set
// and DevInst, so the same device in two sets has two separate lists.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD type) {
  auto host = host_or_fail();
  if (!host) return FALSE;
  std::string id;
  if (!info || !instance_id_of(set, info, id)) return fail(ERROR_INVALID_PARAMETER);
  if (type != SPDIT_COMPATDRIVER && type != SPDIT_CLASSDRIVER) return fail(ERROR_INVALID_PARAMETER);
  if (auto r = host->faults().check("SetupDiBuildDriverInfoList", id)) return fail(r->error);
  std::vector<DriverEntry> drivers;
  json d = device_entry(*host, id);
  if (!d.is_null())
    for (const auto& e : section(d, "drivers"))
      drivers.push_back({e.value("description", std::string()), e.value("inf", std::string())});
  std::lock_guard<std::mutex> g(g_mu);
  lists()[{set, info->DevInst}] = std::move(drivers);
  return TRUE;
}

// Reserved is stored as index+1, so 0 means the data was never filled in here. The detail and
// install functions use it to find the entry again. DriverType is reported as compatible whichever
// list type was built.
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD, DWORD index,
                            SP_DRVINFO_DATA_W* driver) {
  if (!info || !driver) return fail(ERROR_INVALID_PARAMETER);
  if (driver->cbSize != sizeof(SP_DRVINFO_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> g(g_mu);
  auto it = lists().find({set, info->DevInst});
  if (it == lists().end() || index >= it->second.size()) return fail(ERROR_NO_MORE_ITEMS);
  const auto& e = it->second[index];
  driver->DriverType = SPDIT_COMPATDRIVER;
  driver->Reserved = index + 1;
  copy_w(driver->Description, LINE_LEN, e.description);
  copy_w(driver->MfgName, LINE_LEN, "Simulated");
  copy_w(driver->ProviderName, LINE_LEN, "Simulated");
  return TRUE;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required) {
  if (!info || !driver || driver->Reserved == 0) return fail(ERROR_INVALID_PARAMETER);
  DriverEntry e;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = lists().find({set, info->DevInst});
    if (it == lists().end() || driver->Reserved > it->second.size())
      return fail(ERROR_INVALID_PARAMETER);
    e = it->second[driver->Reserved - 1];
  }
  // The required size is the fixed struct plus one WCHAR, and it is reported before the buffer is
  // checked. For example, a call with size 0 fails with ERROR_INSUFFICIENT_BUFFER but still fills
  // in *required.
  DWORD need = static_cast<DWORD>(sizeof(SP_DRVINFO_DETAIL_DATA_W) + sizeof(WCHAR));
  if (required) *required = need;
  if (!detail || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
  // Clears everything after the leading cbSize DWORD, so the caller's cbSize survives.
  std::memset(reinterpret_cast<uint8_t*>(detail) + sizeof(DWORD), 0, size - sizeof(DWORD));
  copy_w(detail->InfFileName, MAX_PATH, e.inf);
  copy_w(detail->DrvDescription, LINE_LEN, e.description);
  copy_w(detail->SectionName, LINE_LEN, "NVMe_Inst");
  return TRUE;
}

// Returns TRUE even when no list exists. With a null info nothing is erased.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD) {
  std::lock_guard<std::mutex> g(g_mu);
  if (info) lists().erase({set, info->DevInst});
  return TRUE;
}

BOOL DiInstallDevice(HWND, HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver, DWORD,
                     BOOL* need_reboot) {
  auto host = host_or_fail();
  if (!host) return FALSE;
  std::string id;
  if (!info || !driver || !instance_id_of(set, info, id)) return fail(ERROR_INVALID_PARAMETER);
  DriverEntry e;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = lists().find({set, info->DevInst});
    if (it == lists().end() || driver->Reserved == 0 || driver->Reserved > it->second.size())
      return fail(ERROR_INVALID_PARAMETER);
    e = it->second[driver->Reserved - 1];
  }
  // A faulted install is still written to the journal, with the error, before the call fails.
  if (auto r = host->faults().check("DiInstallDevice", id)) {
    host->journal().record("DiInstallDevice", {{"instance_id", id}, {"driver", e.description},
                                               {"error", r->error}});
    return fail(r->error);
  }
  // Whether this is the standard driver is decided only by the INF file name.
  bool standard = inf_name(e.inf) == "stornvme.inf";
  bool reboot = false;
  // The device gets the driver's description and INF name. Its reboot flag comes from
  // install_needs_reboot, and devices whose parent property equals this id become present only
  // under the standard driver.
  host->update_machine([&](json& m) {
    for (auto& d : m["devices"]) {
      if (d.value("instance_id", std::string()) == id) {
        d["properties"][kDriverDescProp] = e.description;
        d["properties"][kDriverInfPathProp] = inf_name(e.inf);
        reboot = d.value("install_needs_reboot", false);
      } else if (d.contains("properties") &&
                 d["properties"].value(kParentProp, std::string()) == id) {
        // The controller's disks show up only under the standard driver.
        d["present"] = standard;
      }
    }
  });
  host->journal().record("DiInstallDevice", {{"instance_id", id}, {"driver", e.description},
                                             {"inf", e.inf}, {"reboot", reboot}, {"error", 0}});
  if (need_reboot) *need_reboot = reboot ? TRUE : FALSE;
  // A successful install leaves the last error at 0.
  SetLastError(0);
  return TRUE;
}

}  // namespace win
}  // namespace hostsim
