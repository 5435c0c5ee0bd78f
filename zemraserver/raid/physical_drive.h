// Physical drives: the one object per drive the service manages, of every
// transport (local NVMe controllers, NVMe over fabrics, SCSI disks, plain
// block devices and fake drives), with its state, its publication to the
// GPU, internal I/O and the on-drive configuration copy.
//
// Results are 0 or a negative errno value: -129 the transport does not
// support the operation, -132 too large, -1 unknown direction or marker
// already in place, -2 unknown marker or identifier, -19 no device, -22
// invalid, -103 already in that state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "zemraapi.pb.h"
#include "zemraserver/gpu/gpu_types.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/pci.h"
#include "zemraserver/raid/config_store.h"

namespace zemra {

class DMASpace;
class GPUDevice;
struct IPCPage;
class ResourceUpdateNotifier;

inline constexpr int kNotSupported = -129;
inline constexpr int kTooLarge = -132;
inline constexpr uint64_t kMetaReserveBytes = 64ull << 20;  // the tail outside the usable space
inline constexpr uint64_t kMinDriveBytes = 0x7FFFFFF;      // sizes must exceed this
inline constexpr size_t kMetaConfigMax = 2u << 20;         // area 1
inline constexpr size_t kGuidFieldMax = 223;               // NUL included
inline constexpr size_t kPathFieldMax = 256;               // NUL included

// Usable sectors of a drive of `bytes` bytes: (bytes - 64 MiB) / 512, bounded
// by `restricted` when that is non-zero and not larger, rounded down to 8.
// 0 when the drive is not larger than 0x7FFFFFF bytes.
uint64_t usable_sectors(uint64_t bytes, uint64_t restricted);
// Bound and rounding alone (the driver's own sector count).
uint64_t bound_sectors(uint64_t sectors, uint64_t restricted);

// The change code of a state transition: 0 none, 2 starts serving I/O,
// 3 stops, 1 any other change.
uint8_t state_change_code(int32_t old_state, int32_t new_state);
// The state the flags give (first match wins).
int32_t state_from_flags(uint32_t flags);
// The event type of a drive entering `state`, -1 for none.
int64_t pd_state_event_code(int32_t state);

// Transport and device path of a GUID. `inventory` null: listed on the spot.
int resolve_pd_guid(const std::string& guid, std::string& dev_path, int32_t& pd_type,
                    const NvmeSubsysList* inventory = nullptr);

// A metadata area: name, offset from the usable end, maximum size.
struct MetaArea {
  const char* name;
  uint64_t offset;
  uint64_t max_size;
};
const MetaArea& meta_area(int area);

class ZemraPhysicalDrive : public std::enable_shared_from_this<ZemraPhysicalDrive> {
 public:
  // The factory: one object per known transport, none for any other type.
  static std::shared_ptr<ZemraPhysicalDrive> create(std::shared_ptr<ZemraHandle> handle,
                                                    std::shared_ptr<DMASpace> dma_space,
                                                    std::shared_ptr<GPUDevice> gpu,
                                                    std::shared_ptr<ZemraLedManager> led_manager,
                                                    IPCPage* ipc_page,
                                                    const zmapi::PhysicalDriveConfig& record);
  virtual ~ZemraPhysicalDrive();
  ZemraPhysicalDrive(const ZemraPhysicalDrive&) = delete;
  ZemraPhysicalDrive& operator=(const ZemraPhysicalDrive&) = delete;

  // --- Transport operations, in slot order ---------------------------------
  virtual DMARegion doorbell_base() = 0;
  virtual uint32_t doorbell_stride() = 0;
  virtual bool is_rotational() = 0;
  virtual void setup_doorbell() {}
  virtual void teardown_doorbell() {}
  virtual void refresh_led() {}
  virtual int reset_device() { return 0; }
  virtual void reset_qps(QpIndexSet& changed);
  virtual int dealloc() = 0;
  virtual int disable_device() { return 0; }
  virtual bool check_smart() { return false; }
  virtual int get_vwc(uint8_t& on) = 0;
  virtual int set_vwc(uint8_t on) = 0;
  virtual uint32_t ipc_param() { return 1; }
  virtual int internal_io(InternalIoRequest& req) = 0;
  // Makes the drive's completed writes durable: the kernel driver's flush.
  virtual int flush_writes() { return flush(); }
  virtual int hot_plug() = 0;
  virtual int hot_remove() = 0;

  // --- State ----------------------------------------------------------------
  // Re-derives `state` from `flags`. `mode` -1 first marks the drive missing
  // (it stays missing through every later 0), 1 first lets a missing drive's
  // flags decide again (hot plug), 0 only re-derives. On every call, changed
  // or not, writes the state to the IPC page (a drive with a driver
  // instance) and notifies; on a change refreshes the LED and records the
  // event. Answers the change code (state_change_code): 0 unchanged, 2 the
  // drive starts serving I/O, 3 it stops, 1 any other change.
  uint8_t update_state(int mode);
  uint8_t bind_dg(int32_t dg_id, bool degraded);
  uint8_t unbind_dg();
  // Change code, -1 already so, -2 unknown marker.
  int set_marker(int32_t marker);
  uint8_t rebuild_done();
  void update_rebuild_progress(uint64_t pos);
  bool mark_degraded_unless_serving();
  int reset();
  int disable();
  int internal_write(const void* data, uint64_t pos, uint64_t len);
  int flush();
  PdLedInfo get_led_info() const;
  int get_numa_node();
  int unlock_sed();

