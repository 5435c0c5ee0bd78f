/*
 * Reads and rewrites the md configuration file and derives array, drive and drive-group states
 * from mdadm and the kernel's md status files, with every system path prefixed by a settable
 * system root. Writers hold MDLock across loading and saving the configuration. SaveMDConfig
 * replaces the file by writing a temporary copy and renaming it. GetMDInfo combines mdadm's
 * key/value output with the sysfs rd<N> links and status files. GetPDState finds a drive's
 * namespace by NQN and looks it up in each array of its group, and GetDGState folds those drive
 * states into one group state.
 */
#include "zemractl/internal/mdutil/mdutil.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/pkg/common/args.h"
#include "zemractl/pkg/common/process.h"
#include "zemractl/pkg/common/sysroot.h"

namespace fs = std::filesystem;

namespace zemractl::mdutil {
namespace {

// The system root of the client (ZEMRA_SYSTEM_ROOT); tests may set another.
std::string g_root = common::SystemRoot();

// Trailing slashes are stripped before taking the last element, so "/dev/md127/" gives "md127". A
// lone "/" stays "/", and a path without a slash is returned whole.
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// On success err is reset to an empty Error, so callers can reuse one Error across calls; on
// failure the result is "".
std::string ReadLink(const std::string& path, Error* err) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) {
    *err = Error::Plain("readlink " + path + ": " + ec.message());
    return "";
  }
  *err = Error();
  return target.string();
}

// The content of a status file, empty when it cannot be read.
std::string ReadOrEmpty(const std::string& path) {
  std::string s;
  // ReadFile returns a truthy Error on any failure, so a missing file or a dangling link both read
  // as "".
  if (ReadFile(path, &s)) return "";
  return s;
}

// True when the text, with surrounding whitespace removed, parses as an unsigned 64-bit number:
// "1024 " gives 1024.
bool ParseU64(const std::string& text, uint64_t* out) {
  return !common::ParseUint64(TrimSpace(text), out);
}

bool IsNvmeNamespaceName(const std::string& name) {
  // nvme\d+n\d+$
  if (name.rfind("nvme", 0) != 0) return false;
  size_t i = 4, start = i;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  if (i == start || i >= name.size() || name[i] != 'n') return false;
  start = ++i;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  // Both digit runs must be non-empty and the second must end the name: "nvme0n1" passes, while
  // "nvme0n1p1" and "nvme0n" do not.
  return i > start && i == name.size();
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

void SetSystemRoot(const std::string& root) { g_root = root; }
const std::string& SystemRoot() { return g_root; }
// The root and the path are joined with no separator, so root "/tmp/r" and "/sys/block" give
// "/tmp/r/sys/block", and an empty root leaves the path unchanged.
std::string HostPath(const std::string& path) { return g_root + path; }

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Only spaces are removed, and only on the right; tabs and newlines stay.
std::string TrimRightBlanks(const std::string& s) {
  size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

// Only hex digits and ":" pass, so "/" and "." are rejected and a UUID cannot steer the md-uuid
// link path out of its folder. An empty string is rejected as well.
bool IsValidMDUUID(const std::string& uuid) {
  if (uuid.empty()) return false;
  return std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return c == ':' || std::isxdigit(static_cast<unsigned char>(c));
  });
}

MDLock::MDLock() {
  const std::string path = HostPath(kMDLockPath);
  // O_CREAT lets the first caller create the lock file. O_CLOEXEC keeps the descriptor, and with
  // it the lock, out of child processes such as mdadm.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = Error::Plain(Errno("open", path));
    return;
  }
  // flock blocks until the lock is free, and a wait interrupted by a signal (EINTR) is retried.
  // Any other failure records error_ and sets fd_ to -1, so the destructor releases nothing.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = Error::Plain(Errno("lock", path));
    close(fd_);
    fd_ = -1;
    return;
  }
}

MDLock::~MDLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

// An open or read failure returns an Error and leaves *out untouched. On success the content is
// trimmed, so "in_sync\n" reads as "in_sync".
Error ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Plain(Errno("open", path));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error::Plain(Errno("read", path));
  *out = TrimSpace(s.str());
  return Error();
}

