// Drive groups: members of one RAID mode, their state, their slot in the IPC
// page, their life in the kernel driver, and the virtual drives carved out of
// them. Every operation runs under the service mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemraserver/raid/raid_level.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

class DMASpace;
class ZemraDriveGroup;

// Transfer limit of a virtual drive of a group with `members` members and
// `data` data drives.
uint32_t vd_max_xfer(int32_t mode, uint32_t members, uint32_t data);
// floor(log2(x)) - 2.
uint8_t vd_max_xfer_shift(uint32_t max_xfer);
// Identifiers from the serial read as a hexadecimal number.
void vd_eui64(uint64_t v, uint8_t out[8]);
void vd_nguid(uint64_t v, uint8_t out[16]);
uint64_t fnv1a64(const std::string& s);
// One command line from an argument list: arguments with blanks, tabs or
// quotes are quoted (inner quotes and the backslashes before them escaped),
// so no argument can split or merge with another.
std::string join_command_line(const std::vector<std::string>& args);
// Runs an argument list through the command runner.
int run_command(const std::vector<std::string>& args, std::string& out);

// The event type of a group entering `state`, -1 for none.
int64_t dg_state_event_code(int32_t state);

class ZemraVirtualDrive {
 public:
  ZemraVirtualDrive(ZemraDriveGroup* dg, const zmapi::VirtualDriveConfig& r,
                    std::shared_ptr<ZemraHandle> handle);

  // The record the driver receives at start.
  VdCreateParams create_params() const;
  int start();
  int stop();
  int resume();
  int32_t state() const;
  void destroy_running_warning() const;
  // The busy check: -16 while the stripe-cache device that joins this drive
  // with its cache (its own, or its owner's when it serves as a cache) is
  // held open or its open count cannot be read; 0 otherwise, and always for
  // a drive that is not started or has no active cache.
  int check();
  std::string get_dev_path() const;
  void refresh_dev_path();
  std::string display_dev_path(bool raw) const;
  int add_stripe_cache(bool clear);
  int start_cache_flush();
  int flush_progress(double& fraction);
  int remove_stripe_cache(bool require_flushed, double& fraction);
  // "/dev/mapper/dg<d>vd<v>" of this drive.
  std::string mapper_path() const;

  ZemraDriveGroup* dg = nullptr;
  int32_t dg_id = -1;
  int32_t vd_id = -1;
  uint32_t id = 0;
  uint64_t block_offset = 0;
  uint64_t block_num = 0;
  std::string nqn, model, serial, fw_rev;
  std::shared_ptr<ZemraHandle> handle;
  uint8_t started = 0;
  uint8_t exported = 0;
  uint64_t uuid = 0;
  ZemraVirtualDrive* cache_vd = nullptr;
  ZemraVirtualDrive* cache_owner = nullptr;
  std::string dev_path;
  uint8_t cache_active = 0;
};

class ZemraDriveGroup {
 public:
  using Members = std::vector<std::shared_ptr<ZemraPhysicalDrive>>;

  static std::shared_ptr<ZemraDriveGroup> create(int32_t dg_id, int32_t mode, uint64_t block_num,
                                                 Members members, IPCPage* ipc_page,
                                                 std::shared_ptr<ZemraHandle> handle,
                                                 uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                                                 int32_t init_type, int32_t rebuild_speed);
  ZemraDriveGroup(int32_t dg_id, int32_t mode, uint64_t block_num, Members members,
                  IPCPage* ipc_page, std::shared_ptr<ZemraHandle> handle, uint32_t flags,
                  uint64_t uuid, uint64_t sync_pos, int32_t rebuild_speed);

  int start();
  int stop();
  int reset();
  // -16 (and nothing done) while the group holds virtual drives.
  int remove();
  void setup_queues(DMASpace& dma, QpIndexSet& changed);
  void fill_ipc_slot();
  int32_t update_state();
  void finish_sync();
  int flush_vwc();
  bool set_rebuild_speed(int32_t speed);

  int replace_member(const std::shared_ptr<ZemraPhysicalDrive>& old_pd,
                     const std::shared_ptr<ZemraPhysicalDrive>& new_pd);
  // -22 for an index outside the member list (nothing changes).
  int replace_member_at(const std::shared_ptr<ZemraPhysicalDrive>& pd, size_t index);
  int remove_member(const std::shared_ptr<ZemraPhysicalDrive>& pd);
  std::shared_ptr<ZemraPhysicalDrive> find_member_by_instance(int32_t instance) const;

  uint32_t data_drive_count() const;
  uint64_t member_sectors() const;
  uint64_t sync_end_pos() const;
  uint64_t align_vd_size(uint64_t bytes) const;

  ZemraVirtualDrive* create_vd(const zmapi::VirtualDriveConfig& r);
  int delete_vd(int32_t vd_id);
  ZemraVirtualDrive* find_vd(int32_t vd_id);
  ZemraVirtualDrive* find_vd_by_block(uint64_t block);
  int stop_vd(int32_t vd_id);
  // The busy check of virtual drive `vd_id` (ZemraVirtualDrive::check); -1
  // when the group has no such drive.
  int check_vd(int32_t vd_id);
  std::string make_vd_serial(int32_t vd_id, uint64_t block_count) const;

  int32_t dg_id = -1;
  int32_t mode = 0;
  int32_t parity_nr = 0;
  uint64_t block_num = 0;
  uint64_t free_block_num = 0;
  uint64_t used_block_num = 0;
  int32_t last_vd_id = -1;
  int32_t state = zmapi::DGS_UNKNOWN;
  Members members;
  std::map<int32_t, ZemraVirtualDrive> vds;
  IPCPage* ipc_page = nullptr;
  std::shared_ptr<ZemraHandle> handle;
  uint32_t flags = 0;
  int32_t rebuild_speed = zmapi::RBS_NORMAL;
  uint64_t sync_pos = ~uint64_t{0};
  uint8_t restart_sync = 0;
  uint8_t host_queues = 0;
  uint64_t uuid = 0;

 private:
  uint8_t* staged_slot() const;
  void write_member_record(size_t i);
};

}  // namespace zemra
