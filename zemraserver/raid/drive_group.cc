/*
 * Models a drive group of physical members and the virtual drives carved from it, and mirrors both
 * into the kernel driver through ioctls and a staged IPC slot. create prepares the members
 * (parallel deallocation for a fast init, reset of non-PCI drives) and settles the init and sync
 * flags. The constructor then sizes the free space and fills the slot, and filling the slot
 * re-derives the group state from its members through the RAID level, recording an event on each
 * change. Virtual drives take back-to-back block ranges, are created and destroyed in the driver,
 * and can be stacked with a stripe cache through dmsetup.
 */
#include "zemraserver/raid/drive_group.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "zemraserver/common/log.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/exec.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/raid_level.h"

namespace zemra {

using namespace zmapi;

namespace {

// Copies v's bytes in host byte order, so the offset needs no alignment.
template <class T>
void put(uint8_t* p, size_t off, T v) {
  std::memcpy(p + off, &v, sizeof(T));
}

// Members that currently carry data; flush_vwc flushes only these.
bool serves(int32_t s) { return s == PDS_ONLINE || s == PDS_REBUILD; }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

uint32_t vd_max_xfer(int32_t mode, uint32_t members, uint32_t data) {
  // An unknown mode gives 0.
  const RaidLevel* level = raid_level(mode);
  return level ? level->max_xfer(members, data) : 0;
}

// The loop leaves l at floor(log2 x), and the result is l minus 2, floored at 0: x=1024 gives l=10
// and 8, x=4 gives 0, and x=0 leaves l at -1 and gives 0.
uint8_t vd_max_xfer_shift(uint32_t x) {
  int l = -1;
  while (x) {
    ++l;
    x >>= 1;
  }
  return static_cast<uint8_t>(l < 2 ? 0 : l - 2);
}

// A fixed three-byte prefix, then the low 40 bits of v, most significant byte first: out[3] is
// v>>32 and out[7] is the lowest byte.
void vd_eui64(uint64_t v, uint8_t out[8]) {
  out[0] = 0x65;
  out[1] = 0xA1;
  out[2] = 0xD3;
  for (int i = 0; i < 5; ++i) out[3 + i] = static_cast<uint8_t>(v >> (8 * (4 - i)));
}

// Bytes 5..7 take bits 63..40 of v, and the EUI-64 in bytes 8..15 carries bits 39..0, so each of
// v's 64 bits appears exactly once.
void vd_nguid(uint64_t v, uint8_t out[16]) {
  const uint8_t head[5] = {0x00, 0xAB, 0xCD, 0xEF, 0x00};
  std::memcpy(out, head, 5);
  out[5] = static_cast<uint8_t>(v >> 56);
  out[6] = static_cast<uint8_t>(v >> 48);
  out[7] = static_cast<uint8_t>(v >> 40);
  vd_eui64(v, out + 8);
}

// 64-bit FNV-1a over the bytes of s; make_vd_serial hashes its identity text with it.
uint64_t fnv1a64(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Maps a group state to the event type passed to record_raid_event. Any other state maps to -1,
// which the recorder refuses.
int64_t dg_state_event_code(int32_t s) {
  switch (s) {
    case DGS_OFFLINE: return 20001;
    case DGS_OPTIMAL: return 20005;
    case DGS_DEGRADED: return 20002;
    case DGS_PARTIALLY_DEGRADED: return 20004;
    case DGS_RECOVERY: return 20006;
    case DGS_FAILED: return 20000;
    case DGS_INIT: return 20007;
    case DGS_RESYNC: return 20008;
    case DGS_RESCUE: return 20003;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------
// Virtual drives

ZemraVirtualDrive::ZemraVirtualDrive(ZemraDriveGroup* g, const VirtualDriveConfig& r,
                                     std::shared_ptr<ZemraHandle> h)
    : dg(g),
      dg_id(r.dg_id()),
      vd_id(r.vd_id()),
      id(vd_key(r.dg_id(), r.vd_id())),
      block_offset(r.block_offset()),
      block_num(r.block_num()),
      nqn(r.nqn()),
      model(r.model()),
      serial(r.serial()),
      fw_rev(r.fw_rev()),
      handle(std::move(h)),
      uuid(r.uuid()) {}

// Builds the driver's create request from the VD's range and names and from the group's current
// state and geometry. The VD is ready only while the group is optimal, initializing or resyncing.
// Parity modes report one data drive fewer as parity_data_nr.
VdCreateParams ZemraVirtualDrive::create_params() const {
  VdCreateParams p{};
  p.block_offset = block_offset;
  p.block_num = block_num;
  p.dg_id = static_cast<uint32_t>(dg_id);
  p.vd_id = static_cast<uint32_t>(vd_id);
  int32_t s = dg->state;
  p.ready = (s == DGS_OPTIMAL || s == DGS_INIT || s == DGS_RESYNC) ? 1 : 0;
  uint32_t data = dg->data_drive_count();
  p.max_xfer = vd_max_xfer(dg->mode, static_cast<uint32_t>(dg->members.size()), data);
  p.parity_data_nr = mode_parity(dg->mode) > 0 ? data - 1 : 0;
  // p is value-initialized and at most size-1 bytes are copied, so the NQN always keeps a
  // terminating zero and longer text is cut.
  std::memcpy(p.nqn, nqn.data(), std::min(nqn.size(), sizeof(p.nqn) - 1));
  // Model, serial and firmware revision are space-padded to their full field width with no
  // terminator; longer text is cut.
  auto blank = [](char* dst, size_t n, const std::string& s) {
    std::memset(dst, ' ', n);
    std::memcpy(dst, s.data(), std::min(n, s.size()));
  };
  blank(p.model, sizeof(p.model), model);
  blank(p.serial, sizeof(p.serial), serial);
  blank(p.fw_rev, sizeof(p.fw_rev), fw_rev);
  uint64_t v = 0;
  // stoull reads the leading hex digits and stops at the first non-hex character, so "12XZ" gives
  // 0x12. It throws only when no digit parses or the value overflows.
  try {
    v = std::stoull(serial, nullptr, 16);
  } catch (...) {
    v = 0;  // not hexadecimal text: identifiers from 0
  }
  vd_nguid(v, p.nguid);
  vd_eui64(v, p.eui64);
  p.max_xfer_shift = vd_max_xfer_shift(p.max_xfer);
  p.redundant = mode_is_redundant(dg->mode) ? 1 : 0;
  // A group whose members use host queues asks the driver for no device queues.
  p.device_queues = dg->host_queues ? 0 : 1;
  return p;
}

// Returns 0 without creating anything when the VD is already started, the group is inactive, or a
// zero-init is pending; only `started` shows whether the driver now holds the VD.
int ZemraVirtualDrive::start() {
  log()->info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    log()->warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg->state)) {
    log()->warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  if (dg->flags & DGF_ZERO_INIT) {
    log()->info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  int rc = ioctl_vd_create(handle, create_params());
  if (rc != 0) {
    log()->error("DG{}: Can not start VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  // Dropping the cached path makes get_dev_path look the device up again by NQN.
  dev_path.clear();
  started = 1;
  log()->info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

int ZemraVirtualDrive::stop() {
  log()->info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    log()->warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  int rc = ioctl_vd_destroy(handle, id);
  if (rc != 0) {
    log()->error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  dev_path.clear();
  started = 0;
  log()->info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

int ZemraVirtualDrive::resume() {
  log()->debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    log()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg->state)) {
    log()->warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  if (dg->flags & DGF_ZERO_INIT) {
    log()->info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_name(dg->state));
    return 0;
  }
  // The ready bit is shifted to bit 32 and ORed with the id. Unlike create_params, a resyncing
  // group resumes the VD as not ready.
  uint64_t ready = (dg->state == DGS_OPTIMAL || dg->state == DGS_INIT) ? 1 : 0;
  int rc = ioctl_vd_resume(handle, ready << 32 | id);
  if (rc != 0) {
    log()->error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  log()->debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

int32_t ZemraVirtualDrive::state() const {
  // A cache VD that is not optimal reports its own state, so a failing cache shows on the VD it
  // serves.
  if (cache_vd && cache_vd->state() != DGS_OPTIMAL) return cache_vd->state();
  return dg->state;
}

void ZemraVirtualDrive::destroy_running_warning() const {
  if (started) log()->error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

// Joins arguments into one command line. An argument that is empty or holds a space, tab or quote
// is wrapped in quotes. Inside the quotes, backslashes are doubled only before a quote or the
// closing quote: `say "hi"` becomes `"say \"hi\""`, `a b\` becomes `"a b\\"`, and `C:\x y` stays
// `"C:\x y"`.
std::string join_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Each pending backslash is doubled and one more escapes the quote itself; backslashes
      // before any other character stay single.
      if (c == '"') line.append(slashes * 2 + 1, '\\');
      else line.append(slashes, '\\');
      slashes = 0;
      line += c;
    }
    // Trailing backslashes are doubled so the closing quote is not taken as escaped.
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

int run_command(const std::vector<std::string>& args, std::string& out) {
  return os_exec(join_command_line(args), out);
}

std::string ZemraVirtualDrive::mapper_path() const {
  return "/dev/mapper/dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
}

// Asks dmsetup how many openers the stripe-cache mapper device has. The answer is 0 when nobody
// has it open, and -16 when it is open or dmsetup fails or prints no number. The target is this VD
// when it has a cache VD, or its owner when this VD is the cache; without an active cache there is
// nothing to check.
int ZemraVirtualDrive::check() {
  log()->debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    log()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const ZemraVirtualDrive* target = cache_vd ? this : cache_owner;
  if (!target || !target->cache_active) return 0;
  std::string out;
  int rc = run_command({"dmsetup", "info", "-c", "-o", "open", "--noheadings", target->mapper_path()},
                       out);
  if (rc != 0 || out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return -16;
  return std::strtoll(out.c_str(), nullptr, 10) == 0 ? 0 : -16;
}

std::string ZemraVirtualDrive::get_dev_path() const {
  // Uses the stored path unless it is empty or "N/A"; otherwise looks it up by NQN and returns
  // empty on failure, without storing the result.
  if (!dev_path.empty() && dev_path != "N/A") return dev_path;
  std::string p;
  if (get_vd_disk_path_by_wwid(nqn, p) != 0) return {};
  return p;
}

// Stores the looked-up path, or empty when the lookup fails.
void ZemraVirtualDrive::refresh_dev_path() {
  std::string p;
  if (get_vd_disk_path_by_wwid(nqn, p) != 0) p.clear();
  dev_path = p;
}

// A cache VD shows a marker in place of a path. A cached VD shows its mapper path only while
// started with the cache active, and empty otherwise. raw shows the stored value without a lookup.
std::string ZemraVirtualDrive::display_dev_path(bool raw) const {
  if (cache_owner) return "= Stripe Cache =";
  if (cache_vd) return started && cache_active ? mapper_path() : std::string();
  return raw ? dev_path : get_dev_path();
}

// Requires a cache VD and both VDs started (-22 otherwise), and returns 0 at once when the cache
// is already active.
int ZemraVirtualDrive::add_stripe_cache(bool clear) {
  if (!cache_vd) {
    log()->error("BUG: cache_vd not set while setting up stripe-cache");
    return -22;
  }
  if (!started) {
    log()->error("BUG: VD not started while setting up stripe-cache");
    return -22;
  }
  if (!cache_vd->started) {
    log()->error("BUG: Cache VD not started while setting up stripe-cache");
    return -22;
  }
  if (cache_active) return 0;
  std::string cache_path, own_path;
  // Six tries with a one-second drive_sleep between them wait for both device paths to appear;
  // after the sixth miss it returns -19. A fake clock in tests makes the wait instant.
  for (int i = 0; i < 6; ++i) {
    cache_path = cache_vd->get_dev_path();
    own_path = get_dev_path();
    if (!cache_path.empty() && !own_path.empty()) break;
    if (i == 5) return -19;
    drive_sleep(1);
  }
  // Zeroing the first 4096 bytes of the cache device makes the stripecache target start from an
  // empty cache.
  if (clear) {
    int rc = zero_file_range(cache_path, 0, 4096);
    if (rc != 0) return rc;
  }
  // The table covers the whole VD in sectors, block_num * kSectorsPerBlock, and passes the data
  // drive count, the VD's own device and the cache device to the stripecache target.
  std::string table = "0 " + std::to_string(block_num * kSectorsPerBlock) + " stripecache " +
                      std::to_string(dg->data_drive_count()) + " " + own_path + " " + cache_path +
                      " 0";
  std::string out;
  int rc = run_command({"dmsetup", "create", "dg" + std::to_string(dg_id) + "vd" +
                        std::to_string(vd_id), "--table", table}, out);
  // Only a negative result from the command counts as failure here.
  if (rc < 0) {
    log()->error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  cache_active = 1;
  return 0;
}

int ZemraVirtualDrive::start_cache_flush() {
  std::string out;
  int rc = run_command({"dmsetup", "message", mapper_path(), "0", "cleaner"}, out);
  if (rc < 0) {
    log()->error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

// With no cache VD there is nothing to flush, so the fraction is 1.0. Otherwise the status line is
// split on whitespace, and the fraction is field 5 over field 4 (counting from 0). Fields "... 200
// 50" give 0.25; fewer than six fields or a zero field 4 give -22.
int ZemraVirtualDrive::flush_progress(double& fraction) {
  if (!cache_vd) {
    fraction = 1.0;
    return 0;
  }
  std::string out;
  int rc = run_command({"dmsetup", "status", mapper_path()}, out);
  if (rc < 0) {
    log()->debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> fields;
  split_string(out, " \t\r\n", fields);
  if (fields.size() < 6) {
    log()->debug("Failed to parse progress string");
    return -22;
  }
  double total = std::strtod(fields[4].c_str(), nullptr);
  if (total == 0) {
    log()->debug("Failed to parse total dirty blocks");
    return -22;
  }
  fraction = std::strtod(fields[5].c_str(), nullptr) / total;
  return 0;
}

// When require_flushed is set, removal waits for a complete flush: -11 means the fraction is not
// exactly 1.0 yet, and the fraction is returned for progress reporting. A VD without an active
// cache returns 0 untouched.
int ZemraVirtualDrive::remove_stripe_cache(bool require_flushed, double& fraction) {
  if (!cache_active) return 0;
  if (require_flushed) {
    int rc = flush_progress(fraction);
    if (rc < 0) return rc;
    if (fraction != 1.0) return -11;
  }
  int rc = remove_stripe_cache_dev("dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id));
  if (rc < 0) {
    log()->error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  cache_active = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Drive groups: creation and the kernel driver

ZemraDriveGroup::ZemraDriveGroup(int32_t id, int32_t m, uint64_t blocks, Members mem,
                                 IPCPage* ipc, std::shared_ptr<ZemraHandle> h, uint32_t f,
                                 uint64_t u, uint64_t sp, int32_t speed)
    : dg_id(id),
      mode(m),
      block_num(blocks),
      members(std::move(mem)),
      ipc_page(ipc),
      handle(std::move(h)),
      flags(f),
      rebuild_speed(speed),
      sync_pos(sp),
      uuid(u) {
  // With DGF_SKIP_HEAD_STRIPE, the first data_drive_count() blocks (one stripe) count as used, so
  // the first VD must start there. Four data drives and 1000 blocks give used 4 and free 996.
  // fill_ipc_slot runs last because it reads the mode, flags and members set above.
  parity_nr = mode_parity(mode);
  for (const auto& pd : members)
    if (pd && pd->host_queues) host_queues = 1;
  if (flags & DGF_SKIP_HEAD_STRIPE) {
    used_block_num = data_drive_count();
    free_block_num = block_num > used_block_num ? block_num - used_block_num : 0;
  } else {
    free_block_num = block_num;
  }
  fill_ipc_slot();
}

std::shared_ptr<ZemraDriveGroup> ZemraDriveGroup::create(int32_t id, int32_t m, uint64_t blocks,
                                                         Members mem, IPCPage* ipc,
                                                         std::shared_ptr<ZemraHandle> h,
                                                         uint32_t f, uint64_t u, uint64_t sp,
                                                         int32_t init_type, int32_t speed) {
  log()->info("DG{}: Create DG{} start", id, id);
  // Unless the group is inconsistent, it is marked dirty while in use. A group already dirty here
  // restarts its sync from 0, and a redundant group with no init pending also gets a resync.
  if (!(f & DGF_INCONSISTENT)) {
    bool was_dirty = f & DGF_DIRTY;
    f |= DGF_DIRTY;
    if (was_dirty) {
      sp = 0;
      if (!(f & DGF_INIT) && mode_is_redundant(m)) f |= DGF_RESYNC;
    }
  }
  // One rotational member is enough to rule out the fast init and to choose zero-init by default.
  bool rotational = false;
  for (const auto& pd : mem)
    if (pd->is_rotational()) rotational = true;
  // A fast init: when the init starts from position 0 with the default type on non-rotational
  // members, every member is deallocated in parallel. Only when every member returns 0 is the init
  // dropped; an offline member counts as -2 and so keeps the init. The results vector outlives the
  // tasks because wait_all returns before the block ends.
  if ((f & DGF_INIT) && sp == 0 && init_type == DGIT_DEFAULT && !rotational) {
    std::vector<int> results(mem.size(), -2);
    {
      TaskGroup tasks;
      for (size_t i = 0; i < mem.size(); ++i) {
        auto pd = mem[i];
        tasks.add([pd, &results, i] {
          results[i] = pd->state == PDS_ONLINE ? pd->dealloc() : -2;
          return results[i];
        });
      }
      tasks.wait_all();
    }
    if (std::all_of(results.begin(), results.end(), [](int r) { return r == 0; })) {
      // All ones marks the sync complete, the same value finish_sync stores.
      sp = ~uint64_t{0};
      f &= ~static_cast<uint32_t>(DGF_INIT | DGF_ZERO_INIT);
    }
  }
  // A foreground init, or the default type on rotational members, forces zero-init. The rotational
  // case applies even when no init flag is set.
  if (((f & DGF_INIT) && init_type == DGIT_FOREGROUND) ||
      (init_type == DGIT_DEFAULT && rotational))
    f |= DGF_ZERO_INIT;
  {
    TaskGroup tasks;
    for (const auto& pd : mem) {
      // PCI NVMe members are not reset here. Each task holds its own copy of the drive pointer,
      // and the reset results are not checked.
      if (pd->pd_type == PDT_NVME_PCI) continue;
      auto held = pd;
      tasks.add([held] { return held->reset(); });
    }
    tasks.wait_all();
  }
  log()->info("DG{}: Create DG{} end", id, id);
  return std::make_shared<ZemraDriveGroup>(id, m, blocks, std::move(mem), ipc, std::move(h), f, u,
                                           sp, speed);
}

int ZemraDriveGroup::start() {
  log()->info("DG{}: Start DG{} start", dg_id, dg_id);
  DgCreateParams p{};
  p.block_num = block_num;
  p.dg_id = static_cast<uint32_t>(dg_id);
  uint32_t win_error = 0;
  int rc = ioctl_dg_create(handle, p, &win_error);
  if (rc != 0 && win_error == win::ERROR_ALREADY_EXISTS) {
    // The driver keeps its groups (and their virtual drives) when the
    // process ends, so a group with this id is one an earlier instance
    // left behind: this service has not started it. Its size and virtual
    // drives cannot be read back from the driver, so it is not taken over:
    // it is destroyed, with its virtual drives, and created again as a
    // clean start would, from this group's own record.
    log()->warn("DG{}: the kernel driver still holds DG{} from an earlier instance; "
                "destroying it", dg_id, dg_id);
    rc = ioctl_dg_destroy(handle, static_cast<uint32_t>(dg_id));
    if (rc == 0) rc = ioctl_dg_create(handle, p);
    if (rc == 0) log()->info("DG{}: earlier instance's DG{} destroyed; created again", dg_id, dg_id);
  }
  if (rc != 0) {
    log()->error("DG{}: Can not create DG in kernel module: {}", dg_id, rc);
    return rc;
  }
  log()->info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id, dg_mode_name(mode),
              block_num * kBlockBytes);
  return 0;
}

int ZemraDriveGroup::stop() {
  log()->info("DG{}: Stop DG{} start", dg_id, dg_id);
  int rc = ioctl_dg_destroy(handle, static_cast<uint32_t>(dg_id));
  if (rc != 0) {
    log()->error("DG{}: Can not destroy DG in kernel module", dg_id);
    return rc;
  }
  log()->info("DG{}: Stop DG{} end", dg_id, dg_id);
  return 0;
}

// Only a negative driver result counts as failure, whereas stop fails on any nonzero result.
int ZemraDriveGroup::reset() {
  log()->info("DG{}: Reset DG{} start", dg_id, dg_id);
  int rc = ioctl_dg_reset(handle, static_cast<uint32_t>(dg_id));
  if (rc < 0) {
    log()->error("DG{}: Can not reset DG in kernel module", dg_id);
    return rc;
  }
  log()->info("DG{}: Reset DG{} end", dg_id, dg_id);
  return 0;
}

// Refused with -16 while any VD exists. Otherwise every member is unbound, the staged slot's
// member count is zeroed, and the group's consistency-check error mark is forgotten.
int ZemraDriveGroup::remove() {
  if (!vds.empty()) {
    log()->error("DG{}: Deleting DG which contains VD", dg_id);
    return -16;
  }
  log()->info("DG{}: Delete DG{} start", dg_id, dg_id);
  for (const auto& pd : members) pd->unbind_dg();
  members.clear();
  if (uint8_t* s = staged_slot()) s[kSlotMemberNrOffset] = 0;
  dg_cc_clear_error(dg_id);
  log()->info("DG{}: Delete DG{} end", dg_id, dg_id);
  return 0;
}

// Zeroes the group's doorbell page, then fills the global queue-pair entries for qids
// 1..kDgQueuePairs and collects their indexes in `changed`. The first negative index stops the
// loop, leaving later qids unset.
void ZemraDriveGroup::setup_queues(DMASpace& dma, QpIndexSet& changed) {
  DMARegion db = dma.get_dg_doorbell_page(dg_id);
  if (db.host) std::memset(db.host_ptr(), 0, 4096);
  NVMeQueuePair* table = nvme_qp_table();
  for (int qid = 1; qid <= kDgQueuePairs; ++qid) {
    int idx = dg_qp_index(dg_id, qid);
    if (idx < 0) return;
    init_qp_entry(table[idx], static_cast<uint16_t>(qid), kDgDoorbellStride, db,
                  dma.get_dg_sq(dg_id, qid), dma.get_dg_cq(dg_id, qid), 0);
    changed.insert(idx);
  }
}

// ---------------------------------------------------------------------------
// Slot and state

uint8_t* ZemraDriveGroup::staged_slot() const {
  // Null without an IPC page or for an id outside the slot table; write_member_record needs a
  // non-null slot.
  if (!ipc_page || dg_id < 0 || dg_id >= kIpcDriveGroups) return nullptr;
  return ipc_page->staged_dg_slot[dg_id];
}

// Each member takes 8 bytes from offset 32, so member 2 fills bytes 48..55. The bytes hold the
// instance, the state, and the type with bit 7 for rotational and bit 6 for host queues. Next come
// lba_shift in the high nibble with qlen's low 4 bits (lba_shift 12, qlen 3 gives 0xC3), then
// ipc_param in 4 bytes.
void ZemraDriveGroup::write_member_record(size_t i) {
  uint8_t* s = staged_slot();
  const auto& pd = members[i];
  uint8_t* r = s + 32 + 8 * i;
  r[0] = static_cast<uint8_t>(pd->driver_instance);
  r[1] = static_cast<uint8_t>(pd->state);
  r[2] = static_cast<uint8_t>(pd->pd_type | (pd->is_rotational() ? 0x80 : 0) |
                              (pd->host_queues ? 0x40 : 0));
  r[3] = static_cast<uint8_t>(pd->lba_shift << 4 | (pd->qlen & 0xF));
  put<uint32_t>(r, 4, pd->ipc_param());
}

// The mode and size are written even for an inactive group, and update_state runs between them and
// the rest. An inactive group only has its member count zeroed. An active one gets its member
// count, state, sync position and read-only bit (other bits of byte 6 kept), the zero-init byte,
// the check policy and the speed.
void ZemraDriveGroup::fill_ipc_slot() {
  uint8_t* s = staged_slot();
  if (s) {
    put<uint16_t>(s, 0, static_cast<uint16_t>(mode));
    put<uint64_t>(s, 16, block_num);
  }
  update_state();
  if (!s) return;
  if (!dg_state_is_active(state)) {
    s[kSlotMemberNrOffset] = 0;
    return;
  }
  s[4] = static_cast<uint8_t>(members.size());
  put<uint16_t>(s, 2, static_cast<uint16_t>(state));
  put<uint64_t>(s, 24, sync_pos);
  s[6] = static_cast<uint8_t>((s[6] & 0xFE) | ((flags & DGF_READONLY) ? 1 : 0));
  s[7] = (flags & DGF_ZERO_INIT) ? 1 : 0;
  uint8_t policy = 0;
  uint64_t pos = 0;
  // During a consistency check on an optimal or partially degraded group, the check's position
  // replaces the sync position at offset 24.
  if ((state == DGS_OPTIMAL || state == DGS_PARTIALLY_DEGRADED) &&
      dg_cc_current_task(dg_id, policy, pos)) {
    s[5] = policy;
    put<uint64_t>(s, 24, pos);
  } else {
    s[5] = 0;
  }
  // Zero-init publishes a fixed speed of 16 in place of the configured rebuild speed.
  s[8] = (flags & DGF_ZERO_INIT) ? 16 : static_cast<uint8_t>(rebuild_speed);
  // At most 32 member records are written.
  for (size_t i = 0; i < members.size() && i < 32; ++i) {
    write_member_record(i);
    members[i]->mark_degraded_unless_serving();
  }
}

int32_t ZemraDriveGroup::update_state() {
  // Cleared on every evaluation; finish_sync reads it to decide whether to mark the sync complete.
  restart_sync = 0;
  const bool R = flags & DGF_RESCUE, I = flags & DGF_INIT, S = flags & DGF_RESYNC;
  int32_t X = DGS_OPTIMAL;
  auto degraded = [](const std::shared_ptr<ZemraPhysicalDrive>& pd) {
    return (pd->flags & PDF_DEGRADED) != 0;
  };
  // A group marked inconsistent stays failed unless it is being rescued.
  if ((flags & DGF_INCONSISTENT) && !R) {
    X = DGS_FAILED;
  } else {
    const RaidLevel* level = raid_level(mode);
    MemberVerdict v{DGS_FAILED};
    if (level) {
      std::vector<MemberView> view;
      view.reserve(members.size());
      for (const auto& pd : members) view.push_back({pd->state, degraded(pd)});
      // The RAID level judges the members from their state and degraded mark, given the rescue,
      // init and resync flags.
      v = level->evaluate(view, {R, I, S});
    } else {
      log()->error("Unknown DG{} mode: {}", dg_id, mode);
    }
    X = v.state;
    const bool copies = v.copies, partial = v.partial, stopped = v.stopped,
               stop_no_rescue = v.stop_no_rescue;
    // The adjustments run in order: partial degradation, then rescue (offline becomes failed,
    // anything else rescue), init, then resync. For example, a resync flag on a degraded group
    // whose level neither needs optimal nor reports copies keeps it degraded and drops the resync
    // flag.
    if (!stopped && X == DGS_DEGRADED && partial) X = DGS_PARTIALLY_DEGRADED;
    if (R && !stop_no_rescue) X = X == DGS_OFFLINE ? DGS_FAILED : DGS_RESCUE;
    if (I && X == DGS_OPTIMAL) X = DGS_INIT;
    if (S && X != DGS_FAILED && X != DGS_OFFLINE && X != DGS_RESCUE) {
      if (level && level->resync_needs_optimal()) {
        X = X == DGS_OPTIMAL ? DGS_RESYNC : DGS_FAILED;
      } else if (copies) {
        X = DGS_RESYNC;
      } else if (X == DGS_DEGRADED) {
        flags &= ~static_cast<uint32_t>(DGF_RESYNC);
      } else {
        log()->error("Unexpected DG{} state: {}", dg_id, dg_state_name(X));
      }
    }
    // A failed group loses any pending init, resync or zero-init and becomes inconsistent, so
    // later evaluations fail at once unless a rescue is set.
    if (X == DGS_FAILED) {
      flags &= ~static_cast<uint32_t>(DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT);
      flags |= DGF_INCONSISTENT;
    }
  }
  // The event carries the old state's name, so it is recorded before `state` is overwritten.
  if (X != state) {
    record_raid_event(dg_state_event_code(X),
                      {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_name(state)}});
    state = X;
  }
  return X;
}

// Marks the sync complete unless a restart was requested, clears the pending init and sync work,
// ends each member's rebuild and forgets the group's check error.
void ZemraDriveGroup::finish_sync() {
  if (!restart_sync) sync_pos = ~uint64_t{0};
  flags &= ~static_cast<uint32_t>(DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT);
  for (const auto& pd : members)
    if (pd->state == PDS_REBUILD) pd->rebuild_done();
  dg_cc_clear_error(dg_id);
}

// Flushes, in parallel, only the serving members whose volatile write cache reports enabled.
// get_vwc's own result is ignored, and `on` stays 0 on failure, which skips that member. Any
// failed flush makes the whole call return -1.
int ZemraDriveGroup::flush_vwc() {
  std::vector<int> results(members.size(), 0);
  {
    TaskGroup tasks;
    for (size_t i = 0; i < members.size(); ++i) {
      auto pd = members[i];
      if (!serves(pd->state)) continue;
      uint8_t on = 0;
      pd->get_vwc(on);
      if (on != 1) {
        log()->debug("DG{}: PD{} vwc not enabled; skip flush", dg_id, pd->pd_id);
        continue;
      }
      log()->info("DG{}: flush vwc-on PD{}", dg_id, pd->pd_id);
      tasks.add([pd, &results, i] { return results[i] = pd->flush(); });
    }
    tasks.wait_all();
  }
  for (int r : results)
    if (r != 0) return -1;
  return 0;
}

// True when the new speed should be pushed at once: during recovery, init or resync, or while the
// published slot, not the staged one, shows a check policy in byte 5.
bool ZemraDriveGroup::set_rebuild_speed(int32_t speed) {
  if (speed == rebuild_speed) return false;
  rebuild_speed = speed;
  if (state == DGS_RECOVERY || state == DGS_INIT || state == DGS_RESYNC) return true;
  if (ipc_page && dg_id >= 0 && dg_id < kIpcDriveGroups && ipc_page->dg_slot[dg_id][5] != 0)
    return true;
  return false;
}

// ---------------------------------------------------------------------------
// Membership

int ZemraDriveGroup::replace_member(const std::shared_ptr<ZemraPhysicalDrive>& old_pd,
                                    const std::shared_ptr<ZemraPhysicalDrive>& new_pd) {
  // Matches by guid. The new drive is bound and reset before the old one is released, so a failed
  // reset unbinds the new drive and leaves membership unchanged. No match gives -2.
  for (auto& m : members) {
    if (m->guid != old_pd->guid) continue;
    new_pd->bind_dg(dg_id, true);
    int rc = new_pd->reset();
    if (rc != 0) {
      new_pd->unbind_dg();
      return rc;
    }
    old_pd->unbind_dg();
    m = new_pd;
    return 0;
  }
  return -2;
}

int ZemraDriveGroup::replace_member_at(const std::shared_ptr<ZemraPhysicalDrive>& pd,
                                       size_t index) {
  // The slot the removed member left: the later members moved down, so the
  // new drive goes in at that index and they move back up.
  if (index > members.size()) return -22;
  // Unlike replace_member, a failed reset does not undo the binding here; an index equal to the
  // member count appends.
  pd->bind_dg(dg_id, true);
  pd->reset();
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(index), pd);
  return 0;
}

// Returns the removed member's index, which replace_member_at takes to put a drive back in the
// same place; -2 when no member has that guid.
int ZemraDriveGroup::remove_member(const std::shared_ptr<ZemraPhysicalDrive>& pd) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i]->guid != pd->guid) continue;
    pd->unbind_dg();
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    return static_cast<int>(i);
  }
  return -2;
}

std::shared_ptr<ZemraPhysicalDrive> ZemraDriveGroup::find_member_by_instance(int32_t inst) const {
  for (const auto& m : members)
    if (m->driver_instance == inst) return m;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Geometry

uint32_t ZemraDriveGroup::data_drive_count() const {
  // An unknown mode gives 0, which makes align_vd_size return 0.
  const RaidLevel* level = raid_level(mode);
  return level ? level->data_drives(static_cast<uint32_t>(members.size())) : 0;
}

uint64_t ZemraDriveGroup::member_sectors() const {
  const RaidLevel* level = raid_level(mode);
  if (!level) {
    log()->error("Unknown DG{} mode: {}", dg_id, mode);
    return 0;
  }
  return level->member_sectors(members.size(), block_num);
}

// An unknown mode falls back to member_sectors, which then returns 0.
uint64_t ZemraDriveGroup::sync_end_pos() const {
  const RaidLevel* level = raid_level(mode);
  uint64_t s = member_sectors();
  return level ? level->sweep_end(s, flags & DGF_ZERO_INIT) : s;
}

// Rounds up to whole stripes and returns blocks. With 3 data drives, 4 blocks' worth of bytes
// becomes 6 blocks.
uint64_t ZemraDriveGroup::align_vd_size(uint64_t bytes) const {
  uint64_t stripe = uint64_t{data_drive_count()} * kBlockBytes;
  if (stripe == 0) return 0;
  uint64_t r = (bytes + stripe - 1) / stripe * stripe;
  if (r != bytes) log()->info("Align VD size from {} bytes to {} bytes", bytes, r);
  return r / kBlockBytes;
}

// ---------------------------------------------------------------------------
// Virtual drives

ZemraVirtualDrive* ZemraDriveGroup::create_vd(const VirtualDriveConfig& r) {
  // Names must be non-empty and within their limits, the offset must equal used_block_num so VDs
  // lie back to back, the id must be new and the size must fit the free blocks; any failure
  // returns nullptr.
  int32_t vd = r.vd_id();
  log()->info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id, vd, vd,
              r.block_num(), r.block_num() * kBlockBytes);
  auto bad = [](const std::string& s, size_t max) { return s.empty() || s.size() > max; };
  if (bad(r.nqn(), 222) || bad(r.model(), 40) || bad(r.serial(), 20) || bad(r.fw_rev(), 8)) {
    log()->error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  if (r.block_offset() != used_block_num) {
    log()->error("DG{}: VD{} block offset {} != {}", dg_id, vd, r.block_offset(), used_block_num);
    return nullptr;
  }
  if (vds.count(vd)) {
    log()->error("DG{}: VD{} already exists", dg_id, vd);
    return nullptr;
  }
  if (r.block_num() > free_block_num) {
    log()->error("DG{}: VD{} of {} blocks exceeds the free {} blocks", dg_id, vd, r.block_num(),
                 free_block_num);
    return nullptr;
  }
  auto [it, ok] = vds.emplace(vd, ZemraVirtualDrive(this, r, handle));
  log()->info("VD{}: offb {} lenb {}", vd, r.block_offset(), r.block_num());
  free_block_num -= r.block_num();
  used_block_num += r.block_num();
  last_vd_id = std::max(last_vd_id, vd);
  log()->info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, vd, dg_id,
              free_block_num, free_block_num * kBlockBytes);
  return &it->second;
}

// The VD's blocks return to the free count, so the next create_vd must start at the reduced
// used_block_num.
int ZemraDriveGroup::delete_vd(int32_t vd) {
  log()->info("DG{}: Delete VD{} start", dg_id, vd);
  auto it = vds.find(vd);
  if (it == vds.end()) {
    log()->error("DG{}: Can not remove nonexistent VD{}", dg_id, vd);
    return -1;
  }
  free_block_num += it->second.block_num;
  used_block_num -= it->second.block_num;
  --last_vd_id;
  vds.erase(it);
  log()->info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd, free_block_num * kBlockBytes);
  return 0;
}

ZemraVirtualDrive* ZemraDriveGroup::find_vd(int32_t vd) {
  auto it = vds.find(vd);
  return it == vds.end() ? nullptr : &it->second;
}

// Walks from the last entry back. It answers nullptr at the first entry that ends at or before b,
// and otherwise the first entry whose offset is at or before b. With [0,100) and [100,250), b=120
// gives the second VD and b=300 gives nullptr.
ZemraVirtualDrive* ZemraDriveGroup::find_vd_by_block(uint64_t b) {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    if (it->second.block_offset + it->second.block_num <= b) return nullptr;
    if (it->second.block_offset <= b) return &it->second;
  }
  return nullptr;
}

// -1 when no VD has this id.
int ZemraDriveGroup::stop_vd(int32_t vd) {
  auto* v = find_vd(vd);
  if (!v) {
    log()->error("DG{}: Can not stop nonexistent VD{}", dg_id, vd);
    return -1;
  }
  return v->stop();
}

int ZemraDriveGroup::check_vd(int32_t vd) {
  auto* v = find_vd(vd);
  if (!v) {
    log()->error("DG{}: Can not check nonexistent VD{}", dg_id, vd);
    return -1;
  }
  return v->check();
}

// Hashes the mode, each member's guid in order, the VD id and count as decimal text. The 16
// uppercase hex digits parse back through create_params' hex read to the same hash, so equal
// inputs always give equal identifiers.
std::string ZemraDriveGroup::make_vd_serial(int32_t vd, uint64_t count) const {
  std::string text = std::to_string(mode);
  for (const auto& m : members) text += m->guid;
  text += std::to_string(vd) + std::to_string(count);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(fnv1a64(text)));
  return buf;
}

}  // namespace zemra
