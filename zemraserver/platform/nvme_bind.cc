/*
 * Moves an NVMe controller between Windows' standard NVMe driver and the service's driver through
 * the setup API. The public calls find a controller's interface path by its NQN, or take the path
 * as given, and hand it to switch_driver. switch_driver holds a process-wide mutex while it runs
 * the first three commands of nvme_switch_commands, installs the wanted driver with
 * set_nvme_driver, then runs the fourth command. unbind_unused_nvme calls set_nvme_driver
 * directly, so no commands run around its unbinds.
 */
#include "zemraserver/platform/nvme_bind.h"

#include <mutex>
#include <set>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/bytes.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/exec.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

namespace {

// Serialises every switch of a controller between drivers.
std::mutex& switch_mutex() {
  // A function-local static built on first use, so every caller in the process shares this one
  // mutex.
  static std::mutex m;
  return m;
}

std::string system_folder() {
  WCHAR buf[260] = {};
  UINT n = GetWindowsDirectoryW(buf, 260);
  // n is the length written without the terminator. Both 0 (failure) and 260 or more (the folder
  // did not fit) fall back to the fixed folder.
  std::string dir = (n > 0 && n < 260) ? wide_to_mb(buf, CP_UTF8) : std::string("C:\\Windows");
  // A trailing backslash is trimmed so that appending "\\System32\\" never gives a doubled
  // separator.
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir + "\\System32\\";
}

int switch_driver(const std::string& path, bool bind) {
  std::lock_guard<std::mutex> g(switch_mutex());
  std::vector<std::string> cmds = nvme_switch_commands();
  std::string out;
  // Commands 0 to 2 run before the install. Their output and results are not looked at, so a
  // failing command does not stop the switch.
  for (size_t i = 0; i < 3; ++i) os_exec(cmds[i], out);
  int rc = set_nvme_driver(mb_to_wide(path.c_str(), CP_UTF8), bind);
  // The last command runs whatever the install returned, and the install's code is the result.
  os_exec(cmds[3], out);
  return rc;
}

}  // namespace

std::vector<std::string> nvme_switch_commands() {
  // Run by full path so that no program of a writable folder on the search
  // path can stand in for the system's.
  std::string sys = system_folder();
  std::string shell = sys + "cmd.exe /c ";
  return {shell + sys + "diskperf.exe -N >nul 2>&1",
          shell + sys + "taskkill.exe /F /IM taskmgr* >nul 2>&1",
          shell + sys + "taskkill.exe /F /IM wmiapsrv* >nul 2>&1",
          shell + sys + "diskperf.exe -Y >nul 2>&1"};
}

