/*
 * Simulates the ANSI registry calls against the current host's JSON data. A key is addressed by a
 * text path built from a root abbreviation or an open key's stored path plus the sub-key, as in
 * "HKLM\\Software\\X". Reads look the path and value name up, ignoring case, in a merged view: the
 * machine's "registry" object with the saved "registry" state laid over it. Create and set write
 * only into that state. Opened or created keys become KeyObject handles carrying their full path,
 * which later calls resolve through root_name or find_handle_as and which RegCloseKey removes.
 */
#include <cstring>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win_registry.h"

namespace hostsim {

using namespace win;

namespace {

// Handle object for an open key. Its path is both the base for sub-keys opened below it and the
// lookup key into the registry JSON.
class KeyObject : public Object {
 public:
  explicit KeyObject(std::string path) : path(std::move(path)) {}
  std::string path;  // "HKLM\\SYSTEM\\..."
};

// Maps the three predefined roots to their abbreviations and an open key handle to its stored
// path. Any other handle returns false, which key_path turns into ERROR_INVALID_HANDLE.
bool root_name(HKEY key, std::string& out) {
  if (key == HKEY_LOCAL_MACHINE) out = "HKLM";
  else if (key == HKEY_CURRENT_USER) out = "HKCU";
  else if (key == HKEY_CLASSES_ROOT) out = "HKCR";
  else if (auto k = find_handle_as<KeyObject>(key)) out = k->path;
  else return false;
  return true;
}

std::string join(const std::string& base, LPCSTR sub) {
  // A null or empty sub-key yields the base unchanged, so opening "" below an open key names that
  // same key again.
  if (!sub || !*sub) return base;
  // Trailing backslashes are stripped so "Software\\X\\" and "Software\\X" give one path, e.g.
  // base "HKLM" with "Software\\X\\" becomes "HKLM\\Software\\X". Leading backslashes are kept.
  std::string s = sub;
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return base + "\\" + s;
}

// The registry of the host: machine.json "registry" with state/registry.json
// over it.
json load(Host& h) {
  // Starts from the machine's keys; a host without a "registry" entry starts empty.
  json reg = (*h.view()).value("registry", json::object());
  json st = h.load_state("registry");
  for (auto& [k, v] : st.items()) {
    // A state key is merged into the machine key whose name matches ignoring case, the last such
    // match winning, so state "hklm\\software" adds to "HKLM\\Software". Value names are merged by
    // exact name, and state values replace machine values of the same name.
    std::string found = k;
    for (auto& [rk, rv] : reg.items())
      if (iequals(rk, k)) found = rk;
    if (!reg.contains(found)) reg[found] = json::object();
    for (auto& [vn, vv] : v.items()) reg[found][vn] = vv;
  }
  return reg;
}

// Linear case-insensitive scan. The returned pointer points into `reg`, so it is valid only while
// that JSON object lives.
const json* find_key(const json& reg, const std::string& path) {
  for (auto it = reg.begin(); it != reg.end(); ++it)
    if (iequals(it.key(), path)) return &it.value();
  return nullptr;
}

// The full path of `sub_key` below `key`, a root or an open key.
LSTATUS key_path(HKEY key, LPCSTR sub_key, std::string& path) {
  std::string base;
  // Both a bad root and an unknown handle fail here, before any fault check or lookup.
  if (!root_name(key, base)) return ERROR_INVALID_HANDLE;
  path = join(base, sub_key);
  return ERROR_SUCCESS;
}

}  // namespace

namespace win {

LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value, DWORD flags, LPDWORD type,
                     LPVOID data, LPDWORD data_size) {
  auto host = Host::current();
  if (!host) return ERROR_NOT_READY;
  std::string path;
  if (LSTATUS e = key_path(key, sub_key, path)) return e;
  // A null value name means the unnamed value, looked up as "". The fault target is the key path
  // joined to that name.
  std::string name = value ? value : "";
  if (auto r = host->faults().check("RegGetValue", path + "\\" + name))
    return static_cast<LSTATUS>(r->error);
  json reg = load(*host);
  const json* k = find_key(reg, path);
  if (!k) return ERROR_FILE_NOT_FOUND;
  const json* v = nullptr;
  for (auto it = k->begin(); it != k->end(); ++it)
    if (iequals(it.key(), name)) v = &it.value();
  if (!v) return ERROR_FILE_NOT_FOUND;
  std::string bytes;
  DWORD t;
  // Integers are returned as 4-byte REG_DWORD in host byte order, and strings as REG_SZ. Any other
  // JSON type is unsupported.
  if (v->is_number_integer()) {
    t = REG_DWORD;
    uint32_t x = v->get<uint32_t>();
    bytes.assign(reinterpret_cast<const char*>(&x), 4);
  } else if (v->is_string()) {
    t = REG_SZ;
    bytes = v->get<std::string>();
    // The size counts the terminator, so "abc" reports 4 bytes.
    bytes.push_back('\0');
  } else {
    return ERROR_UNSUPPORTED_TYPE;
  }
  // Only the low 16 bits of flags restrict the type. A value whose type is not allowed fails
  // before any output is written.
  DWORD allowed = flags & 0xFFFF;
  if ((t == REG_DWORD && !(allowed & RRF_RT_REG_DWORD)) || (t == REG_SZ && !(allowed & RRF_RT_REG_SZ)))
    return ERROR_UNSUPPORTED_TYPE;
  if (type) *type = t;
  if (data) {
    // When a buffer is given but is too small, or its size is missing, the needed size is reported
    // and nothing is copied. With no buffer at all, the call is a size query and succeeds.
    if (!data_size || *data_size < bytes.size()) {
      if (data_size) *data_size = static_cast<DWORD>(bytes.size());
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
  }
  if (data_size) *data_size = static_cast<DWORD>(bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM,
                        SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  auto host = Host::current();
  if (!host) return ERROR_NOT_READY;
  if (!result) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (LSTATUS e = key_path(key, sub_key, path)) return e;
  if (auto r = host->faults().check("RegCreateKeyEx", path)) return static_cast<LSTATUS>(r->error);
  // Existence is judged on the merged view. Only a missing key gets an empty state entry, stored
  // under the path's exact spelling, so the values of an existing key are left untouched.
  bool existed = find_key(load(*host), path) != nullptr;
  if (!existed) host->update_state("registry", [&](json& st) {
    if (!st.contains(path)) st[path] = json::object();
  });
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = add_handle(std::make_shared<KeyObject>(path));
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM, PHKEY result) {
  auto host = Host::current();
  if (!host) return ERROR_NOT_READY;
  if (!result) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (LSTATUS e = key_path(key, sub_key, path)) return e;
  // Unlike get, create and set, opening has no fault check.
  if (!find_key(load(*host), path)) return ERROR_FILE_NOT_FOUND;
  *result = add_handle(std::make_shared<KeyObject>(path));
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value, DWORD, DWORD type, const BYTE* data,
                       DWORD data_size) {
  auto host = Host::current();
  if (!host) return ERROR_NOT_READY;
  // Only a handle made by create or open works here. A predefined root is not a KeyObject, so it
  // is rejected.
  auto k = find_handle_as<KeyObject>(key);
  if (!k) return ERROR_INVALID_HANDLE;
  std::string name = value ? value : "";
  if (auto r = host->faults().check("RegSetValueEx", k->path + "\\" + name))
    return static_cast<LSTATUS>(r->error);
  json v;
  if (type == REG_DWORD) {
    // A DWORD must be exactly 4 bytes.
    if (!data || data_size != 4) return ERROR_INVALID_PARAMETER;
    uint32_t x;
    std::memcpy(&x, data, 4);
    v = x;
  } else if (type == REG_SZ) {
    // A null buffer is allowed only with size 0, which stores "". The string ends at the first NUL
    // within data_size, so "ab\0" with size 3 stores "ab".
    if (!data && data_size) return ERROR_INVALID_PARAMETER;
    const char* s = reinterpret_cast<const char*>(data);
    v = std::string(s, strnlen(s, data_size));
  } else {
    return ERROR_UNSUPPORTED_TYPE;
  }
  host->update_state("registry", [&](json& st) {
    // Reuses the state entry whose name matches ignoring case, so a key created as "HKLM\\X" and
    // opened as "hklm\\x" shares one entry. Otherwise a new entry is made under the handle's path.
    std::string found = k->path;
    for (auto& [kk, vv] : st.items())
      if (iequals(kk, k->path)) found = kk;
    st[found][name] = v;
  });
  host->journal().record("RegSetValueEx", {{"key", k->path}, {"name", name}, {"type", type},
                                           {"value", v}});
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // Only key handles close here; roots and other handle kinds give ERROR_INVALID_HANDLE.
  if (!find_handle_as<KeyObject>(key)) return ERROR_INVALID_HANDLE;
  remove_handle(key);
  return ERROR_SUCCESS;
}

}  // namespace win
}  // namespace hostsim
