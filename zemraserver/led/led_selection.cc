// LED configuration selection: vendor list, vendor and product folders,
// index.yaml conditions, identity attributes through WMI and the SKU word.
#include "zemraserver/led/led_selection.h"

#include <map>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/led/led_yaml.h"
#include "zemraserver/platform/paths.h"
#include "zemraserver/platform/pci.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

namespace {

// The platform's path separator between a folder and its entries.
constexpr char kSep = '/';

// Appends `name` to `folder`, adding kSep only when the folder does not already end in '/' or '\',
// so join("a/", "b") gives "a/b" and join("", "x") gives "/x".
std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + kSep + name;
}

// True for files and folders alike; is_file below adds the directory test.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_file(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Text for the three errors named here; any other code reads as "Win32 error N".
std::string error_text(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    default: return "Win32 error " + std::to_string(e);
  }
}

// The folder's entries in listing order, "." and ".." left out; 0 or minus
// the Win32 error (logged).
int list_folder(const std::string& folder, std::vector<std::string>* names) {
  WIN32_FIND_DATAA fd;
  std::string pattern = join(folder, "*");
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    log()->warn("Failed to open {}: {}", folder, e);
    // GetLastError can give 0; ERROR_GEN_FAILURE then stands in so the result is still below zero
    // and callers testing rc < 0 see a failure.
    return -static_cast<int>(e ? e : ERROR_GEN_FAILURE);
  }
  do {
    std::string n = fd.cFileName;
    // "." and ".." are dropped because callers test entry names as substrings of the product name,
    // and "." would otherwise match any product containing a dot.
    if (n != "." && n != "..") names->push_back(n);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return 0;
}

// Maps an identity attribute to a WMI class and stores the property name in `property`; each known
// line uses the comma operator to assign the property and then return the class. An unknown
// attribute is used as a property of Win32_ComputerSystem, so "Name" reads that class's Name.
std::string sysinfo_class(const std::string& attr, std::string* property) {
  if (attr == "sys_vendor") return *property = "Manufacturer", "Win32_ComputerSystem";
  if (attr == "product_name") return *property = "Model", "Win32_ComputerSystem";
  if (attr == "product_version") return *property = "Version", "Win32_ComputerSystemProduct";
  if (attr == "bios_version") return *property = "SMBIOSBIOSVersion", "Win32_BIOS";
  *property = attr;
  return "Win32_ComputerSystem";
}

// Releases a COM pointer and nulls it, so a second call on the same pointer does nothing.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Prints the HRESULT as unsigned hex, e.g. "0x80041003", instead of a negative decimal.
std::string hr_text(HRESULT hr) { return fmt::format("0x{:x}", static_cast<uint32_t>(hr)); }

// On any failure it releases what it created and calls CoUninitialize, balancing wmi_query's
// CoInitializeEx so that the caller only has to return -1; on success the caller owns both
// pointers.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const std::u16string& ns) {
  void* loc = nullptr;
  HRESULT hr =
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &loc);
  if (FAILED(hr)) {
    log()->error("Failed to create IWbemLocator object. Error code = {}", hr_text(hr));
    CoUninitialize();
    return -1;
  }
  *locator = static_cast<IWbemLocator*>(loc);
  // ConnectServer takes a BSTR, which is freed as soon as the call returns.
  BSTR name = SysAllocString(ns.c_str());
  hr = (*locator)->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
  SysFreeString(name);
  if (FAILED(hr)) {
    log()->error("Could not connect. Error code = {}", hr_text(hr));
    *services = nullptr;
    release(*locator);
    CoUninitialize();
    return -1;
  }
  // The security blanket is set on the services proxy before any query is issued through it.
  hr = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    log()->error("Could not set proxy blanket. Error code = {}", hr_text(hr));
    release(*services);
    release(*locator);
    CoUninitialize();
    return -1;
  }
  return 0;
}

}  // namespace