  // --- On-drive configuration copy -----------------------------------------
  int write_metadata(int area, const void* data, size_t len);
  int read_metadata(int area, void* buf, size_t len);
  int check_metadata(uint64_t config_epoch, uint64_t uuid_high, uint64_t uuid_low);
  int wipe_metadata();
  // This drive's part in a save (the function holds the drive).
  ZemraConfig::MetadataTarget metadata_target();

  // --- Fields -------------------------------------------------------------
  std::shared_ptr<ZemraHandle> handle;
  std::shared_ptr<DMASpace> dma_space;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<ZemraLedManager> led_manager;
  IPCPage* ipc_page = nullptr;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  int32_t pd_type = 0;
  std::string guid;
  std::string dev_path;
  int32_t led_slot_id = -1;
  int32_t dg_id = -1;
  uint32_t pd_id = 0;
  int32_t driver_instance = -1;
  PciAddress slot_addr = 0xFFFFFFFF;
  std::string model;
  std::string serial = "N/A";
  uint64_t nr_sects = 0;
  uint32_t nrq = 0;
  uint32_t qlen = 0;
  uint32_t lba_shift = 0;
  uint32_t flags = 0;
  int32_t state = zmapi::PDS_UNKNOWN;
  uint64_t rebuild_pos = 0;
  std::string sed_key;
  uint32_t timeout_ms = 0;
  uint64_t uuid = 0;
  uint8_t dblfwd = 0;
  uint8_t host_queues = 0;
  uint64_t restricted_nr_sects = 0;
  uint8_t io_failed = 0;
  PciAddress ctrl_addr = ~PciAddress{0};
  uint8_t smart_log[512] = {};
  uint8_t smart_valid = 0;
  int16_t temperature = 0;

 protected:
  ZemraPhysicalDrive(std::shared_ptr<ZemraHandle> handle, std::shared_ptr<DMASpace> dma_space,
                     std::shared_ptr<GPUDevice> gpu, std::shared_ptr<ZemraLedManager> led_manager,
                     IPCPage* ipc_page, const zmapi::PhysicalDriveConfig& record);
  // LED from state through the LED manager (NVMe PCIe and SCSI).
  void refresh_led_from_state();
  // The doorbell-forward page of the driver instance (block-path and fake
  // drives).
  DMARegion dblfw_doorbell_base();
  // Volatile write cache through the NVMe device path, for controllers whose
  // `caps` report one (local NVMe and NVMe over fabrics).
  int get_nvme_vwc(uint64_t caps, uint8_t& on);
  int set_nvme_vwc(uint64_t caps, uint8_t on);
  // The first step of a hot plug: true, with the debug line, when the drive
  // is not missing and so cannot be plugged in.
  bool hot_plug_refused();
  // Publishes state and rebuild position of the driver instance.
  void publish_ipc();
  void notify_pd();
  // "mark offline" of the metadata check.
  void mark_offline();
  // The usable byte size U.
  uint64_t usable_bytes() const { return nr_sects * 512; }
  // get_numa_node's handle of dev_path, kept between calls.
  NumaNodeQuery numa_query_;
};

// Block-path drives (fabric, SCSI, block device) share the block-create
// record and the emulated queue values.
class EmulatedDrive : public ZemraPhysicalDrive {
 public:
  // Public, so that the transports below take it over as their own.
  EmulatedDrive(std::shared_ptr<ZemraHandle> handle, std::shared_ptr<DMASpace> dma_space,
                std::shared_ptr<GPUDevice> gpu, std::shared_ptr<ZemraLedManager> led_manager,
                IPCPage* ipc_page, const zmapi::PhysicalDriveConfig& record)
      : ZemraPhysicalDrive(std::move(handle), std::move(dma_space), std::move(gpu),
                           std::move(led_manager), ipc_page, record) {}
  DMARegion doorbell_base() override { return dblfw_doorbell_base(); }
  uint32_t doorbell_stride() override { return 4; }
  bool is_rotational() override { return rotational != 0; }
  int reset_device() override;
  int internal_io(InternalIoRequest& req) override;
  // Through the device path: its flush.
  int flush_writes() override;
  int hot_remove() override;
  virtual int init_drive(int mode) = 0;

  BlkCreateParams blk = {};
  uint8_t rotational = 0;