std::map<std::string, std::string> ParseKeyValuePair(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  // Each line splits at its first "=". Lines without "=" are skipped, and a repeated key keeps its
  // last value, so "B= two = 2" gives key "B" with value " two = 2".
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string TrimPartitionSuffix(const std::string& dev) {
  const bool absolute = !dev.empty() && dev[0] == '/';
  std::string dir, name = dev;
  if (absolute) {
    size_t slash = dev.rfind('/');
    dir = dev.substr(0, slash);
    name = dev.substr(slash + 1);
  }
  // Only names starting with "nvme" are shortened: everything from the first "p" on is cut. So
  // "/dev/nvme3n1p1" gives "/dev/nvme3n1", while "sdp1" and "/dev/sda1" come back unchanged.
  if (name.rfind("nvme", 0) == 0) {
    size_t p = name.find('p');
    if (p != std::string::npos) name = name.substr(0, p);
  }
  return absolute ? dir + "/" + name : name;
}

Error LoadMDConfig(::zmapi::MDConfig* out) {
  const std::string path = HostPath(kMDConfigPath);
  // The output is cleared first, so every return, including a missing file, leaves no stale
  // entries from the caller.
  out->Clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file counts as an empty configuration, not an error.
    if (errno == ENOENT) return Error();
    return Error::Plain(Errno("open", path));
  }
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error::Plain(Errno("read", path));
  if (!out->ParseFromString(s.str())) {
    out->Clear();
    return Error::Plain("cannot parse md configuration " + path);
  }
  return Error();
}