// Each call runs one complete COM session: initialize, connect, query, read, release and
// uninitialize. Every path after a successful CoInitializeEx ends in exactly one CoUninitialize.
int wmi_query(const std::u16string& ns, const std::u16string& property, const std::string& cls,
              std::string* value) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    log()->error("Failed to initialize COM library. Error code = {}", hr_text(hr));
    return -1;
  }
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) {
    log()->error("Failed to initialize security. Error code = {}", hr_text(hr));
    CoUninitialize();
    return -1;
  }
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  if (wmi_connect(&locator, &services, ns) != 0) return -1;
  // The class name arrives as UTF-8 and becomes a WQL query such as "SELECT * FROM Win32_BIOS".
  std::u16string query = u"SELECT * FROM " + mb_to_wide(cls.c_str(), CP_UTF8);
  BSTR lang = SysAllocString(u"WQL");
  BSTR text = SysAllocString(query.c_str());
  IEnumWbemClassObject* en = nullptr;
  // Forward-only, return-immediately results are read once, in order, through the loop below.
  hr = services->ExecQuery(lang, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, &en);
  SysFreeString(lang);
  SysFreeString(text);
  if (FAILED(hr)) {
    // This message is the same for every class; the tests match it as written.
    log()->error("Query for operating system name failed.. Error code = {}", hr_text(hr));
    release(services);
    release(locator);
    CoUninitialize();
    return -1;
  }
  std::string result;
  for (;;) {
    IWbemClassObject* obj = nullptr;
    ULONG got = 0;
    // Next waits without limit and returns one object per call; the loop stops at the first call
    // that yields none.
    hr = en->Next(WBEM_INFINITE, 1, &obj, &got);
    if (got == 0 || !obj) break;
    VARIANT v;
    VariantInit(&v);
    // A property that holds no text reads as empty text, a number as its
    // decimal digits.
    result.clear();
    if (SUCCEEDED(obj->Get(property.c_str(), 0, &v, nullptr, nullptr))) {
      // A number is converted with to_string, so 42 reads as "42"; any other type, or a failed
      // Get, leaves the value empty for that object.
      if (v.vt == VT_BSTR && v.bstrVal) result = wide_to_mb(v.bstrVal, CP_UTF8);
      else if (v.vt == VT_I4) result = std::to_string(v.lVal);
    }
    VariantClear(&v);
    obj->Release();
  }
  *value = result;
  release(services);
  release(locator);
  release(en);
  CoUninitialize();
  return 0;
}

// "bios_version", for example, becomes SMBIOSBIOSVersion of Win32_BIOS in the ROOT\CIMV2
// namespace.
int get_sysinfo(std::string* value, const std::string& attr) {
  std::string property;
  std::string cls = sysinfo_class(attr, &property);
  std::string v;
  if (wmi_query(u"ROOT\\CIMV2", mb_to_wide(property.c_str(), CP_UTF8), cls, &v) != 0) {
    // The logged number is GetLastError, not the HRESULT that wmi_query already logged.
    log()->error("Failed to get sysinfo {} error: {}", attr, GetLastError());
    return -1;
  }
  *value = v;
  return 0;
}

int get_cpu_sku(std::shared_ptr<ZemraHandle> handle, std::string* word) {
  // The handle is moved into the device; the byte at offset 0x94 of function 3 of device 0x1E on
  // bus 0xFF is read through it.
  PciDevice dev(make_pci_address(0, 0xFF, 0x1E, 3), std::move(handle));
  uint8_t b = dev.read8(0x94);
  *word = b == 0xC0 ? "xcc" : b == 0x40 ? "mcc" : "none";
  return 0;
}

int check_led_vendor(const std::string& root, const std::string& manufacturer,
                     std::string* folder) {
  // `root` only has to exist; the vendor list itself is read from vendor_yaml_file_path().
  if (!exists(root)) {
    log()->info("Missing vendor list in {}", root);
    return -2;
  }
  std::string path = vendor_yaml_file_path();
  try {
    YAML::Node doc = load_led_yaml(path);
    if (doc["vendors"].IsDefined()) {
      // The conversion throws when "vendors" is not a map of string lists, e.g. "vendors: [a]",
      // and that becomes -5.
      auto vendors = doc["vendors"].as<std::map<std::string, std::vector<std::string>>>();
      // Keys are visited in sorted map order, and the comparison is exact and case-sensitive, so
      // "ACME Corp " with a trailing space does not match "ACME Corp".
      for (const auto& [name, list] : vendors)
        for (const auto& text : list)
          if (text == manufacturer) {
            *folder = name;
            return 0;
          }
    }
  } catch (const std::exception& ex) {
    log()->error("Failed to parse {}: {}", path, ex.what());
    return -5;
  }
  log()->info("Not a LED supported vendor \"{}\"", manufacturer);
  return -2;
}