 protected:
  // The block-create request for `dev_path`; adopts instance and the
  // emulated values with `bytes` when it succeeds. -22 a path that does not
  // fit its field.
  int create_block_device(uint64_t bytes);
  // The size check and block-create step of init_drive: -22 with the error
  // line for a drive not larger than kMinDriveBytes, else what
  // create_block_device answers; marks the drive missing on failure.
  int adopt_block_device(uint64_t bytes);
  // hot_plug of the fabric and SCSI drives; `init_failure` completes the
  // error line when init_drive fails.
  int hot_plug_with(const char* init_failure);
  void reset_emulated();
  // Destroys the emulated device of a drive that is not missing.
  void destroy_block_device();
};

class NVMeFabricDrive : public EmulatedDrive {
 public:
  using EmulatedDrive::EmulatedDrive;
  ~NVMeFabricDrive() override;
  int init_drive(int mode) override;
  int dealloc() override;
  int get_vwc(uint8_t& on) override { return get_nvme_vwc(caps, on); }
  int set_vwc(uint8_t on) override { return set_nvme_vwc(caps, on); }
  int hot_plug() override { return hot_plug_with("failed to init drive"); }
  uint64_t caps = 0;
};

class SCSIDrive : public EmulatedDrive {
 public:
  using EmulatedDrive::EmulatedDrive;
  ~SCSIDrive() override;
  int init_drive(int mode) override;
  void refresh_led() override { refresh_led_from_state(); }
  int dealloc() override { return kNotSupported; }
  int get_vwc(uint8_t& on) override {
    on = 0;
    return 0;
  }
  int set_vwc(uint8_t) override { return 0; }
  int hot_plug() override { return hot_plug_with("failed to initialize drive"); }
};

class BlockDeviceDrive : public EmulatedDrive {
 public:
  using EmulatedDrive::EmulatedDrive;
  ~BlockDeviceDrive() override;
  int init_drive(int mode) override;
  int dealloc() override { return kNotSupported; }
  int get_vwc(uint8_t&) override { return kNotSupported; }
  int set_vwc(uint8_t) override { return kNotSupported; }
  int hot_plug() override;
};

class FakeDrive : public ZemraPhysicalDrive {
 public:
  FakeDrive(std::shared_ptr<ZemraHandle> handle, std::shared_ptr<DMASpace> dma_space,
            std::shared_ptr<GPUDevice> gpu, std::shared_ptr<ZemraLedManager> led_manager,
            IPCPage* ipc_page, const zmapi::PhysicalDriveConfig& record);
  ~FakeDrive() override;
  DMARegion doorbell_base() override { return dblfw_doorbell_base(); }
  uint32_t doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  int dealloc() override;
  int get_vwc(uint8_t& on) override {
    on = 0;
    return 0;
  }
  int set_vwc(uint8_t) override { return kNotSupported; }
  int internal_io(InternalIoRequest&) override { return kNotSupported; }
  int hot_plug() override { return kNotSupported; }
  int hot_remove() override { return kNotSupported; }
};

class NVMePCIDrive : public ZemraPhysicalDrive {
 public:
  // Runs the whole bring-up; the object exists afterwards in any case.
  NVMePCIDrive(std::shared_ptr<ZemraHandle> handle, std::shared_ptr<DMASpace> dma_space,
               std::shared_ptr<GPUDevice> gpu, std::shared_ptr<ZemraLedManager> led_manager,
               IPCPage* ipc_page, const zmapi::PhysicalDriveConfig& record);
  ~NVMePCIDrive() override;

  int init_drive(int mode);
  DMARegion doorbell_base() override;
  uint32_t doorbell_stride() override;
  bool is_rotational() override { return false; }
  void setup_doorbell() override;
  void teardown_doorbell() override;
  void refresh_led() override { refresh_led_from_state(); }
  int reset_device() override;
  int dealloc() override;
  int disable_device() override;
  bool check_smart() override;
  int get_vwc(uint8_t& on) override { return get_nvme_vwc(caps, on); }
  int set_vwc(uint8_t on) override { return set_nvme_vwc(caps, on); }
  uint32_t ipc_param() override { return gpu_param; }
  int internal_io(InternalIoRequest& req) override;
  int hot_plug() override;
  int hot_remove() override;

  // Number of query attempts for a time-out: max(20, ceil(ms / 1000)).
  static uint32_t query_attempts(uint32_t timeout_ms);

  DMARegion doorbell = {};
  uint64_t caps = 0;
  PciNvmeQuery query = {};
  uint32_t gpu_param = 0xFFFFFFFF;
  std::shared_ptr<ZemraHandle> held_handle;

  // Tests: whether the worker has taken over a log.
  bool smart_has_new();

 private:
  void smart_worker();
  void pause_smart(bool paused);
  int init_failure(int rc);

  std::mutex smart_mutex;
  std::condition_variable smart_cv;
  std::thread smart_thread;
  uint32_t smart_read_start = 0;
  uint8_t smart_paused = 1;
  uint8_t smart_running = 0;
  uint8_t smart_buf[512] = {};
  uint8_t smart_new = 0;
  int16_t smart_temp = 0;
  std::string smart_path;  // dev_path as the worker reads it, under smart_mutex
};

}  // namespace zemra