int set_nvme_driver(const std::u16string& interface_path, bool bind) {
  // The controller leaves one driver's list for the other's.
  const std::string path = wide_to_mb(interface_path.c_str(), CP_UTF8);
  // The remembered lookup is dropped here and again at the end, keyed by the path's UTF-8 form, so
  // the next lookup lists the controllers anew.
  forget_nvme_path(path);
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  int rc = 0;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  std::string desc;
  bool opened = false;
  // A do-while(false) lets each failure break to the shared cleanup below, which deletes the
  // opened interface and destroys the set on every path.
  do {
    if (!SetupDiOpenDeviceInterfaceW(set, interface_path.c_str(), 0, &iface)) {
      log()->error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
      rc = -2;
      break;
    }
    opened = true;
    // This call passes no buffer and is made only to fill info with the device behind the
    // interface. ERROR_INSUFFICIENT_BUFFER is the expected failure of such a size query.
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &info) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      log()->error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
      rc = -22;
      break;
    }
    if (!read_string_property(set, &info, DEVPKEY_Device_DriverDesc, 8192, desc)) {
      log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
      break;
    }
    // The current driver is known by its description, compared case-insensitively in ASCII with
    // the service's controller description.
    bool bound = iequals_ascii(desc, kZemraNvmeControllerDesc);
    log()->debug("Current driver '{}'; zemra_binded={}, {}", desc, bound,
                 bind ? "bind to zemra" : "unbind from zemra");
    // The controller is already in the wanted state: rc stays 0 and nothing is installed.
    if (bound == bind) {
      log()->debug("Driver already binded");
      break;
    }
    if (!SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER)) {
      log()->error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
      rc = -22;
      break;
    }
    bool chosen = false;
    SP_DRVINFO_DATA_W drv{};
    drv.cbSize = sizeof drv;
    for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, i, &drv); ++i) {
      DWORD need = 0;
      SetupDiGetDriverInfoDetailW(set, &info, &drv, nullptr, 0, &need);
      // need is raised to at least the fixed struct size, so setting cbSize and reading the header
      // fields stay inside the buffer.
      if (need < sizeof(SP_DRVINFO_DETAIL_DATA_W)) need = sizeof(SP_DRVINFO_DETAIL_DATA_W);
      std::vector<uint8_t> buf(need, 0);
      auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
      detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
      if (!SetupDiGetDriverInfoDetailW(set, &info, &drv, detail, need, nullptr)) {
        log()->error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
        rc = -22;
        break;
      }
      // Forces a terminator into the last element of both fixed arrays before they are converted.
      drv.Description[LINE_LEN - 1] = 0;
      detail->InfFileName[MAX_PATH - 1] = 0;
      std::string name = wide_to_mb(drv.Description, CP_UTF8);
      std::string inf = wide_to_mb(detail->InfFileName, CP_UTF8);
      log()->debug("Compat Driver: {}", name);
      // A bind picks the driver by its description, an unbind by its INF path. The first match is
      // installed and the loop then ends, whatever the install gave.
      if (bind ? !iequals_ascii(name, kZemraNvmeControllerDesc)
               : !iequals_ascii(inf, kStornvmeInfPath))
        continue;
      chosen = true;
      log()->debug("Set driver to {}", name);
      BOOL reboot = FALSE;
      // A failed install sets -22 but leaves chosen set, so the -19 below is not reported as well.
      if (!DiInstallDevice(nullptr, set, &info, &drv, 0, &reboot)) {
        log()->error("DiInstallDevice failed: {}", GetLastError());
        rc = -22;
      } else if (reboot) {
        // A needed reboot is only logged; the call still counts as a success.
        log()->info("Please reboot to finish!!!\n");
      }
      break;
    }
    SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER);
    if (rc == 0 && !chosen) {
      // Nothing installed: the controller is not in the wanted state.
      log()->error("No compatible driver to {} the controller: {}",
                   bind ? "bind" : "unbind", wide_to_mb(interface_path.c_str(), CP_UTF8));
      rc = -19;
    }
  } while (false);
  if (opened) SetupDiDeleteDeviceInterfaceData(set, &iface);
  log()->debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
  SetupDiDestroyDeviceInfoList(set);
  forget_nvme_path(path);
  return rc;
}

int nvme_bind(const std::string& nqn) {
  log()->debug("bind {}", nqn);
  std::string path;
  // false means the lookup searches the standard driver's controllers. If the NQN is not there but
  // the service's driver already holds it, bind returns 0 without switching.
  int rc = get_devpath_by_nqn(nqn, path, false);
  if (rc < 0) {
    std::string own;
    if (get_devpath_by_nqn(nqn, own, true) == 0) {
      log()->debug("nqn {} binded to zemra", nqn);
      return 0;
    }
    log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  rc = switch_driver(path, true);
  if (rc < 0)
    log()->error("bind {} failed", nqn);
  else
    log()->debug("bind {} done", nqn);
  return rc;
}

int nvme_unbind(const std::string& nqn) {
  log()->debug("unbind {}", nqn);
  std::string path;
  // Only a controller the service's driver holds can be unbound. Otherwise the lookup's code is
  // returned and nothing runs.
  int rc = get_devpath_by_nqn(nqn, path, true);
  if (rc < 0) {
    log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  rc = switch_driver(path, false);
  if (rc < 0)
    log()->error("unbind {} failed", nqn);
  else
    log()->debug("unbind {} done", nqn);
  return rc;
}

// The NQN lookup is skipped here: name only labels the log lines.
int nvme_unbind_by_path(const std::string& name, const std::string& interface_path) {
  log()->debug("unbind {}", name);
  int rc = switch_driver(interface_path, false);
  if (rc < 0)
    log()->error("unbind {} failed", name);
  else
    log()->debug("unbind {} done", name);
  return rc;
}

int unbind_unused_nvme(const std::vector<std::string>& nqns) {
  std::set<std::string> wanted;
  // Wanted NQNs have their trailing blanks trimmed, so "nqn.x:1  " matches nqn.x:1.
  for (const auto& n : nqns) wanted.insert(rtrim_blanks(n));
  std::set<std::string> bound;
  // true lists only the controllers the service's driver holds. A failed listing is returned as
  // is.
  int rc = zemra_os_nvme_list(bound, true);
  if (rc < 0) return rc;
  for (const auto& path : bound) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    if (zemra_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) != 0) {
      // It may well be a configured drive: never give it away on a guess.
      log()->warn("Keep {} bound: its identity cannot be read", path);
      continue;
    }
    if (wanted.count(nqn)) continue;
    // The result of each unbind is not looked at. Once the list was read, the pass returns 0.
    set_nvme_driver(mb_to_wide(path.c_str(), CP_UTF8), false);
  }
  return 0;
}

}  // namespace zemra
