/*
 * Finds the fstab entries whose devices are the service's virtual drives and keeps a systemd
 * drop-in for each of their mount units, binding those mounts to zemra.service and ordering them
 * after it. ParseFstab and DependedMountPoints produce the mount points. UpdateDropIns then
 * removes the drop-ins it recognizes by their exact content that no longer match, and writes one
 * for each current mount point through a temporary file and a rename. EscapePath and UnescapePath
 * convert between mount paths and the unit-name stems of the drop-in directories.
 */
#include "zemractl/internal/subcmd/update/mount_dependency.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zemractl/pkg/common/linuxdev.h"
#include "zemractl/pkg/common/sysroot.h"

namespace fs = std::filesystem;

namespace zemractl::update {
namespace {

// Taken relative to the system root; RootPath adds that root in front.
constexpr const char kUnitDir[] = "/etc/systemd/system";

// Splits a line at blanks and tabs and decodes "\ooo" in each field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A run of blanks counts as one separator, and leading or trailing blanks give no empty field.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in) out.push_back(cur), cur.clear(), in = false;
      continue;
    }
    in = true;
    auto oct = [](char d) { return d >= '0' && d <= '7'; };
    // "\ooo" needs three octal digits after the backslash: "\040" is 4*8 = 32, a space, as in the
    // fstab test. A backslash without three such digits is kept as a plain character.
    if (c == '\\' && i + 3 < line.size() && oct(line[i + 1]) && oct(line[i + 2]) && oct(line[i + 3])) {
      cur.push_back(static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0')));
      i += 3;
      continue;
    }
    cur.push_back(c);
  }
  if (in) out.push_back(cur);
  return out;
}

bool ReadNumber(const std::string& s, int* v) {
  // Allows at most nine digits, so stoi cannot go past int (999999999 at most). Signs are
  // rejected, which is why "-1" fails.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *v = std::stoi(s);
  return true;
}

// The bytes kept as they are in a unit-name stem; every other byte is written as \xNN.
bool ValidChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.';
}

// Reads the file in binary. Returns false when the file cannot be opened, leaving errno for the
// caller's message.
bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

std::string Errno(int e) { return std::strerror(e); }

// Writes the drop-in whole (0644), replacing an earlier one.
Error WriteDropIn(const std::string& dir) {
  // An existing directory is accepted. The stat below then rejects a name that exists but is not a
  // directory, and reports it as ENOTDIR.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Plain("mkdir " + dir + ": " + Errno(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::Plain("mkdir " + dir + ": " + Errno(ENOTDIR));
  std::string file = dir + "/override.conf";
  // Written under a hidden temporary name and then renamed over override.conf, so a reader sees
  // either the old file or the whole new one.
  std::string tmp = dir + "/.override.conf.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Plain("open " + file + ": " + Errno(errno));
  size_t len = std::strlen(kDropIn);
  // Uses a single write; a short write counts as EIO.
  ssize_t n = ::write(fd, kDropIn, len);
  int werr = n < 0 ? errno : (static_cast<size_t>(n) != len ? EIO : 0);
  // Synced before close and rename so the renamed file already has its content on disk.
  if (!werr && ::fsync(fd) != 0) werr = errno;
  if (::close(fd) != 0 && !werr) werr = errno;
  // Sets exactly 0644, since the mode given to open is reduced by the umask.
  if (!werr && ::fchmodat(AT_FDCWD, tmp.c_str(), 0644, 0) != 0) werr = errno;
  if (!werr && ::rename(tmp.c_str(), file.c_str()) != 0) werr = errno;
  // On any failure the temporary file is removed, and the error names the final file.
  if (werr) {
    ::unlink(tmp.c_str());
    return Error::Plain("write " + file + ": " + Errno(werr));
  }
  return Error();
}

}  // namespace

// entries is cleared first. On an error it keeps the entries from the lines before the bad one.
Error ParseFstab(const std::string& text, std::vector<FstabEntry>* entries) {
  entries->clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts every line, comments and blanks included, so an error names the line as it stands in
    // the file.
    ++number;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::vector<std::string> f = Fields(line);
    if (f.size() < 4) return Error::Plain(fmt::format("fstab: line {}: expected at least 4 fields, got {}", number, f.size()));
    // dump and pass stay 0 when the fifth or sixth field is absent.
    FstabEntry e{f[0], f[1], f[2], f[3], 0, 0};
    if (f.size() > 4 && !ReadNumber(f[4], &e.dump)) {
      return Error::Plain(fmt::format("fstab: line {}: invalid dump field \"{}\"", number, f[4]));
    }
    if (f.size() > 5 && !ReadNumber(f[5], &e.pass)) {
      return Error::Plain(fmt::format("fstab: line {}: invalid pass field \"{}\"", number, f[5]));
    }
    entries->push_back(std::move(e));
  }
  return Error();
}