// Returns the first index entry, in file order, whose conditions all hold; keys other than
// sysinfo, cpu_sku and cpu_gen are ignored, so an entry made only of such keys matches any
// machine.
int match_led_index(std::shared_ptr<ZemraHandle> handle, std::string* out,
                    const std::string& folder) {
  std::string index = join(folder, "index.yaml");
  if (!exists(index)) {
    log()->warn("Missing index.yaml in {}", folder);
    return -2;
  }
  try {
    YAML::Node doc = load_led_yaml(index);
    YAML::Node entries = doc["index"];
    if (!entries.IsDefined()) {
      log()->warn("Invalid index.yaml header format in {}", folder);
      return -22;
    }
    if (!entries.IsMap()) {
      log()->warn("Invalid index.yaml index format in {}", folder);
      return -22;
    }
    for (const auto& entry : entries) {
      const YAML::Node& cond = entry.second;
      // Each entry is checked only when the loop reaches it, so an earlier entry that matches
      // returns before a malformed later one is seen.
      if (!cond.IsMap() || cond.size() == 0) {
        log()->warn("Invalid index.yaml attribute format in {}", folder);
        return -22;
      }
      std::string name = entry.first.as<std::string>();
      bool matched = true;
      if (cond["sysinfo"].IsDefined()) {
        for (const auto& attr : cond["sysinfo"]) {
          std::string key = attr.first.as<std::string>();
          // An invalid pattern throws std::regex_error, which the catch below turns into -5.
          std::regex expr(attr.second.as<std::string>(), std::regex::ECMAScript);
          std::string value;
          // One unreadable attribute fails the whole index with -22 rather than just skipping the
          // entry.
          if (get_sysinfo(&value, key) != 0) {
            log()->warn("Failed to get sysinfo attr {}, {}", key, "the WMI query failed");
            return -22;
          }
          // regex_match needs the whole value to match: "R7" does not match "R7 Rack". The first
          // mismatch stops any further WMI reads for this entry.
          if (!std::regex_match(value, expr)) {
            matched = false;
            break;
          }
        }
      }
      if (cond["cpu_sku"].IsDefined()) {
        std::string word;
        get_cpu_sku(handle, &word);
        // The comparison is exact, and the words are lower case, so "XCC" never matches.
        if (cond["cpu_sku"].as<std::string>() != word) matched = false;
      }
      if (cond["cpu_gen"].IsDefined()) {
        std::regex expr(cond["cpu_gen"].as<std::string>(), std::regex::ECMAScript);
        if (!std::regex_match(CpuBrand(), expr)) matched = false;
      }
      if (matched) {
        *out = join(folder, name + ".yaml");
        return 0;
      }
    }
  } catch (const std::exception& ex) {
    log()->error("Failed to parse {}: {}", index, ex.what());
    return -5;
  }
  log()->warn("No matched LED config in {}", folder);
  return -2;
}

int find_led_config(std::shared_ptr<ZemraHandle> handle, std::string* path, bool want_default) {
  std::string manufacturer, product;
  // Manufacturer and product are read even when only the default file is wanted, so a failure of
  // either read gives -1.
  if (int rc = get_sysinfo(&manufacturer, "sys_vendor"); rc != 0) return rc;
  if (int rc = get_sysinfo(&product, "product_name"); rc != 0) return rc;
  std::string root = led_conf_dir_path();
  std::string vendor;
  if (int rc = check_led_vendor(root, manufacturer, &vendor); rc < 0) return rc;
  std::vector<std::string> names;
  if (int rc = list_folder(root, &names); rc < 0) return rc;
  std::string vendor_dir;
  // The folder name must equal the vendor key exactly, case included.
  for (const auto& n : names)
    if (n == vendor) {
      vendor_dir = join(root, n);
      break;
    }
  if (vendor_dir.empty()) return -2;
  if (want_default) {
    std::string p = join(vendor_dir, "default.yaml");
    if (!is_file(p)) return -2;
    *path = p;
    return 0;
  }
  names.clear();
  if (int rc = list_folder(vendor_dir, &names); rc < 0) return rc;
  // Entries are taken in listing order, and the first one that fits decides.
  for (const auto& n : names) {
    std::string entry = join(vendor_dir, n);
    DWORD attrs = GetFileAttributesA(entry.c_str());
    // An entry whose attributes cannot be read is skipped, not treated as an error.
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      log()->warn("Failed to stat {}: {}", entry, error_text(GetLastError()));
      continue;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      // A folder whose name occurs in the product hands the choice to its index, and any failure
      // there is returned without trying later entries.
      if (product.find(n) != std::string::npos) {
        std::string p;
        int rc = match_led_index(handle, &p, entry);
        if (rc < 0) return rc;
        *path = p;
        return 0;
      }
      continue;
    }
    // The part before the first ".yaml" must occur in the product: "R750.yaml" fits "PowerEdge
    // R7500", "T40.yaml.old" fits "T40", and ".yaml" gives an empty part that fits any product.
    size_t at = n.find(".yaml");
    if (n.size() >= 5 && at != std::string::npos) {
      std::string part = n.substr(0, at);
      if (product.find(part) != std::string::npos) {
        *path = entry;
        return 0;
      }
    }
  }
  return -2;
}

}  // namespace zemra
