// Security descriptors of the simulated host: the SDDL text the service
// writes is read far enough to tell an owner-only descriptor (files created
// with it get mode 0600) from any other.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/helpers.h"
#include "hostsim/win.h"

namespace hostsim {

using namespace win;

namespace {

// Security descriptors handed out by ConvertStringSecurityDescriptor...
struct SecurityDescriptor {
  uint32_t magic = 0x53444553;  // "SEDS"
  // Decided once, at conversion, and read back by owner_only().
  bool owner_only = false;
};
// Guards the set of live descriptors. The set is allocated with new and never deleted, so it
// outlives static destruction.
std::mutex g_sd_mu;
std::set<const void*>& descriptors() {
  static auto* s = new std::set<const void*>;
  return *s;
}

}  // namespace

// Only pointers found in the set are dereferenced. A null, unknown or already freed descriptor
// counts as not owner-only.
bool owner_only(const SECURITY_ATTRIBUTES* attrs) {
  if (!attrs || !attrs->lpSecurityDescriptor) return false;
  std::lock_guard<std::mutex> g(g_sd_mu);
  if (!descriptors().count(attrs->lpSecurityDescriptor)) return false;
  return static_cast<const SecurityDescriptor*>(attrs->lpSecurityDescriptor)->owner_only;
}

namespace win {

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision,
                                                          LPVOID* descriptor, ULONG* size) {
  // Only SDDL revision 1 is accepted.
  if (!sddl || !descriptor || revision != SDDL_REVISION_1) return fail(ERROR_INVALID_PARAMETER);
  std::string s(sddl);
  auto d = s.find("D:");
  bool protected_dacl = d != std::string::npos && s.compare(d, 3, "D:P") == 0;
  // Every ACE is "(type;flags;rights;object;inherit;sid)".
  bool any_allow = false, others = false;
  // ACE scanning starts at "D:". Without a DACL, no ACE is seen, and the descriptor is never
  // owner-only.
  size_t pos = d == std::string::npos ? s.size() : d;
  int depth = 0;
  // Parentheses across the whole string must balance and must not nest; otherwise the call fails
  // with 1336.
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth < 0 || depth > 1) return fail(1336);  // ERROR_INVALID_ACL
  }
  if (depth != 0) return fail(1336);
  while ((pos = s.find('(', pos)) != std::string::npos) {
    auto end = s.find(')', pos);
    std::string ace = s.substr(pos + 1, end - pos - 1);
    pos = end;
    std::vector<std::string> f;
    size_t a = 0;
    // Splits an ACE on ';'. Exactly six fields are required, so "(A;;FA;;SY)" fails.
    for (size_t b; (b = ace.find(';', a)) != std::string::npos; a = b + 1) f.push_back(ace.substr(a, b - a));
    f.push_back(ace.substr(a));
    if (f.size() != 6) return fail(1336);
    // Only allow ACEs count, and deny ACEs are skipped. "D:P(A;;FA;;;SY)(A;;FA;;;OW)" is
    // owner-only, but adding "(A;;FR;;;WD)" sets others and makes it not.
    if (f[0] != "A") continue;
    any_allow = true;
    if (f[5] != "OW" && f[5] != "SY" && f[5] != "BA") others = true;
  }
  // The caller releases this through LocalFree, which also drops it from the set.
  auto* sd = new SecurityDescriptor;
  sd->owner_only = protected_dacl && any_allow && !others;
  {
    std::lock_guard<std::mutex> g(g_sd_mu);
    descriptors().insert(sd);
  }
  *descriptor = sd;
  if (size) *size = sizeof(SecurityDescriptor);
  return TRUE;
}

// Frees only descriptors from the set. Any other pointer is returned unchanged with
// ERROR_INVALID_HANDLE, and null returns null.
HANDLE LocalFree(HANDLE mem) {
  if (!mem) return nullptr;
  std::lock_guard<std::mutex> g(g_sd_mu);
  auto it = descriptors().find(mem);
  if (it == descriptors().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return mem;
  }
  descriptors().erase(it);
  delete static_cast<SecurityDescriptor*>(mem);
  return nullptr;
}

}  // namespace win
}  // namespace hostsim
