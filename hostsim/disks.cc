// Disks and NVMe controllers of the simulated host: lookups in the running
// machine and the devices behind disk and controller paths. The machine.json
// builders are in storage_builders.cc, the NVMe data pages in nvme_pages.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "hostsim/device.h"
#include "hostsim/durability.h"
#include "hostsim/machine_index.h"
#include "hostsim/handles.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/vd_io.h"
#include "hostsim/win.h"
#include "hostsim/win_rawdisk.h"
#include "hostsim/win_storage.h"
#include "hostsim/bytes.h"
#include "hostsim/helpers.h"

namespace hostsim {

namespace {

// The control codes that StorageDevice::ioctl answers itself. Any other code goes to extra_ioctl.
constexpr uint32_t kQueryProperty = 0x002D1400;
constexpr uint32_t kSetProperty = 0x002D1404;
constexpr uint32_t kGetDeviceNumber = 0x002D1080;
constexpr uint32_t kManageDataSet = 0x002D9404;
constexpr uint32_t kGetLengthInfo = 0x0007405C;
constexpr uint32_t kSetDiskAttributes = 0x0007C0F4;
constexpr uint32_t kDeleteDriveLayout = 0x0007C100;
constexpr uint32_t kSetCacheInformation = 0x0007C0D8;

// The Win32 errors these devices return. Device calls answer 0 for success.
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrGenFailure = 31;
constexpr uint32_t kErrNotSupported = 50;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInsufficientBuffer = 122;

}  // namespace

// Scans the machine's "disks" section in order, so when two entries share an id the first one
// wins. Returns a json null when nothing matches, and callers test for that with is_null.
json find_disk(const json& machine, const std::string& id) {
  for (const auto& d : section(machine, "disks"))
    if (d.value("id", std::string()) == id) return d;
  return nullptr;
}

json find_controller(const json& machine, const std::string& id) {
  for (const auto& c : section(machine, "nvme_controllers"))
    if (c.value("id", std::string()) == id) return c;
  return nullptr;
}

// Returns the attribute bits that kSetDiskAttributes keeps in the host's "disks" state. It answers
// 0 when that state is not an object or the disk has no entry. Writes and layout deletes read bit
// value 2 as write protection.
uint64_t disk_attributes(Host& host, const std::string& disk_id) {
  auto s = host.state_view("disks");
  if (!s->is_object()) return 0;
  auto it = s->find(disk_id);
  return it == s->end() ? 0 : it->value("attributes", uint64_t{0});
}

// Returns the first "devices" entry whose instance_id matches, or a json null when none does.
static json find_device_entry(const json& machine, const std::string& instance_id) {
  for (const auto& d : section(machine, "devices"))
    if (d.value("instance_id", std::string()) == instance_id) return d;
  return nullptr;
}

// A controller counts as bound when its device entry's driver-description property equals
// kZemraControllerDesc, compared case-insensitively. A null controller, a device entry that cannot
// be found and an entry without "properties" all answer false.
bool controller_is_bound(const json& machine, const json& controller) {
  if (controller.is_null()) return false;
  json d = find_device_entry(machine, controller.value("instance_id", std::string()));
  if (d.is_null() || !d.contains("properties")) return false;
  return iequals(d["properties"].value(kDriverDescProp, std::string()), kZemraControllerDesc);
}

// Asks the same question through the machine index, for callers that hold only an id. It answers
// false when the index has no controller with that id.
bool controller_bound(Host& host, const std::string& controller_id) {
  auto index = machine_index(host);
  const json* c = index->controller(controller_id);
  return c && index->controller_bound(*c);
}

std::string controller_nqn(const json& c) {
  // As Identify Controller carries it: at most 256 bytes, up to a NUL.
  std::string nqn = c.value("subnqn", std::string());
  // The stored subnqn is capped at 256 bytes. strnlen then cuts it at the first NUL, so "abc\0def"
  // becomes "abc".
  if (nqn.size() > 256) nqn.resize(256);
  nqn.resize(strnlen(nqn.c_str(), nqn.size()));
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  // A ver of 0 forces the made-up NQN even when subnqn is set.
  if (nqn.empty() || c.value("ver", 0u) == 0) {
    // The NQN that NVMe prescribes for a controller without one.
    std::string s20 = c.value("serial", std::string()), m40 = c.value("model", std::string());
    // The serial is padded or cut to exactly 20 bytes and the model to 40. Only the spaces at the
    // very end are stripped afterwards. So serial "S1" with model "M" leaves 18 spaces between
    // "S1" and "M".
    s20.resize(20, ' ');
    m40.resize(40, ' ');
    nqn = "nqn.2014.08.org.nvmexpress:" + lower(fmt_hex(c.value("vid", 0u), 4)) +
          lower(fmt_hex(c.value("ssvid", 0u), 4)) + s20 + m40;
    while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  }
  return nqn;
}

// Returns the first controller whose derived NQN equals `nqn` and that is also bound. Unbound
// controllers with the same NQN are skipped.
json find_bound_controller(const json& machine, const std::string& nqn) {
  for (const auto& c : section(machine, "nvme_controllers"))
    if (controller_nqn(c) == nqn && controller_is_bound(machine, c)) return c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Devices

namespace {

// Holds the descriptor of a disk's image file and closes it on destruction. A value of -1 means
// the handle has no file.
struct Backing {
  int fd = -1;
  ~Backing() {
    if (fd >= 0) ::close(fd);
  }
};

// What disks, controllers and volumes share: the storage queries.
class StorageDevice : public Device {
 public:
  // pull_id_ is the disk's id, or for a controller-only handle the controller's "disk".
  // pulls_at_open_ records the pull count at open, so a pull followed by a reinsert still ends
  // this handle. If the image file fails to open, fd stays -1 and read and write answer
  // kErrInvalidFunction.
  StorageDevice(Host& host, std::string path, json disk, json ctrl)
      : host_(host), path_(std::move(path)), disk_(std::move(disk)), ctrl_(std::move(ctrl)) {
    pull_id_ = !disk_.is_null() ? disk_.value("id", std::string())
                                : ctrl_.is_null() ? std::string() : ctrl_.value("disk", std::string());
    pulls_at_open_ = pull_id_.empty() ? 0 : disk_pulls(host_, pull_id_);
    if (!disk_.is_null() && disk_.value("kind", std::string()) == "virtual" && disk_.contains("vd_key"))
      vd_key_ = disk_.value("vd_key", 0u);
    if (!disk_.is_null() && disk_.contains("file")) {
      backing_.fd = ::open((host_.dir() / disk_["file"].get<std::string>()).c_str(),
                           O_RDWR | O_CLOEXEC);
    }
  }
  std::string path() const override { return path_; }

  // A virtual drive reports the size from machine.json. Any other disk reports its file's length
  // as fstat gives it, or 0 when there is no file or fstat fails.
  uint64_t size() const override {
    if (vd_key_) return disk_.value("size", uint64_t{0});
    struct stat st{};
    if (backing_.fd < 0 || ::fstat(backing_.fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
    *done = 0;
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (vd_key_) {
      // A virtual drive's data is on its group's members: the driver asks the device.
      uint32_t e = vd_read(host_, *vd_key_, offset, buf, len);
      // vd_read reports no byte count, so a success counts as the whole length.
      if (!e) *done = len;
      return e;
    }
    if (backing_.fd < 0) return kErrInvalidFunction;
    uint64_t sz = size();
    // Reads stop short at the end of the disk. With sz 1000, offset 900 and len 512, n is 100 and
    // *done is 100. An offset equal to sz reads 0 bytes and still succeeds; only an offset past
    // the end fails.
    if (offset > sz) return win::ERROR_SECTOR_NOT_FOUND;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, sz - offset));
    ssize_t r = ::pread(backing_.fd, buf, n, static_cast<off_t>(offset));
    if (r < 0) return win::ERROR_READ_FAULT;
    *done = static_cast<uint32_t>(r);
    return 0;
  }

  uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override {
    *done = 0;
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    // The write-protect bit is checked before both paths, so it also stops writes to virtual
    // drives.
    if (disk_attributes(host_, disk_id()) & 2) return win::ERROR_WRITE_PROTECT;
    if (vd_key_) {
      uint32_t e = vd_write(host_, *vd_key_, offset, buf, len);
      if (!e) *done = len;
      return e;
    }
    if (backing_.fd < 0) return kErrInvalidFunction;
    uint64_t sz = size();
    // Unlike read, write does not clip: the whole range must fit. With sz 1000, offset 900 and len
    // 200 nothing is written.
    if (offset > sz || len > sz - offset) return win::ERROR_SECTOR_NOT_FOUND;
    // The record is built before pwrite touches the range. It stays alive until return, including
    // on the failure path.
    WriteRecord undo(host_, backing_path(), backing_.fd, offset, len);
    ssize_t r = ::pwrite(backing_.fd, buf, len, static_cast<off_t>(offset));
    if (r < 0) return win::ERROR_WRITE_FAULT;
    *done = static_cast<uint32_t>(r);
    // Only a write that succeeded is journaled.
    host_.journal().record("DiskWrite", {{"disk", disk_id()}, {"offset", offset}, {"size", len}});
    return 0;
  }

  uint32_t flush() override {
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (vd_key_) return vd_flush(host_, *vd_key_);
    // note_flushed is called only after fsync succeeds. A handle without a file flushes as a no-op
    // that succeeds.
    if (backing_.fd >= 0 && ::fsync(backing_.fd) == 0) note_flushed(host_, backing_path());
    return 0;
  }

  std::filesystem::path backing_path() const { return host_.dir() / disk_["file"].get<std::string>(); }

  // A pulled disk (or the disk of a pulled controller) answers nothing more
  // on the handles that were open on it.
  bool pulled() const {
    // A handle with an empty pull_id_ never counts as pulled. Otherwise either a current pull or
    // any change in the pull count since open ends the handle.
    return !pull_id_.empty() && (disk_pulls(host_, pull_id_) != pulls_at_open_ || disk_pulled(host_, pull_id_));
  }

  uint32_t ioctl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                 uint32_t* returned, json& detail) override {
    // Checked first, so a pulled handle refuses every control code.
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    const auto* ib = static_cast<const uint8_t*>(in);
    auto* ob = static_cast<uint8_t*>(out);
    switch (code) {
      case kQueryProperty:
        // The first 8 bytes carry the property id and the query type that query_property and
        // set_property read.
        if (in_size < 8) return kErrInvalidParameter;
        return query_property(ib, in_size, ob, out_size, returned, detail);
      case kSetProperty:
        if (in_size < 8) return kErrInvalidParameter;
        return set_property(ib, in_size, ob, out_size, returned, detail);
      case kGetLengthInfo: {
        // Length and device number come only from disk handles; a controller-only handle answers
        // invalid function.
        if (disk_.is_null()) return kErrInvalidFunction;
        if (out_size < 8) return kErrInsufficientBuffer;
        uint64_t sz = size();
        std::memcpy(ob, &sz, 8);
        *returned = 8;
        return 0;
      }
      case kGetDeviceNumber: {
        if (disk_.is_null()) return kErrInvalidFunction;
        if (out_size < 12) return kErrInsufficientBuffer;
        // The reply is three dwords: the device type 7, the disk's device_number from
        // machine.json, and 0 in the third.
        uint32_t v[3] = {7 /* FILE_DEVICE_DISK */, disk_.value("device_number", 0u), 0};
        std::memcpy(ob, v, 12);
        *returned = 12;
        return 0;
      }
      case win::IOCTL_STORAGE_READ_CAPACITY:
        // Passed on without a null check on disk_, so a controller-only handle passes a null disk.
        return read_capacity_answer(disk_, size(), ob, out_size, returned);
      case kSetDiskAttributes: {
        if (disk_.is_null()) return kErrInvalidFunction;
        // The input must be at least 40 bytes, and its first dword must also be 40. The persist
        // byte is only journaled. The new bits are (cur & ~mask) | (attrs & mask): with cur 0b01,
        // attrs 0b10 and mask 0b10 the result is 0b11.
        if (in_size < 40 || get32(ib) != 40) return kErrInvalidParameter;
        uint64_t attrs, mask;
        std::memcpy(&attrs, ib + 8, 8);
        std::memcpy(&mask, ib + 16, 8);
        detail = {{"disk", disk_id()}, {"persist", ib[4]}, {"attributes", attrs}, {"mask", mask}};
        host_.update_state("disks", [&](json& s) {
          if (!s.is_object()) s = json::object();
          uint64_t cur = s.contains(disk_id()) ? s[disk_id()].value("attributes", uint64_t{0}) : 0;
          s[disk_id()]["attributes"] = (cur & ~mask) | (attrs & mask);
        });
        return 0;
      }
      case kDeleteDriveLayout: {
        // The partition tables go: the first 34 sectors (MBR, GPT header and
        // entries) and the last 33 (the backup GPT) read as zeros.
        if (disk_.is_null() || (backing_.fd < 0 && !vd_key_)) return kErrInvalidFunction;
        if (disk_attributes(host_, disk_id()) & 2) return win::ERROR_WRITE_PROTECT;
        const uint64_t sz = size();
        detail = {{"disk", disk_id()}};
        host_.update_state("disks", [&](json& s) {
          if (!s.is_object()) s = json::object();
          json& d = s[disk_id()];
          // The counter goes up before any zeroing happens, so it also counts deletes whose writes
          // then fail.
          d["layout_deletes"] = (d.is_object() ? d.value("layout_deletes", 0) : 0) + 1;
        });
        if (vd_key_) {
          // Whole 4 KiB blocks: the first five hold sectors 0..33, the last
          // five the last 33.
          std::vector<uint8_t> zeros(5 * 4096, 0);
          // n is the size rounded down to 4 KiB, capped at 20480 bytes. For a 1 MiB drive both
          // 20480-byte writes happen, at 0 and at 1028096. For an 8192-byte drive both writes
          // cover the same 8192 bytes. Below 4096 bytes nothing is written, though the counter was
          // still bumped.
          uint64_t n = std::min<uint64_t>(sz / 4096 * 4096, zeros.size());
          if (n == 0) return 0;
          if (uint32_t e = vd_write(host_, *vd_key_, 0, zeros.data(), n)) return e;
          return vd_write(host_, *vd_key_, sz / 4096 * 4096 - n, zeros.data(), n);
        }
        std::vector<uint8_t> zeros(34 * 512, 0);
        // head is min(sz, 17408) and tail is min(sz, 16896). For a 10000-byte file both are 10000
        // and both writes land at offset 0, zeroing the whole file twice.
        const uint64_t head = std::min<uint64_t>(sz, zeros.size());
        const uint64_t tail = std::min<uint64_t>(sz, 33 * 512);
        {
          // Each write has its own scoped WriteRecord. The head record therefore ends before the
          // tail record is built.
          WriteRecord head_undo(host_, backing_path(), backing_.fd, 0, head);
          if (::pwrite(backing_.fd, zeros.data(), head, 0) < 0) return win::ERROR_WRITE_FAULT;
        }
        {
          WriteRecord tail_undo(host_, backing_path(), backing_.fd, sz - tail, tail);
          if (::pwrite(backing_.fd, zeros.data(), tail, static_cast<off_t>(sz - tail)) < 0)
            return win::ERROR_WRITE_FAULT;
        }
        return 0;
      }
      case kSetCacheInformation: {
        // DISK_CACHE_INFORMATION: 24 bytes, the three switches first.
        if (disk_.is_null()) return kErrInvalidFunction;
        // The size must be exactly 24. Only the first three bytes are kept, and they replace the
        // disk's whole "cache" entry.
        if (in_size != 24) return kErrInvalidParameter;
        json cache = {{"savable", ib[0]}, {"read", ib[1]}, {"write", ib[2]}};
        detail = {{"disk", disk_id()}, {"cache", cache}};
        host_.update_state("disks", [&](json& s) {
          if (!s.is_object()) s = json::object();
          s[disk_id()]["cache"] = cache;
        });
        return 0;
      }
      case kManageDataSet: {
        // This needs a controller, which disk handles have when their disk names one. Action 1
        // with flag bit 1 on a file-backed handle truncates the file to 0 and back to its size.
        // Every byte then reads zero, and the ranges in the input are not read. Virtual drives and
        // other actions succeed without changing anything.
        if (ctrl_.is_null()) return kErrInvalidFunction;
        if (in_size < 28) return kErrInvalidParameter;
        uint32_t action = get32(ib + 4), flags = get32(ib + 8);
        detail = {{"action", action}, {"flags", flags}};
        if (action == 1 && (flags & 1) && backing_.fd >= 0) {
          uint64_t sz = size();
          // Deallocated blocks read as zeroes.
          if (::ftruncate(backing_.fd, 0) != 0 || ::ftruncate(backing_.fd, off_t(sz)) != 0)
            return kErrGenFailure;
          detail["deallocated"] = sz;
        }
        return 0;
      }
      case IOCTL_HOSTSIM_GET_NUMA_NODE: {
        if (out_size < 4) return kErrInsufficientBuffer;
        // The controller's numa_node is taken before the disk's. A missing key yields node 0, and
        // only a negative node answers not supported.
        int node = !ctrl_.is_null() ? ctrl_.value("numa_node", 0)
                   : !disk_.is_null() ? disk_.value("numa_node", 0) : -1;
        if (node < 0) return kErrNotSupported;
        uint32_t v = static_cast<uint32_t>(node);
        std::memcpy(ob, &v, 4);
        *returned = 4;
        return 0;
      }
      default:
        // In this class extra_ioctl answers invalid function for any code that reaches it.
        return extra_ioctl(code, ib, in_size, ob, out_size, returned, detail);
    }
  }

 protected:
  virtual uint32_t extra_ioctl(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*,
                               json&) {
    return kErrInvalidFunction;
  }
  // Empty for controller-only handles.
  std::string disk_id() const { return disk_.is_null() ? "" : disk_.value("id", std::string()); }

  Host& host_;
  std::string path_;
  json disk_;
  json ctrl_;
  // Set only for disks of kind "virtual" that carry a vd_key. When set, every read, write and
  // flush goes through the vd_ calls instead of the file.
  std::optional<uint32_t> vd_key_;  // a virtual drive's disk: I/O goes to its group
  Backing backing_;
  std::string pull_id_;        // the disk whose pull ends this handle
  // The pull count seen at open; pulled() compares the current count against it.
  uint64_t pulls_at_open_ = 0;

 private:
  uint32_t query_property(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                          uint32_t* returned, json& detail) {
    // Only query type 0 is served. A request of any other type still has its property recorded in
    // `detail` before it is refused. Property 0 goes to device_property, 2 to device_id_property
    // and 49 to protocol_query.
    uint32_t prop = get32(in), type = get32(in + 4);
    detail["property"] = prop;
    if (type != 0) return kErrInvalidFunction;
    if (prop == 0) return device_property(out, out_size, returned);
    if (prop == 2) return device_id_property(out, out_size, returned);
    if (prop == 49) return protocol_query(in, in_size, out, out_size, returned, detail);
    return kErrInvalidFunction;
  }

  uint32_t device_property(uint8_t* out, uint32_t out_size, uint32_t* returned) {
    if (disk_.is_null()) return kErrInvalidFunction;
    // The reply is a 40-byte header followed by the strings, each ending in a NUL. Each string's
    // offset goes into its header field. With vendor "AB" and an empty product, vendor sits at 40,
    // product at 43 and revision at 44.
    std::vector<uint8_t> p(40, 0);
    auto add = [&](size_t field, const std::string& s) {
      put32(p, field, static_cast<uint32_t>(p.size()));
      p.insert(p.end(), s.begin(), s.end());
      p.push_back(0);
    };
    add(12, disk_.value("vendor", std::string()));
    add(16, disk_.value("product", std::string()));
    add(20, disk_.value("revision", std::string()));
    add(24, disk_.value("serial", std::string()));
    put32(p, 0, 40);
    put32(p, 4, static_cast<uint32_t>(p.size()));
    p[28] = disk_.value("kind", std::string()) == "nvme" ? 17 : 11;  // BusTypeNvme / Sata
    return answer(p, out, out_size, returned);
  }

  uint32_t device_id_property(uint8_t* out, uint32_t out_size, uint32_t* returned) {
    if (disk_.is_null()) return kErrInvalidFunction;
    std::vector<uint8_t> p;
    // An id_descriptor_hex entry is answered byte for byte. Otherwise the reply is built from
    // "ids".
    if (disk_.contains("id_descriptor_hex")) {
      p = from_hex(disk_["id_descriptor_hex"].get<std::string>());
    } else {
      p.assign(12, 0);
      uint32_t count = 0;
      for (const auto& id : section(disk_, "ids")) {
        std::vector<uint8_t> bytes = id.contains("hex") ? from_hex(id["hex"].get<std::string>())
                                                        : std::vector<uint8_t>();
        // When an id has both "hex" and "text", the text replaces the hex bytes.
        if (id.contains("text")) {
          std::string t = id["text"].get<std::string>();
          bytes.assign(t.begin(), t.end());
        }
        size_t start = p.size();
        // Each identifier gets a 16-byte header plus its bytes, rounded up to a multiple of 4.
        // Five bytes give a total of (16+5+3)&~3 = 24.
        size_t total = (16 + bytes.size() + 3) & ~size_t{3};
        p.resize(start + total, 0);
        put32(p, start, id.value("code_set", 1u));
        put32(p, start + 4, id.value("type", 0u));
        put16(p, start + 8, static_cast<uint16_t>(bytes.size()));
        put16(p, start + 10, static_cast<uint16_t>(total));
        put32(p, start + 12, id.value("association", 0u));
        std::copy(bytes.begin(), bytes.end(), p.begin() + long(start + 16));
        ++count;
      }
      put32(p, 0, 16);
      put32(p, 4, static_cast<uint32_t>(p.size()));
      put32(p, 8, count);
    }
    return answer(p, out, out_size, returned);
  }

  static uint32_t answer(const std::vector<uint8_t>& p, uint8_t* out, uint32_t out_size,
                         uint32_t* returned) {
    // A buffer under 8 bytes is refused. A larger one gets as many leading bytes as fit: a 60-byte
    // answer into 16 bytes returns 16 and still succeeds.
    if (out_size < 8) return kErrInsufficientBuffer;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(p.size(), out_size));
    if (n) std::memcpy(out, p.data(), n);
    *returned = n;
    return 0;  // a short buffer gets the leading bytes, as the storage stack does
  }

  json features() {
    // Values set through set_property, kept in the "nvme" state under the controller's id,
    // override machine.json's features key by key.
    json f = ctrl_.value("features", json::object());
    json s = host_.load_state("nvme");
    std::string id = ctrl_.value("id", std::string());
    if (s.is_object() && s.contains(id)) f.update(s[id]);
    return f;
  }

  // STORAGE_PROTOCOL_SPECIFIC_DATA at byte 8 of the query; data at 8 + offset.
  uint32_t protocol_query(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                          uint32_t* returned, json& detail) {
    // Protocol queries need a controller. Disk handles without one answer not supported rather
    // than invalid function.
    if (ctrl_.is_null()) return kErrNotSupported;
    // The protocol field at byte 8 must be 3. The data type, request value, sub-value, data offset
    // and data length follow at bytes 12 through 28.
    if (in_size < 48 || get32(in + 8) != 3) return kErrInvalidParameter;
    uint32_t dtype = get32(in + 12), value = get32(in + 16), sub = get32(in + 20);
    uint32_t doff = get32(in + 24), dlen = get32(in + 28);
    detail["data_type"] = dtype;
    detail["value"] = value;
    detail["sub_value"] = sub;
    std::vector<uint8_t> data;
    uint32_t dword0 = 0;
    if (dtype == 1 && value == 1) {
      data = identify_controller_page(ctrl_);
    } else if (dtype == 1 && value == 0) {
      if (sub != 1) return kErrInvalidParameter;
      data = identify_namespace_page(ctrl_, size_of_namespace());
    } else if (dtype == 2 && value == 2) {
      data = smart_log_page(ctrl_);
    } else if (dtype == 3) {
      json f = features();
      std::string key = std::to_string(value);
      // A feature query returns only dword0 and no data. Feature 6 without a stored value falls
      // back to the controller's "vwc"; any other missing feature is refused.
      if (!f.contains(key) && value != 6) return kErrInvalidParameter;
      dword0 = f.contains(key) ? f[key].get<uint32_t>() : ctrl_.value("vwc", 0u);
    } else {
      return kErrInvalidParameter;
    }
    // The data offset must be 40, the data length must hold the page, and everything must fit in
    // out_size. For a 4096-byte identify page out_size must be at least 4144, and 4144 is
    // returned. When dlen exceeds the page, the extra bytes are zeros.
    if (doff != 40 || 8ull + doff + dlen > out_size || dlen < data.size()) return kErrInvalidParameter;
    uint8_t fields[40];
    // Copied before the memset, which would otherwise clear the fields.
    std::memcpy(fields, in + 8, 40);  // `in` may be the same buffer as `out`
    std::memset(out, 0, out_size);
    std::memcpy(out + 8, fields, 40);
    put<uint32_t>(out, 0, 48);
    put<uint32_t>(out, 4, 48);
    // dword0 goes 24 bytes into the protocol fields, behind the request fields that were echoed
    // back.
    put<uint32_t>(out, 8 + 24, dword0);
    if (!data.empty()) std::memcpy(out + 8 + doff, data.data(), data.size());
    *returned = static_cast<uint32_t>(8 + doff + dlen);
    return 0;
  }

  uint32_t set_property(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                        uint32_t* returned, json& detail) {
    if (ctrl_.is_null()) return kErrNotSupported;
    // The property must be 49, the input at least 76 bytes, and bytes 8 and 12 both 3. The feature
    // id sits at byte 16 and its value at byte 20.
    if (get32(in) != 49 || in_size < 76 || get32(in + 8) != 3 || get32(in + 12) != 3)
      return kErrInvalidParameter;
    uint32_t fid = get32(in + 16), cdw11 = get32(in + 20);
    detail = {{"feature", fid}, {"cdw11", cdw11}};
    std::string id = ctrl_.value("id", std::string());
    host_.update_state("nvme", [&](json& s) {
      if (!s.is_object()) s = json::object();
      // Stored where features() reads it back, so a later dtype-3 query of this feature answers
      // cdw11.
      s[id][std::to_string(fid)] = cdw11;
    });
    // The output is optional. Without one of at least 48 bytes, the call still succeeds and leaves
    // *returned untouched.
    if (out && out_size >= 48) {
      std::memset(out, 0, out_size);
      put<uint32_t>(out, 0, 48);
      put<uint32_t>(out, 4, 48);
      *returned = 48;
    }
    return 0;
  }

  uint64_t size_of_namespace() {
    // A handle with an image file reports that file's size. Otherwise the size comes from
    // machine.json's entry for the controller's disk, or 0 when the disk is unknown.
    if (backing_.fd >= 0) return size();
    const json* d = machine_index(host_)->disk(ctrl_.value("disk", std::string()));
    return d ? d->value("size", uint64_t{0}) : 0;
  }
};

// Tries three path forms in order: a PHYSICALDRIVE number, a disk path, then a controller path.
// The open flags are ignored.
std::shared_ptr<Device> open_storage(Host& host, const std::string& path, uint32_t, uint32_t& error) {
  auto index = machine_index(host);
  auto open_disk = [&](const json* d) -> std::shared_ptr<Device> {
    const json* dev = index->device(d->value("instance_id", std::string()));
    // A disk whose device entry says present false opens as not found. A disk with no device entry
    // at all opens.
    if (dev && !dev->value("present", true)) {
      error = win::ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    const json* c = d->contains("controller") ? index->controller((*d)["controller"].get<std::string>()) : nullptr;
    return std::make_shared<StorageDevice>(host, path, *d, c ? *c : json(nullptr));
  };
  // "\\.\PHYSICALDRIVE<n>"
  static const std::string kPhys = "\\\\.\\physicaldrive";
  // The prefix is compared case-insensitively, and the rest is handed to disk_by_number:
  // "\\.\PhysicalDrive3" passes "3". A PHYSICALDRIVE path that names no disk fails here without
  // trying the other forms.
  if (lower(path.substr(0, kPhys.size())) == kPhys) {
    if (const json* d = index->disk_by_number(std::string_view(path).substr(kPhys.size())))
      return open_disk(d);
    error = win::ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (const json* d = index->disk_by_path(path)) return open_disk(d);
  // The controller answers identify for its namespace whatever driver it has.
  if (const json* c = index->controller_by_path(path))
    return std::make_shared<StorageDevice>(host, path, json(nullptr), *c);
  error = win::ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace

// Volumes reuse the storage queries of the disk of their first extent.
std::shared_ptr<Device> make_disk_device_for_volume(Host& host, const std::string& path,
                                                    const json& disk) {
  // Unlike open_storage, this does not consult the device's present flag.
  auto index = machine_index(host);
  const json* c = disk.contains("controller") ? index->controller(disk["controller"].get<std::string>()) : nullptr;
  return std::make_shared<StorageDevice>(host, path, disk, c ? *c : json(nullptr));
}

// Adds open_storage to the openers; its place in the trial order depends on when this is called.
void register_storage() { add_device_opener(open_storage); }

namespace win {

BOOL GetNumaNodeNumberFromHandle(HANDLE h, USHORT* node) {
  // A null output pointer fails with ERROR_INVALID_PARAMETER before any device call.
  if (!node) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t v = 0;
  DWORD returned = 0;
  // The node comes through DeviceIoControl with the simulator's own code. Its failure is returned
  // as it stands, and only the low 16 bits of the node are kept.
  if (!DeviceIoControl(h, IOCTL_HOSTSIM_GET_NUMA_NODE, nullptr, 0, &v, sizeof v, &returned,
                       nullptr))
    return FALSE;
  *node = static_cast<USHORT>(v);
  return TRUE;
}

}  // namespace win
}  // namespace hostsim
