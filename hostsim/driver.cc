/*
 * Emulates the kernel driver's control device. Each DeviceIoControl on a DriverDevice is first
 * unwrapped from a service-IRP envelope when it comes in one. Its code is then looked up in a
 * process-wide table of handlers and followers, and the match runs against a DriverRequest holding
 * the host, the DriverState, the buffers and a detail object for the journal. Handlers keep the
 * driver's JSON state (numbered instances, drive groups, virtual drives, doorbell forwarding
 * entries, lists) and check and change it inside one r.state.update, so concurrent requests cannot
 * interleave. Some requests then start, reset or disable the emulated NVMe controller of an
 * instance, and DriverState caches one open backing file per disk for the I/O requests.
 */
#include "hostsim/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hostsim/device.h"
#include "hostsim/driver_payloads.h"
#include "hostsim/durability.h"
#include "hostsim/machine_index.h"
#include "hostsim/events.h"
#include "hostsim/operations.h"
#include "hostsim/handles.h"
#include "hostsim/nvme_controller.h"
#include "hostsim/opal_drive.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"
#include "hostsim/win_setupapi.h"
#include "hostsim/bytes.h"
#include "hostsim/helpers.h"

namespace hostsim {

using namespace win;

namespace {

// Guards both the handler and the follower map; ioctl holds it only while copying the entries out.
std::mutex g_mu;
// Allocated once and never freed, so the map stays usable even while static objects are being
// destroyed at exit.
std::map<uint32_t, DriverIoctlHandler>& handlers() {
  static auto* m = new std::map<uint32_t, DriverIoctlHandler>;
  return *m;
}
// Per code, extra handlers run after the main one in the order they were added.
std::map<uint32_t, std::vector<DriverIoctlHandler>>& followers() {
  static auto* m = new std::map<uint32_t, std::vector<DriverIoctlHandler>>;
  return *m;
}


// Fills the whole field with `pad` first, then copies at most `width` bytes; a string of `width`
// bytes or more leaves no terminator.
void put_text(void* p, size_t off, size_t width, const std::string& s, char pad = 0) {
  auto* d = static_cast<uint8_t*>(p) + off;
  std::memset(d, pad, width);
  std::memcpy(d, s.data(), std::min(width, s.size()));
}

// Lowest free driver instance, or -1.
int lowest_free(const json& st) {
  // Instances are keyed by decimal strings. With keys "0", "1" and "3" this answers 2; when all
  // kDriverInstances numbers are taken it answers -1.
  const json& inst = st.contains("instances") ? st["instances"] : json::object();
  for (int i = 0; i < kDriverInstances; ++i)
    if (!inst.contains(std::to_string(i))) return i;
  return -1;
}

// Driver instance `n` of the driver state `st`; nullptr when it has none.
const json* instance(const json& st, uint32_t n) {
  auto all = st.find("instances");
  if (all == st.end()) return nullptr;
  auto it = all->find(std::to_string(n));
  return it == all->end() ? nullptr : &*it;
}

// The disk of an NVMe driver instance while its controller is still bound to
// the driver; empty when the controller went back to the standard driver (or
// left the machine), as the driver then no longer owns the device.
std::string bound_instance_disk(const MachineIndex& index, const json& inst) {
  // An instance without a "controller" field (a blk instance) keeps its disk regardless of any
  // binding.
  if (inst.contains("controller")) {
    const json* c = index.controller(inst["controller"].get<std::string>());
    if (!c || !index.controller_bound(*c)) return "";
  }
  return inst.value("disk", std::string());
}

// The kernel driver keeps the last 64 MiB of every NVMe drive for itself
// (after rounding the size down to 4 KiB) and reports only the rest.
constexpr uint64_t kDriverReserve = 64ull << 20;

constexpr size_t kKeptDeviceEvents = 256;

// Example: a size of 1 GiB plus 1000 bytes rounds down to 1073741824, loses 67108864, and gives
// 1006632960 / 512 = 1966080 sectors. A drive of 64 MiB or less reports 0.
uint64_t usable_sectors(uint64_t size) {
  uint64_t aligned = size / 4096 * 4096;
  return aligned > kDriverReserve ? (aligned - kDriverReserve) / 512 : 0;
}

// An unknown disk or one without "size" gives 0, which usable_sectors turns into 0 sectors.
uint64_t disk_size(const MachineIndex& index, const std::string& id) {
  const json* d = index.disk(id);
  return d ? d->value("size", uint64_t{0}) : 0;
}

// ---------------------------------------------------------------------------
// Built-in codes.

uint32_t need_in(DriverRequest& r, uint32_t n) {
  // Zero means enough input, so callers can write `if (auto e = need_in(...)) return e;`.
  return r.in_size < n ? ERROR_INVALID_PARAMETER : 0;
}

// The state view is held only for this check; the instance may be freed by another request once it
// returns.
uint32_t need_instance(DriverRequest& r, uint32_t inst, const char* kind) {
  auto st = r.state.view();
  const json* i = instance(*st, inst);
  if (!i) return ERROR_INVALID_PARAMETER;
  if (kind && i->value("kind", std::string()) != kind) return ERROR_INVALID_PARAMETER;
  return 0;
}

// Both buffers must hold a full answer. The NQN is looked up among controllers bound to the
// driver, and the answer is filled from the controller's "query" object, falling back to defaults.
uint32_t query_pci_nvme(DriverRequest& r) {
  namespace q = payload::pci_nvme_query;
  if (r.in_size < q::kSize || r.out_size < q::kSize) return ERROR_INVALID_PARAMETER;
  std::string nqn = field_text(r.in, q::kNqn, q::kNqnWidth);
  r.detail["nqn"] = nqn;
  auto index = machine_index(r.host);
  // The answer keeps the NQN asked for and nothing else of the request.
  std::vector<uint8_t> ans(q::kSize, 0);
  // Copies the raw NQN bytes rather than the decoded text, so the answer repeats the field exactly
  // as sent.
  std::memcpy(ans.data() + q::kNqn, static_cast<const uint8_t*>(r.in) + q::kNqn, q::kNqnWidth);
  // The driver knows the controllers bound to it, by their NQN.
  const json* found = index->bound_controller(nqn);
  // A static empty object lets `ctrl` be a reference in both cases.
  static const json kNone = json::object();
  const json& ctrl = found ? *found : kNone;
  std::string id = found ? ctrl.value("id", std::string()) : "";
  std::string disk = found ? ctrl.value("disk", std::string()) : "";
  // A controller that is unknown, unbound or has no disk leaves the answer all zeros except the
  // NQN, and the call still succeeds.
  if (!disk.empty()) {
    int inst = -1;
    r.state.update([&](json& st) {
      // If several instances carry this NQN, the last in key order wins.
      for (auto it = st["instances"].begin(); it != st["instances"].end(); ++it)
        if (it.value().value("nqn", std::string()) == nqn) inst = std::stoi(it.key());
      if (inst >= 0) {
        // The NQN keeps its instance; it now names this controller.
        auto& slot = st["instances"][std::to_string(inst)];
        slot["controller"] = id;
        slot["disk"] = disk;
      } else {
        // A first query for an NQN takes the lowest free instance number.
        inst = lowest_free(st);
        if (inst >= 0)
          st["instances"][std::to_string(inst)] = {
              {"kind", "nvme"}, {"nqn", nqn}, {"controller", id}, {"disk", disk}};
      }
    });
    // The state is unchanged here: the update only read it when no number was free.
    if (inst < 0) return ERROR_NO_MORE_ITEMS;
    json query = ctrl.value("query", json::object());
    // With no "sectors" override the count comes from the disk's size minus the driver's reserve.
    // LBA shift falls back to the controller's "lbads", then 9.
    uint64_t sectors = query.value("sectors", usable_sectors(disk_size(*index, disk)));
    uint16_t lba_shift = query.value("lba_shift", ctrl.value("lbads", uint16_t{9}));
    // The register base depends on both the controller and the instance number just chosen.
    put<uint64_t>(ans.data(), q::kRegisterBase, controller_register_base(ctrl, inst));
    put<uint64_t>(ans.data(), q::kSectors, sectors);
    put<uint32_t>(ans.data(), q::kInstance, static_cast<uint32_t>(inst));
    put<int32_t>(ans.data(), q::kQueues, query.value("queues", 64));
    put<uint16_t>(ans.data(), q::kDoorbellStride, query.value("doorbell_stride", uint16_t{4}));
    put<uint16_t>(ans.data(), q::kForceDblfw, query.value("force_dblfw", uint16_t{0}));
    put<uint16_t>(ans.data(), q::kQdepthLog2, query.value("qdepth_log2", uint16_t{9}));
    put<uint16_t>(ans.data(), q::kMdtsPages, query.value("mdts_pages", uint16_t{64}));
    put<uint16_t>(ans.data(), q::kLbaShift, lba_shift);
    put<uint16_t>(ans.data(), q::kMpsMin, query.value("mpsmin", uint16_t{0}));
    // Model and serial as Identify Controller gives them, blank-padded.
    put_text(ans.data(), q::kModel, q::kModelWidth, ctrl.value("model", std::string()), ' ');
    put_text(ans.data(), q::kSerial, q::kSerialWidth, ctrl.value("serial", std::string()), ' ');
    put<uint32_t>(ans.data(), q::kTimeoutMs, query.value("timeout_ms", 30000u));
    put<uint32_t>(ans.data(), q::kIpcParam, query.value("ipc_param", 1u));
    r.detail["instance"] = inst;
    r.detail["controller"] = id;
    r.detail["sectors"] = sectors;
  } else {
    r.detail["known"] = false;
  }
  // The answer is written whole whether or not the NQN was known.
  std::memcpy(r.out, ans.data(), q::kSize);
  *r.returned = q::kSize;
  return 0;
}

// Takes an instance of kind "id" and writes its number as the first four bytes of the output.
uint32_t alloc_id(DriverRequest& r) {
  if (r.out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
  int inst = -1;
  r.state.update([&](json& st) {
    inst = lowest_free(st);
    if (inst >= 0) st["instances"][std::to_string(inst)] = {{"kind", "id"}};
  });
  if (inst < 0) return ERROR_NO_MORE_ITEMS;
  put<uint32_t>(r.out, 0, static_cast<uint32_t>(inst));
  *r.returned = 4;
  r.detail["id"] = inst;
  return 0;
}

// Frees an instance of the given kind.
uint32_t free_instance(DriverRequest& r, uint32_t inst, const char* kind) {
  // A missing instance and one of another kind both give ERROR_INVALID_PARAMETER. Freeing also
  // drops the instance's doorbell forwarding entry.
  uint32_t e = 0;
  r.state.update([&](json& st) {
    const json* i = instance(st, inst);
    if (!i || i->value("kind", std::string()) != kind) {
      e = ERROR_INVALID_PARAMETER;
      return;
    }
    st["instances"].erase(std::to_string(inst));
    if (st.contains("dblfw")) st["dblfw"].erase(std::to_string(inst));
  });
  return e;
}

// A request that frees the instance of `kind` its first word names, shown
// in the journal under `detail_key`.
DriverIoctlHandler freeing(const char* detail_key, const char* kind) {
  // The returned handler captures the two strings by pointer value, so they must outlive the
  // registration; string literals do.
  return [=](DriverRequest& r) -> uint32_t {
    if (auto e = need_in(r, 4)) return e;
    uint32_t inst = get<uint32_t>(r.in, 0);
    r.detail[detail_key] = inst;
    return free_instance(r, inst, kind);
  };
}

// Attaches a block device named by its PDO name. The device is found among the machine's devices,
// an instance of kind "blk" is taken or reused, and the input is echoed back with the instance
// number filled in.
uint32_t blk_create(DriverRequest& r) {
  namespace b = payload::blk_create;
  if (r.in_size < b::kSize || r.out_size < b::kSize) return ERROR_INVALID_PARAMETER;
  const auto* pdo_w = reinterpret_cast<const uint8_t*>(r.in) + b::kPdoName;
  std::u16string pdo;
  // Reads UTF-16 units with memcpy, so the input need not be 2-byte aligned. The name ends at the
  // first NUL or after kPdoNameChars units.
  for (size_t i = 0; i < b::kPdoNameChars; ++i) {
    char16_t c;
    std::memcpy(&c, pdo_w + 2 * i, 2);
    if (!c) break;
    pdo.push_back(c);
  }
  std::string pdo8 = utf16_to_utf8(pdo);
  r.detail["pdo"] = pdo8;
  r.detail["queues"] = get<uint32_t>(r.in, b::kQueues);
  r.detail["path"] = field_text(r.in, b::kPath, b::kPathWidth);
  auto m_view = r.host.view();
  const json& m = *m_view;
  std::string disk;
  bool found = false;
  // Names compare case-insensitively; when several devices match, the last one's disk is used.
  for (const auto& d : section(m, "devices")) {
    auto props = d.value("properties", json::object());
    if (props.contains("PDOName") && props["PDOName"].is_string() &&
        iequals(props["PDOName"].get<std::string>(), pdo8)) {
      found = true;
      disk = d.value("disk", std::string());
    }
  }
  // An empty name is refused even when a device has an empty PDOName.
  if (!found || pdo8.empty()) return ERROR_FILE_NOT_FOUND;
  int inst = -1;
  r.state.update([&](json& st) {
    // A device stays attached when the process that attached it ends (as
    // the drive groups do); attaching it again answers the instance it has,
    // as the NVMe query keeps an NQN's instance.
    for (auto& [k, v] : st["instances"].items())
      if (v.value("kind", std::string()) == "blk" && v.value("pdo", std::string()) == pdo8)
        inst = std::stoi(k);
    if (inst >= 0) {
      r.detail["attached_before"] = true;
      return;
    }
    inst = lowest_free(st);
    if (inst >= 0) st["instances"][std::to_string(inst)] = {{"kind", "blk"}, {"pdo", pdo8}, {"disk", disk}};
  });
  if (inst < 0) return ERROR_NO_MORE_ITEMS;
  // The output repeats the request, with the instance number patched in.
  std::memcpy(r.out, r.in, b::kSize);
  put<uint32_t>(r.out, b::kInstance, static_cast<uint32_t>(inst));
  *r.returned = b::kSize;
  // The driver's emulated controller serves the disk's queues from here on.
  start_nvme_controller(r.host, inst);
  r.detail["instance"] = inst;
  return 0;
}

// The input must be exactly the payload size. An existing group id is refused with 183, and the
// state is left as it was.
uint32_t dg_create(DriverRequest& r) {
  namespace p = payload::dg_create;
  if (r.in_size != p::kSize) return ERROR_INVALID_PARAMETER;
  uint64_t blocks = get<uint64_t>(r.in, p::kBlocks);
  uint32_t dg = get<uint32_t>(r.in, p::kDgId);
  r.detail["block_num"] = blocks;
  r.detail["dg_id"] = dg;
  uint32_t e = 0;
  r.state.update([&](json& st) {
    auto key = std::to_string(dg);
    if (st.contains("drive_groups") && st["drive_groups"].contains(key)) {
      e = 183;
      return;
    }
    st["drive_groups"][key] = {{"block_num", blocks}, {"resets", 0}};
  });
  return e;
}

// Runs `change(st, entry)` under one hold of the state lock when `section`
// holds `key`; ERROR_NOT_FOUND otherwise.
template <class F>
uint32_t update_entry(DriverRequest& r, const char* section, const std::string& key, F change) {
  uint32_t e = 0;
  r.state.update([&](json& st) {
    if (!st.contains(section) || !st[section].contains(key)) {
      e = ERROR_NOT_FOUND;
      return;
    }
    change(st, st[section][key]);
  });
  return e;
}

// A request whose whole input is a drive group id.
template <class F>
uint32_t on_drive_group(DriverRequest& r, F change) {
  // Anything but exactly four input bytes is refused before the state is touched.
  if (r.in_size != 4) return ERROR_INVALID_PARAMETER;
  uint32_t dg = get<uint32_t>(r.in, 0);
  r.detail["dg_id"] = dg;
  return update_entry(r, "drive_groups", std::to_string(dg),
                      [&](json& st, json& group) { change(st, group, dg); });
}

uint32_t dg_destroy(DriverRequest& r) {
  // Rebuilds the virtual drive table without the group's entries. A drive lacking "dg_id" counts
  // as group 0, so destroying group 0 removes it too.
  return on_drive_group(r, [](json& st, json&, uint32_t dg) {
    st["drive_groups"].erase(std::to_string(dg));
    // Its virtual drives go with it.
    if (st.contains("virtual_drives")) {
      json keep = json::object();
      for (auto& [k, v] : st["virtual_drives"].items())
        if (v.value("dg_id", 0u) != dg) keep[k] = v;
      st["virtual_drives"] = keep;
    }
  });
}

uint32_t dg_reset(DriverRequest& r) {
  // A missing count starts from 0, so the first reset stores 1.
  return on_drive_group(r, [](json&, json& group, uint32_t) {
    group["resets"] = group.value("resets", 0) + 1;
  });
}

uint32_t vd_create(DriverRequest& r) {
  namespace p = payload::vd_create;
  if (r.in_size != p::kSize) return ERROR_INVALID_PARAMETER;
  uint32_t dg = get<uint32_t>(r.in, p::kDgId), vd = get<uint32_t>(r.in, p::kVdId);
  // Example: group 3 and drive 5 give 0x30005, stored under the key "196613".
  uint32_t key = (dg << 16) | vd;
  json v = {{"block_offset", get<uint64_t>(r.in, p::kBlockOffset)},
            {"block_num", get<uint64_t>(r.in, p::kBlocks)},
            {"dg_id", dg},
            {"vd_id", vd},
            {"ready", get<uint32_t>(r.in, p::kReady)},
            {"max_xfer", get<uint32_t>(r.in, p::kMaxTransfer)},
            {"nqn", field_text(r.in, p::kNqn, p::kNqnWidth)},
            {"model", field_text(r.in, p::kModel, p::kModelWidth)},
            {"serial", field_text(r.in, p::kSerial, p::kSerialWidth)},
            {"resumed", 0}};
  // The journal shows the whole new entry plus its combined key.
  r.detail = v;
  r.detail["key"] = key;
  uint32_t e = 0;
  r.state.update([&](json& st) {
    // Checked first, so an unknown group gives ERROR_NOT_FOUND even when the key is taken.
    if (!st.contains("drive_groups") || !st["drive_groups"].contains(std::to_string(dg))) {
      e = ERROR_NOT_FOUND;  // a virtual drive of an unknown group
      return;
    }
    if (st.contains("virtual_drives") && st["virtual_drives"].contains(std::to_string(key))) {
      e = 183;
      return;
    }
    st["virtual_drives"][std::to_string(key)] = v;
  });
  return e;
}

// The four input bytes are the combined key vd_create built, not a drive id alone.
uint32_t vd_destroy(DriverRequest& r) {
  if (r.in_size != 4) return ERROR_INVALID_PARAMETER;
  uint32_t key = get<uint32_t>(r.in, 0);
  r.detail["key"] = key;
  return update_entry(r, "virtual_drives", std::to_string(key), [&](json& st, json&) {
    st["virtual_drives"].erase(std::to_string(key));
  });
}

uint32_t vd_resume(DriverRequest& r) {
  if (r.in_size != payload::vd_resume::kSize) return ERROR_INVALID_PARAMETER;
  uint64_t v = get<uint64_t>(r.in, 0);
  // The low half is the key and the high half the flag. Example: 0x0000000100030005 gives key
  // 0x30005 and flag 1.
  uint32_t key = static_cast<uint32_t>(v), flag = static_cast<uint32_t>(v >> 32);
  r.detail["key"] = key;
  r.detail["flag"] = flag;
  return update_entry(r, "virtual_drives", std::to_string(key), [&](json&, json& vd) {
    vd["resumed"] = vd.value("resumed", 0) + 1;
    vd["resume_flag"] = flag;
  });
}

// Direction 0 reads, 1 writes and 2 flushes the instance's backing file. The instance must still
// own its disk, and the disk must still be present, pass the Opal check and match no "DriverIo"
// fault rule.
uint32_t internal_io(DriverRequest& r) {
  namespace p = payload::internal_io;
  if (r.in_size < p::kHeaderSize) return ERROR_INVALID_PARAMETER;
  uint32_t pd = get<uint32_t>(r.in, p::kPdId), inst = get<uint32_t>(r.in, p::kInstance),
           dir = get<uint32_t>(r.in, p::kDirection);
  uint64_t pos = get<uint64_t>(r.in, p::kPosition), len = get<uint64_t>(r.in, p::kLength);
  r.detail = {{"pd_id", pd}, {"instance", inst}, {"direction", dir}, {"pos", pos}, {"len", len}};
  auto st = r.state.view();
  const json* i = instance(*st, inst);
  // The instance needs a "disk" field even for a flush.
  if (!i || !i->contains("disk")) return ERROR_INVALID_PARAMETER;
  auto index = machine_index(r.host);
  std::string disk = bound_instance_disk(*index, *i);
  if (disk.empty() || disk_pulled(r.host, disk)) return ERROR_DEVICE_NOT_CONNECTED;
  r.detail["disk"] = disk;
  // The Opal check receives the raw direction, so a flush is checked as direction 2.
  if (auto e = opal_io_refusal(r.host, i->value("controller", std::string()), dir)) return e;
  if (auto rule = r.host.faults().check("DriverIo", disk + " " + i->value("nqn", std::string())))
    return rule->error ? rule->error : ERROR_GEN_FAILURE;
  uint64_t size = 0;
  std::filesystem::path file;
  int fd = r.state.backing_fd(disk, &size, &file);
  if (fd < 0) return ERROR_DEVICE_NOT_CONNECTED;
  // Flush is handled before the range check, so `pos` and `len` are ignored for it. The file is
  // then noted as flushed.
  if (dir == 2) {
    if (::fsync(fd) != 0) return ERROR_WRITE_FAULT;
    note_flushed(r.host, file);
    return 0;
  }
  if (dir > 1) return ERROR_INVALID_PARAMETER;
  // Written so that pos + len cannot overflow. Example: size 1000, len 200, pos 900 gives 900 >
  // 800 and is refused.
  if (len > size || pos > size - len) return ERROR_INVALID_PARAMETER;  // beyond the drive
  if (dir == 0) {
    if (r.out_size < len) return ERROR_INSUFFICIENT_BUFFER;
    uint64_t done = 0;
    // EINTR retries; a short read at end of file stops the loop, and the shortfall shows as
    // ERROR_READ_FAULT.
    while (done < len) {
      ssize_t n = ::pread(fd, static_cast<uint8_t*>(r.out) + done, len - done,
                          static_cast<off_t>(pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    *r.returned = static_cast<uint32_t>(done);
    return done == len ? 0 : ERROR_READ_FAULT;
  }
  // The data follows the header at kData and must supply all `len` bytes.
  if (r.in_size - p::kData < len) return ERROR_INVALID_PARAMETER;
  const auto* data = static_cast<const uint8_t*>(r.in) + p::kData;
  WriteRecord undo(r.host, file, fd, pos, len);
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  // `returned` stays 0 for writes and flushes.
  return done == len ? 0 : ERROR_WRITE_FAULT;
}

// Works only on an NVMe instance whose controller is still bound, and is checked with Opal as a
// write (direction 1).
uint32_t pci_nvme_dealloc(DriverRequest& r) {
  if (auto e = need_in(r, 4)) return e;
  uint32_t inst = get<uint32_t>(r.in, 0);
  r.detail["instance"] = inst;
  auto st = r.state.view();
  const json* i = instance(*st, inst);
  if (!i || i->value("kind", std::string()) != "nvme") return ERROR_INVALID_PARAMETER;
  std::string disk = bound_instance_disk(*machine_index(r.host), *i);
  if (disk.empty()) return ERROR_DEVICE_NOT_CONNECTED;
  if (auto e = opal_io_refusal(r.host, i->value("controller", std::string()), 1)) return e;
  uint64_t size = 0;
  int fd = r.state.backing_fd(disk, &size);
  if (fd < 0) return ERROR_DEVICE_NOT_CONNECTED;
  // Deallocated blocks read back as zeros: give the whole file back.
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return ERROR_WRITE_FAULT;
  return 0;
}

// A request on a driver instance that changes nothing but is counted.
DriverIoctlHandler on_instance(size_t inst_off, uint32_t min_in, const char* kind,
                               const char* counter) {
  // `kind` may be null to accept any instance. The counter named by `counter` starts at 0 and is
  // raised by one on each success.
  return [=](DriverRequest& r) -> uint32_t {
    if (auto e = need_in(r, min_in)) return e;
    uint32_t inst = get<uint32_t>(r.in, inst_off);
    r.detail["instance"] = inst;
    // Reset requests also carry a drive group id, which is only journaled.
    if (inst_off == payload::instance_request::kResetInstance)
      r.detail["dg_id"] = get<uint32_t>(r.in, payload::instance_request::kResetDgId);
    // Checked and counted under one hold of the state lock, so that an
    // instance freed meanwhile by another request is not brought back.
    uint32_t e = 0;
    r.state.update([&](json& st) {
      const json* i = instance(st, inst);
      if (!i || (kind && i->value("kind", std::string()) != kind)) {
        e = ERROR_INVALID_PARAMETER;
        return;
      }
      auto& slot = st["instances"][std::to_string(inst)];
      slot[counter] = slot.value(counter, 0) + 1;
    });
    return e;
  };
}

// A request on a controller that, once answered, acts on the controller.
DriverIoctlHandler then_controller(DriverIoctlHandler h, size_t inst_off, void (*act)(Host&, int)) {
  // `act` runs only when the inner handler succeeded, and it rereads the instance number from the
  // input at `inst_off`.
  return [=](DriverRequest& r) -> uint32_t {
    uint32_t e = h(r);
    if (!e) act(r.host, int(get<uint32_t>(r.in, inst_off)));
    return e;
  };
}

// Any kind of instance may be forwarded, and setting it up again overwrites the earlier entry.
uint32_t dblfw_setup(DriverRequest& r) {
  namespace p = payload::dblfw_setup;
  if (auto e = need_in(r, p::kSize)) return e;
  uint32_t inst = get<uint32_t>(r.in, p::kInstance), nrq = get<uint32_t>(r.in, p::kQueues),
           dg = get<uint32_t>(r.in, p::kDgId);
  r.detail = {{"instance", inst}, {"nrq", nrq}, {"dg_id", dg}};
  uint32_t e = 0;
  r.state.update([&](json& st) {
    if (!instance(st, inst)) {
      e = ERROR_INVALID_PARAMETER;
      return;
    }
    st["dblfw"][std::to_string(inst)] = {{"nrq", nrq}, {"dg_id", dg}};
  });
  // The controller now takes its doorbells from the forwarding page, served
  // from this process.
  if (!e) start_nvme_controller(r.host, int(inst));
  return e;
}

// Accepts an instance of any kind, and succeeds also when it had no forwarding entry.
uint32_t dblfw_clear(DriverRequest& r) {
  if (auto e = need_in(r, 4)) return e;
  uint32_t inst = get<uint32_t>(r.in, 0);
  r.detail["instance"] = inst;
  if (auto e = need_instance(r, inst, nullptr)) return e;
  r.state.update([&](json& st) {
    if (st.contains("dblfw")) st["dblfw"].erase(std::to_string(inst));
  });
  return 0;
}

uint32_t get_cpu_nr(DriverRequest& r) {
  if (r.out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
  auto m_view = r.host.view();
  const json& m = *m_view;
  // Missing "cpu" or "count" in the machine description answers 8.
  uint32_t n = m.value("cpu", json::object()).value("count", 8u);
  put<uint32_t>(r.out, 0, n);
  *r.returned = 4;
  return 0;
}

uint32_t get_version(DriverRequest& r) {
  constexpr uint32_t kSize = payload::version::kSize;
  if (r.out_size < kSize) return ERROR_INSUFFICIENT_BUFFER;
  auto m_view = r.host.view();
  const json& m = *m_view;
  std::string v = m.value("driver", json::object()).value("version", std::string("1.0.0.0"));
  // Cutting to kSize - 1 bytes, with zero padding, keeps at least one NUL at the end.
  if (v.size() > kSize - 1) v.resize(kSize - 1);
  put_text(r.out, 0, kSize, v);
  *r.returned = kSize;
  return 0;
}

uint32_t forcekmem_set(DriverRequest& r) {
  constexpr uint32_t kSize = payload::forcekmem::kSize;
  if (r.in_size != kSize) return ERROR_INVALID_PARAMETER;
  // The whole input is the NQN field.
  std::string nqn = field_text(r.in, 0, kSize);
  r.detail["nqn"] = nqn;
  // Keeps a list of distinct NQNs. A non-array value is replaced by an empty list first, and an
  // NQN already listed is not added again.
  r.state.update([&](json& st) {
    auto& list = st["forcekmem"];
    if (!list.is_array()) list = json::array();
    for (const auto& x : list)
      if (x == nqn) return;
    list.push_back(nqn);
  });
  return 0;
}

uint32_t set_pd_dg_id(DriverRequest& r) {
  namespace p = payload::pd_dg_id;
  if (r.in_size != p::kSize) return ERROR_INVALID_PARAMETER;
  std::string guid = field_text(r.in, p::kGuid, p::kGuidWidth);
  uint32_t dg = get<uint32_t>(r.in, p::kDgId);
  r.detail = {{"guid", guid}, {"dg_id", dg}};
  // A GUID sent again has its group id overwritten.
  r.state.update([&](json& st) { st["pd_dg_ids"][guid] = dg; });
  return 0;
}

// ---------------------------------------------------------------------------
class DriverDevice : public Device {
 public:
  // Opened for interface paths of the driver's device class; every request goes through ioctl.
  DriverDevice(Host& host, std::string path) : host_(host), path_(std::move(path)) {}
  std::string path() const override { return path_; }

  uint32_t ioctl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                 uint32_t* returned, json& detail) override {
    *returned = 0;
    // A service-IRP request carries the real code and payload inside an envelope; handlers see
    // only the payload.
    bool wrapped = code == IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
    const void* pin = in;
    void* pout = out;
    uint32_t pin_size = in_size, pout_size = out_size;
    if (wrapped) {
      namespace p = payload::service_irp;
      if (in_size < p::kHeaderSize) return ERROR_INVALID_PARAMETER;
      code = get<uint32_t>(in, p::kCode);
      uint32_t len = get<uint32_t>(in, p::kLength);
      // Safe from underflow because in_size is already at least the header size.
      if (len > in_size - p::kHeaderSize) return ERROR_INVALID_PARAMETER;
      detail["inner_code"] = code_text(code);
      detail["payload_size"] = len;
      pin = static_cast<const uint8_t*>(in) + p::kPayload;
      pin_size = len;
      // Output goes to the payload area only when the caller's buffer covers it; otherwise
      // handlers get a null output of size 0.
      pout = out_size >= p::kPayload + len ? static_cast<uint8_t*>(out) + p::kPayload : nullptr;
      pout_size = pout ? len : 0;
    }
    DriverIoctlHandler h;
    std::vector<DriverIoctlHandler> then;
    {
      // Copies are taken so the handlers run without the lock, and may themselves add codes.
      std::lock_guard<std::mutex> g(g_mu);
      auto it = handlers().find(code);
      if (it != handlers().end()) h = it->second;
      auto f = followers().find(code);
      if (f != followers().end()) then = f->second;
    }
    // Codes with no main handler fail, even when followers exist for them.
    if (!h) return ERROR_INVALID_FUNCTION;
    uint32_t ret = 0;
    json d = json::object();
    // `ret` collects the handler's byte count, and `d` its journal detail.
    DriverRequest req{host_, host_.state<DriverState>(), code, wrapped, pin, pin_size,
                      pout, pout_size, &ret, d};
    // A request the host cannot answer (its state folder unwritable, a
    // malformed machine description) fails like a device error instead of
    // unwinding through the caller's DeviceIoControl.
    uint32_t e = 0;
    try {
      e = h(req);
      // Followers stop at the first error, and that error is the result.
      for (size_t k = 0; k < then.size() && !e; ++k) e = then[k](req);
    } catch (const std::exception& ex) {
      d["host_error"] = ex.what();
      e = ERROR_GEN_FAILURE;
    }
    if (!d.empty()) detail["request"] = d;
    // A wrapped request answers its whole envelope.
    *returned = wrapped ? (e ? 0 : std::min(out_size, in_size)) : ret;
    return e;
  }

 private:
  Host& host_;
  std::string path_;
};

// Answers nothing: no request is sent to the virtual NVMe adapter.
class VnvmeDevice : public Device {
 public:
  explicit VnvmeDevice(std::string path) : path_(std::move(path)) {}
  std::string path() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Closes every descriptor backing_fd cached.
DriverState::~DriverState() {
  for (auto& [k, b] : fds_) ::close(b.fd);
}

// Opens the disk's file read-write on first use and keeps the descriptor for the life of the
// state. The size comes from the machine description, not from the file.
int DriverState::backing_fd(const std::string& disk_id, uint64_t* size, std::filesystem::path* file) {
  auto index = machine_index(host_);
  const json* d = index->disk(disk_id);
  if (!d || !d->contains("file")) return -1;
  if (size) *size = d->value("size", uint64_t{0});
  std::lock_guard<std::mutex> g(mu_);
  auto it = fds_.find(disk_id);
  if (it == fds_.end()) {
    // A failed open is not cached, so the next call tries again.
    Backing b{-1, host_.path((*d)["file"].get<std::string>())};
    b.fd = ::open(b.file.c_str(), O_RDWR | O_CLOEXEC);
    if (b.fd < 0) return -1;
    it = fds_.emplace(disk_id, std::move(b)).first;
  }
  if (file) *file = it->second.file;
  return it->second.fd;
}

// A second registration of a code replaces the first.
void add_driver_ioctl(uint32_t code, DriverIoctlHandler handler) {
  std::lock_guard<std::mutex> g(g_mu);
  handlers()[code] = std::move(handler);
}

// Followers accumulate; nothing removes one.
void add_driver_ioctl_follower(uint32_t code, DriverIoctlHandler handler) {
  std::lock_guard<std::mutex> g(g_mu);
  followers()[code].push_back(std::move(handler));
}

// Journals the event, keeps the newest kKeptDeviceEvents in the driver state (dropping the
// oldest), then posts a handle event to every interface of the driver's class.
void raise_device_event(Host& host, uint32_t code, const std::string& nqn) {
  host.journal().record("DeviceEvent", {{"guid", guid_text(GUID_ZEMRA_DEVICE_EVENT)},
                                        {"code", code}, {"nqn", nqn}});
  host.update_state("driver", [&](json& st) {
    auto& ev = st["events"];
    if (!ev.is_array()) ev = json::array();
    ev.push_back({{"code", code}, {"nqn", nqn}});
    // The newest few are kept for tests; the channel carries every one.
    while (ev.size() > kKeptDeviceEvents) ev.erase(ev.begin());
  });
  // Data area: the code, then the NQN with its NUL.
  std::vector<uint8_t> data(payload::device_event::kNqn + nqn.size() + 1, 0);
  put<uint32_t>(data.data(), payload::device_event::kCode, code);
  std::memcpy(data.data() + payload::device_event::kNqn, nqn.data(), nqn.size());
  auto v = host.view();
  for (const auto& d : section(*v, "devices"))
    for (const auto& i : section(d, "interfaces"))
      if (iequals(i.value("class", std::string()), guid_text(GUID_DEVINTERFACE_ZEMRA)))
        post_event(host, {{"kind", "handle"},
                          {"event", 0x8006},
                          {"path", i.value("path", std::string())},
                          {"guid", guid_text(GUID_ZEMRA_DEVICE_EVENT)},
                          {"data", hex(data.data(), data.size())}});
}

// Installs the device opener and the built-in codes; a later add_driver_ioctl for one of these
// codes replaces it.
void register_driver() {
  add_device_opener([](Host& host, const std::string& path, uint32_t,
                       uint32_t& error) -> std::shared_ptr<Device> {
    auto index = machine_index(host);
    if (index->interface_device(GUID_DEVINTERFACE_ZEMRA, path))
      return std::make_shared<DriverDevice>(host, path);
    if (const json* dev = index->interface_device(GUID_DEVINTERFACE_STORAGEPORT, path)) {
      auto id = dev->value("properties", json::object()).value("MatchingDeviceId", std::string());
      if (iequals(id, kVnvmeMatchingId)) return std::make_shared<VnvmeDevice>(path);
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  });

  add_driver_ioctl(driver_code(4), query_pci_nvme);                               // 0x42410
  add_driver_ioctl(driver_code(5), pci_nvme_dealloc);                             // 0x42414
  namespace ir = payload::instance_request;
  add_driver_ioctl(driver_code(6), then_controller(on_instance(ir::kResetInstance, ir::kResetSize, "nvme", "resets"),
                                                   ir::kResetInstance,
                                                   nvme_controller_reset));          // 0x42418
  add_driver_ioctl(driver_code(7), alloc_id);                                     // 0x4241C
  add_driver_ioctl(driver_code(8), freeing("id", "id"));                          // 0x42420
  add_driver_ioctl(driver_code(9), blk_create);                                   // 0x42424
  add_driver_ioctl(driver_code(10), freeing("instance", "blk"));                  // 0x42428
  add_driver_ioctl(driver_code(11), then_controller(on_instance(ir::kResetInstance, ir::kResetSize, "blk", "resets"),
                                                    ir::kResetInstance,
                                                    nvme_controller_reset));         // 0x4242C
  add_driver_ioctl(driver_code(12), dg_create);                                   // 0x42430
  add_driver_ioctl(driver_code(13), dg_destroy);                                  // 0x42434
  add_driver_ioctl(driver_code(14), vd_create);                                   // 0x42438
  add_driver_ioctl(driver_code(15), vd_destroy);                                  // 0x4243C
  add_driver_ioctl(driver_code(17), vd_resume);                                   // 0x42444
  add_driver_ioctl(driver_code(19), get_cpu_nr);                                  // 0x4244C
  add_driver_ioctl(driver_code(21), dg_reset);                                    // 0x42454
  add_driver_ioctl(driver_code(22), dblfw_setup);                                 // 0x42458
  add_driver_ioctl(driver_code(23), dblfw_clear);                                 // 0x4245C
  add_driver_ioctl(driver_code(24), get_version);                                 // 0x42460
  add_driver_ioctl(driver_code(25), forcekmem_set);                               // 0x42464
  add_driver_ioctl(driver_code(27), internal_io);                                 // 0x4246C
  add_driver_ioctl(driver_code(31), set_pd_dg_id);                                // 0x4247C
  add_driver_ioctl(driver_code(32), then_controller(on_instance(ir::kDisableInstance, ir::kDisableSize, "nvme",
                                                                "disables"),
                                                    ir::kDisableInstance,
                                                    nvme_controller_disable));       // 0x42480
}

}  // namespace hostsim