std::string EscapePath(const std::string& path) {
  // Simplify: no empty or "." elements, no trailing "/".
  std::vector<std::string> parts;
  std::string cur;
  // Runs one step past the end so the last element is flushed like the others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(path[i]);
    }
  }
  // An empty path, "/" or a path of only slashes gives "-".
  if (parts.empty()) return "-";
  std::string out;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (p) out.push_back('-');
    const std::string& s = parts[p];
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Only the very first byte of the stem counts as leading, so ".hidden" becomes "\x2ehidden",
      // while a dot inside an element or in a later element stays.
      bool leading_dot = out.empty() && c == '.';
      if (ValidChar(c) && !leading_dot) {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  return out;
}

std::string UnescapePath(const std::string& stem) {
  // Otherwise each "-" becomes a "/" and the result starts with "/". So "mnt-my\x2ddata" reads
  // back as "/mnt/my-data", and "mnt-my-data" as "/mnt/my/data".
  if (stem == "-") return "/";
  std::string out = "/";
  for (size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if (c == '-') {
      out.push_back('/');
    } else if (c == '\\' && i + 3 < stem.size() && stem[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(stem[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(stem[i + 3]))) {
      // The two hex digits after "\x" make one byte. An incomplete escape is copied as it stands.
      out.push_back(static_cast<char>(std::stoi(stem.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error DependedMountPoints(std::vector<std::string>* mount_points) {
  mount_points->clear();
  std::string text;
  std::string path = common::RootPath("/etc/fstab");
  // When the failed open left errno unset, ENOENT is reported.
  if (!ReadWhole(path, &text)) return Error::Plain("open " + path + ": " + Errno(errno ? errno : ENOENT));
  std::vector<FstabEntry> entries;
  if (Error e = ParseFstab(text, &entries)) return e;
  for (const auto& e : entries) {
    std::string name;
    if (common::GetFSTABDevName(e.device, &name)) continue;  // a label, a pseudo file system
    // A "dm" device is replaced by the backend device of its stripe cache, so a cached virtual
    // drive still counts.
    if (name.rfind("dm", 0) == 0) name = common::GetStripecacheBackendDev(name);
    // A prefix test: only device names starting with "zvd" qualify, and their mount points keep
    // fstab order.
    if (name.rfind("zvd", 0) == 0) mount_points->push_back(e.mount_point);
  }
  return Error();
}

// Precondition: result->DependedMountPoints already holds the current list, as pre-run fills it.
void UpdateDropIns(MountDependencyResult* result) {
  std::string unit_dir = common::RootPath(kUnitDir);
  result->RemovedDependencies.clear();
  // Drop-ins of this command: exactly the drop-in's bytes, in name order.
  std::vector<std::string> dirs;
  std::error_code ec;
  // A directory that cannot be read, or a read error part of the way through, ends the scan with
  // what was found so far.
  for (fs::directory_iterator it(unit_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::string suffix = ".mount.d";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      dirs.push_back(name);
    }
  }
  // Sorted so that removals happen, and are reported, in name order.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    std::string file = unit_dir + "/" + d + "/override.conf";
    std::string content;
    // A drop-in whose content differs in any byte, or that cannot be read, is left alone.
    if (!ReadWhole(file, &content) || content != kDropIn) continue;
    std::string mount_point = UnescapePath(d.substr(0, d.size() - std::strlen(".mount.d")));
    const auto& dep = result->DependedMountPoints;
    // Kept only when its mount point is still depended on and the directory has the canonical
    // escaped name. A stem that reads back as a depended path but is spelled differently, such as
    // "\x6dnt-data" for "/mnt/data", is removed and then written again below under the canonical
    // name.
    if (std::find(dep.begin(), dep.end(), mount_point) != dep.end() &&
        EscapePath(mount_point) + ".mount.d" == d) {
      continue;
    }
    result->RemovedDependencies.push_back(mount_point);
    ::unlink(file.c_str());
    ::rmdir((unit_dir + "/" + d).c_str());  // stays when it holds other files
  }
  result->WriteErrors.clear();
  for (const auto& mp : result->DependedMountPoints) {
    // Written even when an identical drop-in exists, replacing it. WriteErrors[i] belongs to
    // DependedMountPoints[i].
    Error e = WriteDropIn(unit_dir + "/" + EscapePath(mp) + ".mount.d");
    result->WriteErrors.push_back(e ? e.message() : "");
  }
}

}  // namespace zemractl::update
