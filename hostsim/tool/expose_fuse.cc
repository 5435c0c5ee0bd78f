// The FUSE side of `zemra-hostsim expose`: one regular file per virtual
// drive in the mount's root, served by BlockIo over the host's disk calls.
//
// Files are opened with direct I/O: no page cache between the program and
// the disk, requests of up to 1 MiB, several threads serving them. Names
// and sizes are looked up in the host's current view on every request
// (attributes are kept one second), so drives that come and go show up at
// once; a file whose disk went away answers EIO.
#define FUSE_USE_VERSION 314  // 3.14: the loop takes a fuse_loop_config of fuse_loop_cfg_create
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "hostsim/tool/expose.h"

namespace hostsim::expose {

namespace {

struct Disk {
  Drive drive;
  HostDisk dev;
  BlockIo io;
  Disk(const Drive& d, uint64_t length) : drive(d), dev(d.path()), io(dev, length / kBlock * kBlock) {}
};

struct OpenFile {
  Drive drive;
  std::shared_ptr<Disk> disk;
};

class Exposer {
 public:
  explicit Exposer(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  // The host's drives, listed again only when its view changed (every
  // read and write asks, so that a drive gone answers EIO at once).
  std::shared_ptr<const std::vector<Drive>> drives() const {
    auto view = host_->view();
    std::lock_guard<std::mutex> g(list_mu_);
    if (view != listed_view_) {
      listed_ = std::make_shared<const std::vector<Drive>>(list_drives(*view));
      listed_view_ = std::move(view);
    }
    return listed_;
  }

  std::optional<Drive> find(const char* path) const {
    if (!path || path[0] != '/') return std::nullopt;
    for (auto& d : *drives())
      if (d.name == path + 1) return d;
    return std::nullopt;
  }

  // The open disk of `d` (a disk re-created since is opened anew); null
  // with the Win32 error when it cannot be opened.
  std::shared_ptr<Disk> disk(const Drive& d, uint32_t* error) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = disks_.find(d.disk_id);
    if (it != disks_.end() && it->second->drive.same_disk(d)) return it->second;
    HostDisk probe(d.path());
    uint64_t length = 0;
    *error = probe.open(&length);
    if (*error) return nullptr;
    auto made = std::make_shared<Disk>(d, length);
    disks_[d.disk_id] = made;
    return made;
  }

  // True while the file's disk is still the one the host shows.
  bool current(const Drive& d) const {
    for (auto& now : *drives())
      if (now.name == d.name) return now.same_disk(d);
    return false;
  }

  // Flushes every disk that was opened; the number that failed.
  int flush_all() {
    std::map<std::string, std::shared_ptr<Disk>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all = disks_;
    }
    int failed = 0;
    for (auto& [id, d] : all) {
      if (!current(d->drive)) continue;  // gone: nothing of it can be flushed
      if (d->io.flush() != 0) {
        std::cerr << "zemra-hostsim: expose: flushing " << d->drive.name
                  << " failed: Windows error " << d->dev.last_error() << "\n";
        ++failed;
      }
    }
    return failed;
  }

  std::shared_ptr<Host> host_;
  time_t started_ = ::time(nullptr);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Disk>> disks_;
  mutable std::mutex list_mu_;
  mutable std::shared_ptr<const json> listed_view_;
  mutable std::shared_ptr<const std::vector<Drive>> listed_;
};

Exposer* self() { return static_cast<Exposer*>(fuse_get_context()->private_data); }
OpenFile* file_of(fuse_file_info* fi) { return reinterpret_cast<OpenFile*>(fi->fh); }

void fill_file(struct stat* st, const Drive& d, time_t t) {
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(d.size);
  st->st_blksize = static_cast<blksize_t>(kBlock);
  st->st_blocks = static_cast<blkcnt_t>(d.size / 512);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_atime = st->st_mtime = st->st_ctime = t;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_write = kMaxTransfer;
  conn->max_read = kMaxTransfer;  // as the max_read mount option says
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  if (conn->capable & FUSE_CAP_ASYNC_DIO) conn->want |= FUSE_CAP_ASYNC_DIO;
  conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  Exposer* x = self();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_atime = st->st_mtime = st->st_ctime = x->started_;
    return 0;
  }
  if (fi && fi->fh) {
    fill_file(st, file_of(fi)->drive, x->started_);
    return 0;
  }
  auto d = x->find(path);
  if (!d) return -ENOENT;
  fill_file(st, *d, x->started_);
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (auto& d : *self()->drives()) fill(buf, d.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  Exposer* x = self();
  auto d = x->find(path);
  if (!d) return -ENOENT;
  if (fi->flags & O_TRUNC) return -EPERM;  // a disk keeps its size
  uint32_t error = 0;
  auto disk = x->disk(*d, &error);
  if (!disk) {
    std::cerr << "zemra-hostsim: expose: opening " << d->name << " (" << d->path()
              << ") failed: Windows error " << error << "\n";
    return -EIO;
  }
  fi->fh = reinterpret_cast<uint64_t>(new OpenFile{*d, std::move(disk)});
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int op_release(const char*, fuse_file_info* fi) {
  delete file_of(fi);
  fi->fh = 0;
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  OpenFile* f = file_of(fi);
  if (!self()->current(f->drive)) return -EIO;
  return static_cast<int>(f->disk->io.read(buf, size, static_cast<uint64_t>(off)));
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  OpenFile* f = file_of(fi);
  if (!self()->current(f->drive)) return -EIO;
  return static_cast<int>(f->disk->io.write(buf, size, static_cast<uint64_t>(off)));
}

int op_fsync(const char*, int, fuse_file_info* fi) {
  OpenFile* f = file_of(fi);
  if (!self()->current(f->drive)) return -EIO;
  return f->disk->io.flush();
}

// A disk keeps its size: truncating to it is accepted, anything else not.
int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  std::optional<Drive> d = fi && fi->fh ? std::optional<Drive>(file_of(fi)->drive) : self()->find(path);
  if (!d) return -ENOENT;
  return static_cast<uint64_t>(size) == d->size ? 0 : -EPERM;
}

// The root holds the host's drives only: nothing is made or removed here.
int op_create(const char*, mode_t, fuse_file_info*) { return -EPERM; }

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  uint64_t total = 0;
  for (auto& d : *self()->drives()) total += d.size;
  st->f_bsize = st->f_frsize = kBlock;
  st->f_blocks = total / kBlock;
  st->f_namemax = 255;
  return 0;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.fsync = op_fsync;
  ops.truncate = op_truncate;
  ops.create = op_create;
  ops.statfs = op_statfs;
  return ops;
}

