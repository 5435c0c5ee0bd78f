// Folder listings and file attributes (hostsim/win_find.h).
#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win_find.h"

namespace hostsim {

using namespace win;

namespace {

// One listed name, with the attributes and size that stat gave when the listing was made.
struct Entry {
  std::string name;
  DWORD attributes;
  uint64_t size;
};

class FindObject : public Object {
 public:
  // The whole folder listing, read and sorted once by FindFirstFileA and never refreshed.
  std::vector<Entry> entries;
  // Index of the entry FindNextFileA hands out next; FindFirstFileA already returns entry 0, so it
  // sets this to 1.
  size_t next = 0;
};

// Turns an errno from opendir or stat into a Windows error: a missing path and a non-folder path
// component both become ERROR_PATH_NOT_FOUND, and any errno not listed becomes ERROR_GEN_FAILURE.
DWORD win_error(int e) {
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// Zeroing the struct first leaves every timestamp at 0. Together with copying at most sizeof
// cFileName - 1 bytes, it keeps a long name NUL-terminated after truncation. The size is split in
// two halves, so 0x100000005 gives high 1 and low 5.
void fill(WIN32_FIND_DATAA* d, const Entry& e) {
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = e.attributes;
  d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(e.size);
  std::strncpy(d->cFileName, e.name.c_str(), sizeof d->cFileName - 1);
}

// Only folders are told apart; every other kind of file reports FILE_ATTRIBUTE_ARCHIVE.
DWORD attributes_of(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

// Asks the current host's fault table whether this operation on this target should fail. If it
// should, the rule's error is set, or ERROR_GEN_FAILURE when the rule gives 0, and the caller
// returns its failure value. With no current host, nothing is injected.
bool injected(std::string_view op, const std::string& target) {
  auto host = Host::current();
  if (!host) return false;
  if (auto r = host->faults().check(op, target)) {
    SetLastError(r->error ? r->error : ERROR_GEN_FAILURE);
    return true;
  }
  return false;
}

}  // namespace

namespace win {

HANDLE FindFirstFileA(LPCSTR pattern_c, WIN32_FIND_DATAA* data) {
  if (!pattern_c || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string pattern(pattern_c);
  // The fault check comes before the pattern is validated, so an injected failure applies even to
  // a malformed pattern.
  if (injected("FindFirstFile", pattern)) return INVALID_HANDLE_VALUE;
  // Only "<folder>/*" listings are served.
  if (pattern.size() < 2 || pattern.back() != '*' ||
      (pattern[pattern.size() - 2] != '/' && pattern[pattern.size() - 2] != '\\')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string folder(pattern.size() == 2 ? std::string_view("/")
                                          : std::string_view(pattern).substr(0, pattern.size() - 2));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    SetLastError(win_error(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FindObject>();
  while (struct dirent* de = ::readdir(dir)) {
    std::string name = de->d_name;
    struct stat st {};
    std::string full = folder + "/" + name;
    // A name that stat cannot read is still listed, as an archive with size 0 taken from the
    // zeroed st.
    DWORD attrs = ::stat(full.c_str(), &st) == 0 ? attributes_of(st) : FILE_ATTRIBUTE_ARCHIVE;
    obj->entries.push_back({name, attrs, static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  // "." sorts first, ".." second, then every other name in byte order, so the listing does not
  // depend on readdir's order.
  std::sort(obj->entries.begin(), obj->entries.end(), [](const Entry& a, const Entry& b) {
    auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
    if (rank(a.name) != rank(b.name)) return rank(a.name) < rank(b.name);
    return a.name < b.name;
  });
  fill(data, obj->entries[0]);
  obj->next = 1;
  SetLastError(0);
  return add_handle(obj);
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  auto obj = find_handle_as<FindObject>(find);
  if (!obj || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (obj->next >= obj->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(data, obj->entries[obj->next++]);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type check runs before removal, so passing any other kind of handle fails with
  // ERROR_INVALID_HANDLE and leaves that handle open.
  if (!find_handle_as<FindObject>(find) || !remove_handle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR path_c) {
  if (!path_c) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path(path_c);
  if (injected("GetFileAttributes", path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Unlike win_error, a missing path here gives ERROR_FILE_NOT_FOUND.
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : win_error(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes_of(st);
}

}  // namespace win

}  // namespace hostsim
