/*
 * Finds Linux kernel device names by resolving links. An fstab field becomes a path that is
 * examined without following it, then resolved to its final target only when it is a symlink, and
 * the last path element is the name. For a device-mapper device, "dmsetup table" output is read.
 * When it names a stripecache target, its fifth field, a major:minor number, selects a link under
 * the sys block folder whose target's last element is the backing device. Any failure on that path
 * answers the given name.
 */
#include "zemractl/pkg/common/linuxdev.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "zemractl/pkg/common/process.h"
#include "zemractl/pkg/common/sysroot.h"

namespace fs = std::filesystem;

namespace zemractl::common {
namespace {

// Trailing separators give an empty filename, so parents are taken until one has a name: "/a/b/"
// gives "b".
std::string LastElement(const fs::path& p) {
  fs::path q = p;
  while (!q.empty() && q.filename().empty()) q = q.parent_path();  // trailing "/"
  return q.filename().string();
}

// Both sides must be non-empty digit runs, as in "259:3". A text such as "../../etc" is refused,
// so the link path built from it stays one entry inside the folder.
bool IsMajorMinor(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  auto digits = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(std::string_view(s).substr(0, colon)) && digits(std::string_view(s).substr(colon + 1));
}

}  // namespace

Error GetFSTABDevName(const std::string& field, std::string* name) {
  std::string path = field;
  if (path.rfind("UUID=", 0) == 0) path = "/dev/disk/by-uuid/" + path.substr(5);
  path = RootPath(path);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  // symlink_status looks at the link itself. A missing path fails here, and a dangling link fails
  // below, in canonical.
  if (ec) return Error::Plain("lstat " + path + ": " + ec.message());
  fs::path resolved = path;
  if (fs::is_symlink(st)) {
    resolved = fs::canonical(path, ec);
    if (ec) return Error::Plain("lstat " + path + ": " + ec.message());
  }
  *name = LastElement(resolved);
  return Error();
}

std::string StripecacheBackendFromTable(const std::string& name, const std::string& table,
                                        const std::string& sys_dev_block) {
  if (table.find("stripecache") == std::string::npos) return name;
  std::istringstream in(table);
  std::vector<std::string> fields;
  std::string f;
  while (fields.size() < 5 && in >> f) fields.push_back(f);
  // A table line of fewer fields, or a fifth field that is no device number,
  // says nothing about a backing device.
  if (fields.size() < 5 || !IsMajorMinor(fields[4])) return name;
  std::string link = sys_dev_block + "/" + fields[4];
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || ec) return name;
  fs::path resolved = fs::canonical(link, ec);
  if (ec) return name;
  std::string dev = LastElement(resolved);
  return dev.empty() ? name : dev;
}

std::string GetStripecacheBackendDev(const std::string& name) {
  ProcessResult r;
  std::string table;
  // A dmsetup that cannot start, or that exits non-zero, leaves the table empty, and an empty
  // table answers the name.
  if (RunProcess("dmsetup", {"table", "/dev/" + name}, false, &r).ok() && r.exit_status == 0) {
    table = r.output;
  }
  return StripecacheBackendFromTable(name, table, RootPath("/sys/dev/block"));
}

}  // namespace zemractl::common