Error SaveMDConfig(const ::zmapi::MDConfig& config) {
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return Error::Plain("cannot serialize md configuration");
  const std::string dir = HostPath(kMDConfigDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::Plain("mkdir " + dir + ": " + ec.message());
  // The folder mode is set explicitly because create_directories' mode depends on the umask and
  // does not touch an existing folder.
  chmod(dir.c_str(), 0755);
  // Written whole to a temporary file and renamed over the old one, so a
  // failed write never leaves a truncated configuration behind.
  const std::string path = HostPath(kMDConfigPath);
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Plain(Errno("open", tmp));
  // fchmod sets 0644 regardless of the umask or the mode a leftover temporary file had. The rename
  // then replaces the old file's mode as well, so a 0600 file comes back as 0644.
  fchmod(fd, 0644);
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop continues from where it stopped and
  // retries after EINTR. A zero or negative result removes the temporary file and fails.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Plain(Errno("write", tmp));
      close(fd);
      unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under the real name.
  if (fsync(fd) != 0) {
    Error e = Error::Plain(Errno("sync", tmp));
    close(fd);
    unlink(tmp.c_str());
    return e;
  }
  if (close(fd) != 0) {
    Error e = Error::Plain(Errno("close", tmp));
    unlink(tmp.c_str());
    return e;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::Plain(Errno("rename", tmp));
    unlink(tmp.c_str());
    return e;
  }
  // Syncing the folder makes the rename itself durable. A failure here is ignored because the new
  // file is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Error();
}

Error DeleteDG(uint32_t dg_id) {
  // The lock is taken before loading, so another writer cannot change the file between this load
  // and the save below.
  MDLock lock;
  ::zmapi::MDConfig config;
  // Any load failure, including unparsable content, becomes status 9 before the group is looked
  // up.
  if (LoadMDConfig(&config)) {
    return Error::Status(zmoutput::kCodeFailedPrecondition, "Failed to load MD config");
  }
  auto it = config.dg_map().find(dg_id);
  if (it == config.dg_map().end()) {
    return Error::Status(zmoutput::kCodeNotFound, fmt::sprintf("DG%d not found", dg_id));
  }
  // Changing the file needs the lock; reading it did not.
  if (lock.error()) return lock.error();
  std::vector<uint32_t> pds;
  // Every drive listed in the group is removed from pd_map, and then the group itself. Drives of
  // other groups stay.
  for (const auto& [pd_id, nqn] : it->second.pds()) pds.push_back(static_cast<uint32_t>(pd_id));
  for (uint32_t pd : pds) config.mutable_pd_map()->erase(pd);
  config.mutable_dg_map()->erase(dg_id);
  return SaveMDConfig(config);
}

Error GetMDInfo(const std::string& md_dev_path, MD* out) {
  *out = MD();
  const std::string name = BaseName(md_dev_path);
  const std::string block_dir = HostPath(std::string(kSysBlockVirtual) + name);
  const std::string status_dir = block_dir + "/md/";

  common::ProcessResult r;
  // A launch failure or a non-zero exit from mdadm both give "failed to get MD info", leaving *out
  // reset.
  if (common::RunProcess("mdadm", {"--misc", "--query", "--detail", "-Y", md_dev_path}, false, &r) ||
      r.exit_status != 0) {
    return Error::Plain("failed to get MD info");
  }
  auto kv = ParseKeyValuePair(r.output);
  auto get = [&kv](const char* k) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  out->Level = get("MD_LEVEL");
  out->UUID = get("MD_UUID");
  out->Name = get("MD_NAME");
  out->Metadata = get("MD_METADATA");
  int32_t n = 0;
  // An MD_DEVICES value that does not parse or is not positive leaves NrDevices at 0, so no rd
  // links are read.
  if (!common::ParseInt32(get("MD_DEVICES"), &n) && n > 0) out->NrDevices = n;

  // Every slot from 0 to NrDevices-1 gets a Devices entry, "" when its rd link is missing or
  // malformed, so callers can index by slot.
  for (int64_t i = 0; i < out->NrDevices; ++i) {
    const std::string rd = status_dir + "rd" + std::to_string(i);
    Error err;
    std::string target = BaseName(ReadLink(rd, &err));
    out->Devices[static_cast<uint32_t>(i)] = "";
    if (err) continue;
    // The link is "dev-<name>"; a target without "-" names no member.
    size_t dash = target.find('-');
    if (dash == std::string::npos) continue;
    size_t end = target.find('-', dash + 1);
    // The member name runs from the first "-" to the next "-" or to the end: "dev-nvme0n1p1" gives
    // "/dev/nvme0n1p1".
    std::string member = "/dev/" + target.substr(dash + 1, end == std::string::npos ? std::string::npos : end - dash - 1);
    out->Devices[static_cast<uint32_t>(i)] = member;
    std::string state = ReadOrEmpty(rd + "/state");
    std::string recovery;
    // A recovery_start that is unreadable or anything but "none" reports the member as "rebuild",
    // overriding its state file. A dangling link therefore reads as "rebuild".
    if (ReadFile(rd + "/recovery_start", &recovery) || recovery != "none") state = "rebuild";
    // DeviceState is keyed by namespace, not partition: member "/dev/nvme0n1p1" is stored under
    // "/dev/nvme0n1", the form GetNvmeDevicePath returns.
    out->DeviceState[TrimPartitionSuffix(member)] = state;
  }

  const std::string array_state = ReadOrEmpty(status_dir + "array_state");
  const std::string degraded = ReadOrEmpty(status_dir + "degraded");
  const std::string sync = ReadOrEmpty(status_dir + "sync_completed");
  // The checks run in order. An inactive array is OFFLINE whatever "degraded" says. Otherwise any
  // degraded value but "1" is OPTIMAL. A degraded array is DEGRADED when sync is "none", pending
  // when "delayed", and REBUILD otherwise.
  if (array_state == "inactive") {
    out->State = "OFFLINE";
  } else if (degraded != "1") {
    out->State = "OPTIMAL";
  } else if (sync == "none") {
    out->State = "DEGRADED";
  } else if (sync == "delayed") {
    out->State = "REBUILD (pending)";
  } else {
    out->State = "REBUILD";
    // "done / total" in sectors; without a "/" or with a total of 0 there is
    // no progress to show, and the array reads as 0%.
    size_t slash = sync.find('/');
    uint64_t done = 0, total = 0;
    // Example "1024 / 4096": the slash is at 5, done is 1024 and total is 4096, giving SyncPos
    // 1024 and SyncStatus 25.
    if (slash != std::string::npos && ParseU64(sync.substr(0, slash), &done)) {
      out->SyncPos = done;
      if (ParseU64(sync.substr(slash + 1), &total) && total > 0) {
        out->SyncStatus = 100.0 * static_cast<double>(done) / static_cast<double>(total);
      }
    }
  }

  std::string size;
  // The size file is required; without it the call fails even though the other fields are already
  // filled.
  if (ReadFile(block_dir + "/size", &size)) return Error::Plain("failed to get MD size");
  uint64_t sectors = 0;
  // The size is counted in 512-byte sectors, so 2048 gives 1048576 bytes; unparsable text gives 0.
  out->Capacity = ParseU64(size, &sectors) ? sectors * 512 : 0;
  return Error();
}

Error GetMDInfoByUUID(const std::string& uuid, MD* out) {
  // The UUID comes from the configuration file and becomes part of a path.
  if (!IsValidMDUUID(uuid)) return Error::Plain("failed to get MD id");
  Error err;
  // The last element of the link's target names the md device: "../../md127" gives "/dev/md127".
  std::string target = ReadLink(HostPath(kMDUUIDLinkPrefix + uuid), &err);
  if (err) return Error::Plain("failed to get MD id");
  return GetMDInfo("/dev/" + BaseName(target), out);
}

std::string MDDevPathByUUID(const std::string& uuid) {
  if (!IsValidMDUUID(uuid)) return "";
  Error err;
  std::string target = ReadLink(HostPath(kMDUUIDLinkPrefix + uuid), &err);
  if (err) return "";
  return "/dev/" + BaseName(target);
}

Error GetNvmeDevicePath(const std::string& nqn, std::string* out) {
  const std::string dir = HostPath("/sys/block");
  std::error_code ec;
  std::vector<std::string> names;
  // directory_iterator reports errors through ec; the loop stops at the first one, which is
  // returned below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Error::Plain("open " + dir + ": " + ec.message());
  // Sorting makes the result independent of directory order when two namespaces report the same
  // NQN: nvme0n1 wins over nvme0n2.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!IsNvmeNamespaceName(name)) continue;
    std::string content;
    // Unreadable subsysnqn files are skipped. Trimming drops the trailing newline before the
    // comparison.
    if (ReadFile(dir + "/" + name + "/device/subsysnqn", &content)) continue;
    if (content == nqn) {
      *out = "/dev/" + name;
      return Error();
    }
  }
  return Error::Plain(fmt::sprintf("subnqn %s not found", nqn));
}

