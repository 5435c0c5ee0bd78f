/*
 * Carries out the Windows side of restore: it reads disk interfaces from the Configuration
 * Manager, opens each one and turns it into a PhysicalDrive path through its device number, reads
 * capacities, positions handles, and swaps the drivers of storage-port devices through the setup
 * API. ErrorText turns codes into messages and Win32Error wraps them, and several failures are
 * also printed to the shared output stream before returning. Callers keep ownership of the handles
 * they pass in; QueryPhysicalDriveByName opens and closes its own handle, and each setup function
 * destroys the list it builds. HostProblem and ServiceProcessExists read the local file system and
 * /proc rather than making Windows calls.
 */
#include "zemractl/internal/subcmd/restore/windowslib/windowslib.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/printf.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::windowslib {
namespace {

// Each byte goes through unsigned char so that bytes above 0x7F never reach std::tolower as
// negative values; this backs every case-insensitive description match below.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Encodes each UTF-16 unit on its own as one to three UTF-8 bytes, stopping at the first zero unit
// or after max units; for example, U+00E9 becomes 0xC3 0xA9.
std::string Narrow(const char16_t* w, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && w[i]; ++i) {
    char16_t c = w[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::ostream& Out() { return zmoutput::Out(); }

// The driver description of a device, read as a UTF-16 string property.
bool DriverDescription(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, std::string* desc, DWORD* error) {
  win::DEVPROPTYPE type = 0;
  std::vector<uint8_t> buf(1024);
  DWORD need = 0;
  // Any failure of the property call, including a property larger than the 1024-byte buffer,
  // reports GetLastError's code.
  if (!win::SetupDiGetDevicePropertyW(set, info, &win::DEVPKEY_Device_DriverDesc, &type, buf.data(),
                                      static_cast<DWORD>(buf.size()), &need, 0)) {
    *error = win::GetLastError();
    return false;
  }
  // Only a string-typed property is accepted; any other type is reported as an invalid parameter.
  if (type != win::DEVPROP_TYPE_STRING) {
    *error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  *desc = Narrow(reinterpret_cast<const char16_t*>(buf.data()), std::min<size_t>(need, buf.size()) / 2);
  return true;
}

}  // namespace

// Codes are looked up in a fixed table; any other code is shown in hexadecimal, so 500 gives
// "Unknown error (0x1f4)".
std::string ErrorText(DWORD code) {
  static const std::map<DWORD, const char*> kTexts = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough memory resources are available to process this command."},
      {21, "The device is not ready."},
      {23, "Data error (cyclic redundancy check)."},
      {27, "The drive cannot find the sector requested."},
      {30, "The system cannot read from the specified device."},
      {31, "A device attached to the system is not functioning."},
      {38, "Reached the end of the file."},
      {50, "The request is not supported."},
      {87, "The parameter is incorrect."},
      {122, "The data area passed to a system call is too small."},
      {131, "An attempt was made to move the file pointer before the beginning of the file."},
      {259, "No more data is available."},
      {1123, "The format of the specified computer name is invalid."},
      {1167, "The device is not connected."},
      {1168, "Element not found."},
      {1784, "The supplied user buffer is not valid for the requested operation."},
      {0xE000020B, "The device instance does not exist in the hardware tree."},
      {0xE0000225, "The requested device interface is not present in the system."},
  };
  auto it = kTexts.find(code);
  if (it != kTexts.end()) return it->second;
  return fmt::sprintf("Unknown error (0x%x)", code);
}

Error Win32Error(DWORD code) { return Error::Plain(ErrorText(code)); }

HANDLE OpenForRead(const std::string& path, DWORD* error) {
  // *error is 0 on success and GetLastError's code on failure; sharing write keeps the disk open
  // to other writers while it is read.
  HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                              nullptr, win::OPEN_EXISTING, 0, nullptr);
  *error = h == win::INVALID_HANDLE_VALUE ? win::GetLastError() : 0;
  return h;
}

Error QueryPhysicalDriveByHandle(HANDLE h, std::string* name) {
  win::STORAGE_DEVICE_NUMBER number;
  DWORD returned = 0;
  if (!win::DeviceIoControl(h, 0x002D1080 /* IOCTL_STORAGE_GET_DEVICE_NUMBER */, nullptr, 0, &number,
                            sizeof number, &returned, nullptr)) {
    return Win32Error(win::GetLastError());
  }
  *name = fmt::sprintf("\\\\.\\PhysicalDrive%d", number.DeviceNumber);
  return Error();
}

Error QueryPhysicalDriveByName(const std::string& interface_path, std::string* name) {
  DWORD error = 0;
  HANDLE h = OpenForRead(interface_path, &error);
  if (h == win::INVALID_HANDLE_VALUE) {
    Out() << fmt::sprintf("CreateFile() failed, errmsg = %s\n", ErrorText(error)) << std::flush;
    return Win32Error(error);
  }
  // The handle is closed whether or not numbering succeeded, and the numbering result is returned
  // as is.
  Error e = QueryPhysicalDriveByHandle(h, name);
  win::CloseHandle(h);
  return e;
}

Error EnumPhysicalDrives(std::vector<std::string>* paths) {
  paths->clear();
  std::u16string list;
  // The list can grow between the size and the list calls: ask again then.
  for (int attempt = 0;; ++attempt) {
    win::ULONG len = 0;
    win::CONFIGRET r = win::CM_Get_Device_Interface_List_SizeW(
        &len, &win::GUID_DEVINTERFACE_DISK, nullptr, win::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (r != win::CR_SUCCESS) return Error::Plain(fmt::sprintf("CM_Get_Device_Interface_List_Size: %d", r));
    // len counts UTF-16 units; a zero length still gets one unit so the list call has a buffer to
    // fill.
    list.assign(len ? len : 1, u'\0');
    r = win::CM_Get_Device_Interface_ListW(&win::GUID_DEVINTERFACE_DISK, nullptr, list.data(),
                                           static_cast<win::ULONG>(list.size()),
                                           win::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (r == win::CR_SUCCESS) break;
    // Only a too-small buffer is retried, with at most nine list calls in all; any other result,
    // or a ninth too-small result, ends with the code in the message.
    if (r != win::CR_BUFFER_SMALL || attempt >= 8) {
      return Error::Plain(fmt::sprintf("CM_Get_Device_Interface_List: %d", r));
    }
  }
  // The list holds zero-terminated paths followed by an empty one: A, zero, B, zero, zero yields A
  // from 0 to 1 and B from 2 to 3, and the loop stops at the zero at 4.
  size_t start = 0;
  while (start < list.size() && list[start] != u'\0') {
    size_t end = list.find(u'\0', start);
    if (end == std::u16string::npos) end = list.size();
    std::string path = Narrow(list.data() + start, end - start);
    std::string name;
    // Interfaces that cannot be opened or numbered are left out instead of failing the
    // enumeration.
    if (QueryPhysicalDriveByName(path, &name).ok()) paths->push_back(name);
    start = end + 1;
  }
  return Error();
}

Error QueryDiskSizeByHandle(HANDLE h, uint64_t* blocks, uint32_t* block_length) {
  win::STORAGE_READ_CAPACITY cap;
  // The structure's own size is stored in Version before the call, as the structure requires.
  cap.Version = sizeof cap;
  DWORD returned = 0;
  if (!win::DeviceIoControl(h, win::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, sizeof cap, &returned,
                            nullptr)) {
    DWORD e = win::GetLastError();
    Out() << fmt::sprintf("IOCTL_STORAGE_READ_CAPACITY failed. errmsg=%s\n", ErrorText(e)) << std::flush;
    return Win32Error(e);
  }
  *blocks = static_cast<uint64_t>(cap.NumberOfBlocks.QuadPart);
  *block_length = cap.BlockLength;
  return Error();
}

Error SeekFile(HANDLE h, int64_t offset) {
  // The offset is split into 32-bit halves; 0x100000200 gives high 1 and low 0x200.
  win::LONG high = static_cast<win::LONG>(static_cast<uint64_t>(offset) >> 32);
  win::LONG low = static_cast<win::LONG>(static_cast<uint32_t>(offset));
  // The last error is cleared first because INVALID_SET_FILE_POINTER can also be a valid low half
  // of a position, so only a nonzero last error marks a failure.
  win::SetLastError(0);
  DWORD r = win::SetFilePointer(h, low, &high, win::FILE_BEGIN);
  if (r == win::INVALID_SET_FILE_POINTER && win::GetLastError() != 0) return Win32Error(win::GetLastError());
  return Error();
}

Error DiInstallDevice(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, win::SP_DRVINFO_DATA_W* driver,
                      DWORD flags, bool* need_reboot) {
  win::BOOL reboot = win::FALSE;
  if (!win::DiInstallDevice(nullptr, set, info, driver, flags, &reboot)) return Win32Error(win::GetLastError());
  // need_reboot may be null, and it is written only after a successful install.
  if (need_reboot) *need_reboot = reboot != win::FALSE;
  return Error();
}

void UnbindDriverByDevice(win::HDEVINFO set, win::SP_DEVINFO_DATA* info, const std::string& keyword) {
  // On failure no list was built, so the function returns without destroying one.
  if (!win::SetupDiBuildDriverInfoList(set, info, win::SPDIT_COMPATDRIVER)) {
    Out() << fmt::sprintf("SetupDiBuildDriverInfoList() failed, err=%s\n", ErrorText(win::GetLastError()))
          << std::flush;
    return;
  }
  for (DWORD i = 0;; ++i) {
    win::SP_DRVINFO_DATA_W driver{};
    driver.cbSize = sizeof driver;
    if (!win::SetupDiEnumDriverInfoW(set, info, win::SPDIT_COMPATDRIVER, i, &driver)) break;
    std::string desc = Narrow(driver.Description, win::LINE_LEN);
    // Drivers whose description matches the keyword, in any case, are passed over.
    if (Lower(desc) == Lower(keyword)) continue;
    bool reboot = false;
    if (Error e = DiInstallDevice(set, info, &driver, 1 /* DIIDFLAG_SHOWSEARCHUI */, &reboot)) {
      Out() << fmt::sprintf("DiInstallDevice() failed. errmsg=%s\n", e.message()) << std::flush;
    }
    // Only the first non-matching driver is tried: the loop stops after it whether installation
    // succeeded or not, and when there is no such driver nothing is installed.
    break;
  }
  win::SetupDiDestroyDriverInfoList(set, info, win::SPDIT_COMPATDRIVER);
}

void FindAndUnbindDriver(const std::string& keyword) {
  win::HDEVINFO set = win::SetupDiGetClassDevsExW(&win::GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                                  win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE, nullptr,
                                                  nullptr, nullptr);
  if (set == win::INVALID_HANDLE_VALUE) {
    Out() << fmt::sprintf("SetupDiGetClassDevsEx() failed, err=%s\n", ErrorText(win::GetLastError()))
          << std::flush;
    return;
  }
  DWORD end_error = 0;
  // The walk ends when SetupDiEnumDeviceInfo fails; its code is kept to tell a normal end from an
  // error.
  for (DWORD i = 0;; ++i) {
    win::SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!win::SetupDiEnumDeviceInfo(set, i, &info)) {
      end_error = win::GetLastError();
      break;
    }
    std::string desc;
    DWORD error = 0;
    // A device whose description cannot be read is reported and skipped, and the remaining devices
    // are still walked.
    if (!DriverDescription(set, &info, &desc, &error)) {
      Out() << fmt::sprintf("SetupDiGetDeviceProperty() failed. err=%s\n", ErrorText(error)) << std::flush;
      continue;
    }
    if (Lower(desc) == Lower(keyword)) UnbindDriverByDevice(set, &info, keyword);
  }
  // The end is judged by its message text: code 259 maps to "No more data is available." and
  // passes silently, while any other code is printed.
  if (Lower(ErrorText(end_error)).find("no more") == std::string::npos) {
    Out() << fmt::sprintf("SetupDiEnumDeviceInfo() failed. err=%s\n", ErrorText(end_error)) << std::flush;
  }
  win::SetupDiDestroyDeviceInfoList(set);
}

// Checks run in order and the first problem is returned; with ZEMRA_HOST=/tmp/h naming a folder
// that has no machine.json, the text is "ZEMRA_HOST names /tmp/h, which holds no simulated host
// (no machine.json)".
std::string HostProblem() {
  const char* env = std::getenv("ZEMRA_HOST");
  if (!env || !*env) return "ZEMRA_HOST is not set: it must name the simulated host folder";
  const std::string named = std::string("ZEMRA_HOST names ") + env;
  struct stat st {};
  if (::stat(env, &st) != 0 || !S_ISDIR(st.st_mode)) return named + ", which is not a folder";
  if (::stat((std::string(env) + "/machine.json").c_str(), &st) != 0) {
    return named + ", which holds no simulated host (no machine.json)";
  }
  return "";
}

bool ServiceProcessExists(const std::string& name) {
  const char* host_env = std::getenv("ZEMRA_HOST");
  std::string host = host_env ? host_env : "";
  DIR* d = opendir("/proc");
  // An unreadable /proc counts as a running service.
  if (!d) return true;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    // Only entries starting with a digit are taken as process folders.
    if (*n < '0' || *n > '9') continue;
    std::string base = std::string("/proc/") + n;
    std::ifstream comm(base + "/comm");
    std::string pname;
    // comm holds the process name on its first line; only an exact match goes on to the host
    // check.
    if (!comm || !std::getline(comm, pname) || pname != name) continue;
    // Without ZEMRA_HOST in this process, the first process of that name is enough.
    if (host.empty()) {
      found = true;
      break;
    }
    // The process's machine: its ZEMRA_HOST. One whose environment cannot be
    // read for want of access may belong to this machine: it counts; one that
    // has ended meanwhile does not.
    int fd = ::open((base + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) {
        found = true;
        break;
      }
      // Any other open failure, such as that of a process that has ended, skips the process.
      continue;
    }
    std::string all;
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(got));
    // errno is saved before close, which could change it.
    int read_errno = got < 0 ? errno : 0;
    ::close(fd);
    if (read_errno == EACCES || read_errno == EPERM) {
      found = true;
      break;
    }
    std::string want = "ZEMRA_HOST=" + host;
    size_t pos = 0;
    // environ is a run of zero-terminated NAME=value entries, and only an entry equal to want as a
    // whole counts, so ZEMRA_HOST=/tmp/h2 does not match a host of /tmp/h.
    while (pos < all.size()) {
      size_t end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      if (all.compare(pos, end - pos, want) == 0) found = true;
      pos = end + 1;
    }
    if (found) break;
  }
  closedir(d);
  return found;
}

}  // namespace zemractl::windowslib