// Mount points of this machine, unescaped, from /proc/self/mountinfo.
bool is_mount_point(const std::filesystem::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, parent, dev, root, mount;
    if (!(words >> id >> parent >> dev >> root >> mount)) continue;
    std::string plain;
    for (size_t i = 0; i < mount.size(); ++i) {
      if (mount[i] == '\\' && i + 3 < mount.size()) {
        plain += static_cast<char>(std::stoi(mount.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += mount[i];
      }
    }
    if (plain == dir.string()) return true;
  }
  return false;
}

}  // namespace

int run(const std::string& host_dir, const std::string& mountpoint) {
  namespace fs = std::filesystem;
  const char* me = "zemra-hostsim: expose: ";
  std::error_code ec;
  if (!fs::exists(fs::path(host_dir) / "machine.json", ec)) {
    std::cerr << me << "no simulated host at " << host_dir << " (no machine.json)\n";
    return kExitUsage;
  }
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << me << "/dev/fuse cannot be used: " << std::strerror(errno)
              << " (FUSE is needed to expose the virtual drives)\n";
    return kExitNoFuse;
  }
  ::close(fd);

  struct stat st{};
  if (::stat(mountpoint.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOTCONN) {
      std::cerr << me << mountpoint << " is in use: a FUSE mount whose server has ended"
                << " (fusermount3 -u " << mountpoint << " frees it)\n";
    } else {
      std::cerr << me << "mount point " << mountpoint << ": " << std::strerror(e) << "\n";
    }
    return kExitMountPoint;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::cerr << me << "mount point " << mountpoint << " is not a directory\n";
    return kExitMountPoint;
  }
  const fs::path mount = fs::canonical(mountpoint, ec);
  if (ec || is_mount_point(mount)) {
    std::cerr << me << mountpoint << " is in use: something is mounted there already\n";
    return kExitMountPoint;
  }

  auto host = Host::open(host_dir);
  Host::set_current(host);
  Exposer x(host);
  const auto listed = x.drives();
  const std::vector<Drive>& drives = *listed;
  if (drives.empty()) {
    std::cerr << me << "the host at " << host_dir << " has no virtual drives"
              << " (zemra_server must be running; zemractl create vd makes one)\n";
    return kExitNoDrives;
  }
  // Every disk answers a first read, or no service is behind them.
  int answering = 0;
  for (const auto& d : drives) {
    uint32_t error = 0;
    auto disk = x.disk(d, &error);
    std::vector<char> block(kBlock);
    if (disk && disk->io.size() > 0 && disk->io.read(block.data(), kBlock, 0) < 0)
      error = disk->dev.last_error();
    if (error) {
      std::cerr << me << d.name << " (" << d.path() << ") does not answer: Windows error "
                << error << "\n";
      continue;
    }
    ++answering;
    std::cerr << "zemra-hostsim: " << (mount / d.name).string() << ": " << d.path() << ", "
              << disk->io.size() << " bytes\n";
  }
  if (answering == 0) {
    std::cerr << me << "no virtual drive answers: is zemra_server running on " << host_dir << "?\n";
    return kExitNoService;
  }

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "zemra-hostsim");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, ("fsname=zemra-hostsim,subtype=zemra,default_permissions,max_read=" +
                           std::to_string(kMaxTransfer))
                              .c_str());
  const fuse_operations ops = operations();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &x);
  fuse_opt_free_args(&args);
  if (!f) {
    std::cerr << me << "the FUSE session cannot be made\n";
    return kExitFailed;
  }
  if (fuse_mount(f, mount.c_str()) != 0) {
    std::cerr << me << "mounting at " << mount.string() << " failed\n";
    fuse_destroy(f);
    return kExitFailed;
  }
  fuse_session* se = fuse_get_session(f);
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    return kExitFailed;
  }
  std::cerr << "zemra-hostsim: exposing " << answering << " virtual drive(s) at " << mount.string()
            << " (Ctrl-C or fusermount3 -u ends it)\n";

  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  fuse_loop_cfg_set_max_threads(cfg, 64);
  fuse_loop_cfg_set_idle_threads(cfg, 64);  // a thread, once made, stays for the next burst
  // Returns once every worker has finished its request: each write was on
  // the disk before it was answered.
  const int loop = fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  const int unflushed = x.flush_all();
  fuse_destroy(f);
  std::cerr << "zemra-hostsim: " << mount.string() << " unmounted"
            << (unflushed ? "; a disk failed its flush" : ", every disk flushed") << "\n";
  // A signal ends the loop with its number: a normal end too.
  return loop >= 0 && unflushed == 0 ? kExitOk : kExitFailed;
}

}  // namespace hostsim::expose