std::string GetPDState(const ::zmapi::MDDriveGroup* dg, const std::string& nqn) {
  std::string dev;
  // This is checked first, so a drive whose namespace cannot be found is MISSING even without a
  // group.
  if (GetNvmeDevicePath(nqn, &dev)) return "MISSING";
  // A drive whose group is not in the configuration has no array to be in.
  if (dg == nullptr) return "UNKNOWN";
  // Arrays are visited by ascending virtual-drive id, and the first state other than ONLINE is
  // returned. An unreadable array makes the drive MISSING, and a group with no arrays gives
  // ONLINE.
  for (const auto& [vd_id, vd] : Sorted(dg->vds())) {
    MD md;
    if (GetMDInfoByUUID(vd->md_uuid(), &md)) return "MISSING";
    auto it = md.DeviceState.find(dev);
    std::string state;
    // Kernel states match only exactly, so a combined state such as "in_sync,blocked" becomes
    // UNKNOWN. A member with an empty state file reads as MISSING.
    if (it == md.DeviceState.end()) {
      state = "OFFLINE";
    } else if (it->second.empty()) {
      state = "MISSING";
    } else if (it->second == "spare") {
      state = "HOTSPARE";
    } else if (it->second == "faulty" || it->second == "blocked") {
      state = "FAILED";
    } else if (it->second == "in_sync" || it->second == "writemostly") {
      state = "ONLINE";
    } else if (it->second == "rebuild") {
      state = "REBUILD";
    } else {
      state = "UNKNOWN";
    }
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

std::string GetDGState(const ::zmapi::MDDriveGroup& dg) {
  size_t not_online = 0;
  for (const auto& [pd_id, nqn] : dg.pds()) {
    // NQNs from the configuration are trimmed, so " nqn\n" matches the namespace's "nqn".
    std::string s = GetPDState(&dg, TrimSpace(nqn));
    // One rebuilding drive decides the group at once, even when other drives have failed.
    if (s == "REBUILD") return "REBUILD";
    if (s != "ONLINE") ++not_online;
  }
  if (not_online == 0) return "OPTIMAL";
  // With four drives, none down gives OPTIMAL, one to three down gives DEGRADED, and all four
  // gives OFFLINE. An empty group has nothing down and is OPTIMAL.
  return not_online < static_cast<size_t>(dg.pds_size()) ? "DEGRADED" : "OFFLINE";
}

}  // namespace zemractl::mdutil
