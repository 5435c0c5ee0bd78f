// The management service zmapi.ZemraAPI: owner of the service state, with
// one handler per method. Handlers run on the RPC library's threads.
//
// Frames: free handlers (Version, Ping, ServiceStatus, the NVMe-oF target and
// remote-target methods) take no lock and pass no gate; locked handlers (the
// system drive listings and the event catalogue) hold the service mutex for
// the whole call; every other handler is gated: it holds the service mutex
// and answers 14 until the service is ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zemraapi.grpc.pb.h"
#include "zemraserver/api_v2/api_v2_service.h"
#include "zemraserver/api_v2/notifier/resource_notifier.h"
#include "zemraserver/common/shutdown_cleaner.h"
#include "zemraserver/gpu/gpu_types.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/raid/drive_group.h"
#include "zemraserver/raid/hotspare_manager.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/physical_drive.h"
#include "zemraserver/service/gpu_thread.h"
#include "zemraserver/service/request_frame.h"
#include "zemraserver/service/v2_snapshot.h"

namespace zemra {

struct IPCPage;
class CCManager;
class DMASpace;
class GPUDevice;
class ZemraEventDB;
class ZemraLedManager;

class ZemraService : public zmapi::ZemraAPI::Service,
                     public ManagedResourcesSource,
                     private GpuGeneration {
 public:
  using DriveMap = std::map<std::string, std::shared_ptr<ZemraPhysicalDrive>>;
  using GroupMap = std::map<int, std::shared_ptr<ZemraDriveGroup>>;
  using DriveList = std::vector<std::shared_ptr<ZemraPhysicalDrive>>;

  // `kernel` is the main kernel-driver interface (may be null in tests);
  // `cpunr` the CPU count, at most 128; `notifier` the process's resource
  // update notifier (may be null in tests); `store` the configuration store
  // (null: the process's, ZemraConfig::load()).
  ZemraService(std::shared_ptr<ZemraHandle> kernel, int cpunr,
               std::shared_ptr<ResourceUpdateNotifier> notifier = nullptr,
               std::shared_ptr<zmapi::ZemraConfig> store = nullptr);
  ~ZemraService() override;

  // Brings everything up from the stored configuration (service_init.cc).
  // 0, -103 when already ready, -22, -12 or the first failing step's result.
  int initialize();

  // The v2 snapshot of every managed resource, built under the service
  // mutex. Before initialisation it answers from what exists.
  void get_managed_resources(zmapiv2::ManagedResourcesInfo* reply) override;

  // Called with every change of ready() (and once, with the current value,
  // when installed); null removes it. The server run points it at the
  // health status of zmapi.ZemraAPI.
  void set_ready_observer(std::function<void(bool)> observer);

  // True when the service may stop: always while it is not ready.
  bool prepare_shutdown();
  // Gives back what initialisation took; nothing to do while not ready.
  void stop();

  bool ready() const { return ready_.load(); }
  bool reboot_pending() const { return tcc_reboot_pending_.load() || hags_reboot_pending_.load(); }
  int cpunr() const { return cpunr_; }

  // The stored configuration's uuid halves reported by Version (set once the
  // configuration store is loaded, before the server starts).
  void set_config_uuid(uint64_t low, uint64_t high) {
    uuid_low_ = low;
    uuid_high_ = high;
  }

  grpc::Status Version(grpc::ServerContext* context, const zmapi::VersionRequest* request,
      zmapi::VersionReply* reply) override;
  grpc::Status Ping(grpc::ServerContext* context, const zmapi::PingRequest* request,
      zmapi::PingReply* reply) override;
  grpc::Status ServiceStatus(grpc::ServerContext* context, const zmapi::ServiceStatusRequest* request,
      zmapi::ServiceStatusReply* reply) override;
  grpc::Status NVMeDriveList(grpc::ServerContext* context, const zmapi::NVMeDriveListRequest* request,
      zmapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context, const zmapi::NVMeDriveListPathRequest* request,
      zmapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* context, const zmapi::SCSIDriveListRequest* request,
      zmapi::SCSIDriveListReply* reply) override;
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context, const zmapi::PhysicalDriveCreateRequest* request,
      zmapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* context, const zmapi::PhysicalDriveListRequest* request,
      zmapi::PhysicalDriveListReply* reply) override;
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context, const zmapi::PhysicalDriveListIDRequest* request,
      zmapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context, const zmapi::PhysicalDriveDescribeRequest* request,
      zmapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context, const zmapi::PhysicalDriveDeleteRequest* request,
      zmapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context, const zmapi::PhysicalDriveReplaceRequest* request,
      zmapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context, const zmapi::PhysicalDriveEditRequest* request,
      zmapi::PhysicalDriveEditReply* reply) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext* context, const zmapi::DriveGroupCreateRequest* request,
      zmapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* context, const zmapi::DriveGroupEditRequest* request,
      zmapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* context, const zmapi::DriveGroupListRequest* request,
      zmapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* context, const zmapi::DriveGroupListIDRequest* request,
      zmapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context, const zmapi::DriveGroupDescribeRequest* request,
      zmapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* context, const zmapi::DriveGroupDeleteRequest* request,
      zmapi::DriveGroupDeleteReply* reply) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context, const zmapi::VirtualDriveCreateRequest* request,
      zmapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context, const zmapi::VirtualDriveEditRequest* request,
      zmapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* context, const zmapi::VirtualDriveListRequest* request,
      zmapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* context, const zmapi::VirtualDriveListIDRequest* request,
      zmapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context, const zmapi::VirtualDriveDescribeRequest* request,
      zmapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context, const zmapi::VirtualDriveDeleteRequest* request,
      zmapi::VirtualDriveDeleteReply* reply) override;
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context, const zmapi::NVMeoFTargetCreateRequest* request,
      zmapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context, const zmapi::NVMeoFTargetDeleteRequest* request,
      zmapi::NVMeoFTargetDeleteReply* reply) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext* context, const zmapi::RemoteTargetConnectRequest* request,
      zmapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context, const zmapi::RemoteTargetDisconnectRequest* request,
      zmapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* context, const zmapi::RemoteTargetListRequest* request,
      zmapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* context, const zmapi::NVMeoFTargetExportRequest* request,
      zmapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context, const zmapi::NVMeoFTargetUnexportRequest* request,
      zmapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* context, const zmapi::NVMeoFTargetListRequest* request,
      zmapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context, const zmapi::NVMeoFTargetDescribeRequest* request,
      zmapi::NVMeoFTargetDescribeReply* reply) override;
  grpc::Status ConfigEdit(grpc::ServerContext* context, const zmapi::ConfigEditRequest* request,
      zmapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* context, const zmapi::ConfigDescribeRequest* request,
      zmapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* context, const zmapi::ConfigDeleteRequest* request,
      zmapi::ConfigDeleteReply* reply) override;
  // Served by the server as EventListBytes; this one is for callers in the
  // process.
  grpc::Status EventList(grpc::ServerContext* context, const zmapi::EventListRequest* request,
      zmapi::EventListReply* reply) override;
  // EventList with its reply as the bytes of an EventListReply.
  grpc::Status EventListBytes(const zmapi::EventListRequest& request, grpc::ByteBuffer* reply);
  grpc::Status EventDelete(grpc::ServerContext* context, const zmapi::EventDeleteRequest* request,
      zmapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* context, const zmapi::EventJsonRequest* request,
      zmapi::EventJsonReply* reply) override;
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context, const zmapi::CCSetScheduleModeRequest* request,
      zmapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const zmapi::CCSetPolicyRequest* request,
      zmapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context, const zmapi::CCSetExcludedDGsRequest* request,
      zmapi::Void* reply) override;
  grpc::Status CCDescribe(grpc::ServerContext* context, const zmapi::Void* request,
      zmapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* context, const zmapi::CCStartManualTaskRequest* request,
      zmapi::Void* reply) override;
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const zmapi::Void* request,
      zmapi::Void* reply) override;

 protected:
  // Sets ready() and tells the observer.
  void set_ready(bool ready);

  // The snapshot's builders, called only by get_managed_resources with the
  // service mutex held.
  void fill_v2_physical_drives(zmapiv2::ManagedResourcesInfo* reply);
  void fill_v2_drive_groups(zmapiv2::ManagedResourcesInfo* reply);
  void fill_v2_virtual_drives(zmapiv2::ManagedResourcesInfo* reply);
  void fill_v2_cc_info(zmapiv2::ManagedResourcesInfo* reply);
  // Views of the drive map and the drive-group map for the builders.
  std::vector<V2DriveView> v2_drive_views() const;
  V2Groups v2_group_views() const;

  // The gate of a data request, read under the service mutex.
  grpc::Status gate() const {
    return readiness_gate(tcc_reboot_pending_.load(), hags_reboot_pending_.load(), ready_.load());
  }

  // The gated frame: the service mutex for the whole call, then the readiness
  // gate. An exception leaving `body` answers 2.
  template <class Body>
  grpc::Status gated(std::string_view method, Body&& body) {
    return guarded(method, [&]() -> grpc::Status {
      std::lock_guard<std::mutex> g(mu_);
      grpc::Status s = gate();
      if (!s.ok()) return s;
      return body();
    });
  }
  // The locked frame: the service mutex, no gate.
  template <class Body>
  grpc::Status locked(std::string_view method, Body&& body) {
    return guarded(method, [&]() -> grpc::Status {
      std::lock_guard<std::mutex> g(mu_);
      return body();
    });
  }

  // ---- Start-up (service_init.cc, service_drives.cc) ----
  // One stored drive brought up on a task thread; `task_mu` is shared by the
  // tasks (the service mutex is held by initialize meanwhile).
  int init_pd_task(zmapi::PhysicalDriveConfig& entry, std::mutex& task_mu);
  // Whether the device reported an assertion (or its report was written):
  // the service may then neither stop nor be stopped.
  bool gpu_asserted() const;
  // How long initialisation lets the LED configuration settle (tests: 0).
  std::chrono::milliseconds led_settle_{1000};

  // ---- Persistence (service_persist.cc) ----
  // Saves the configuration (file and on-drive copies). 0 when zemra.conf
  // took it, else the file's negative result; the copies are written either
  // way, and a file that did not take it records the save-failure event
  // unless `record_failure` is false.
  int persist_config(bool record_failure = true);
  // One change of the RAID model by a request and its commit step
  // (model_change.h): every request that changes the model goes through
  // one.
  class ModelChange;
  // Puts the store back to `before`, keeping its raised epoch and the
  // consistency-check record object the CC manager works on.
  void restore_store(const zmapi::ZemraConfig& before);
  // The LED manager back on the stored LED configuration (after an undo).
  void restore_led_config();
  // The spare registry rebuilt from the store (after an undo).
  void reload_hotspares() {
    hotspares_ = HotspareManager{};
    if (store_) hotspares_.load(*store_, pd_map_);
  }
  // The store's records of a drive and of a drive group brought in step with
  // the objects (ZemraConfig::update_pd / update_dg).
  static ZemraConfig::PdState pd_state_of(const ZemraPhysicalDrive& pd);
  static ZemraConfig::DgState dg_state_of(const ZemraDriveGroup& dg);
  void store_update_pd(const ZemraPhysicalDrive& pd);
  void store_update_dg(const ZemraDriveGroup& dg);

  // ---- Worker (service_worker.cc) ----
  // Points the drive and drive-group hooks (events, consistency-check state)
  // at this service's event database and CC manager; called by initialize
  // once both exist. The hooks hold neither the service nor its database or
  // manager: once those are given back, events are dropped and no check runs.
  void attach_raid_hooks();
  void worker_thread_main();
  // One pass of the worker's tasks, with the service mutex held.
  void worker_pass();
  bool cc_tick();
  bool poll_smart();
  bool auto_replace_hotspare();
  // The worker's clock: whole seconds since 1970, and the pause between two
  // passes (one second). Empty members use the real ones; tests install a
  // fake clock before the worker starts.
  struct WorkerClock {
    std::function<int64_t()> now_seconds;
    std::function<void()> pause;
  };
  WorkerClock worker_clock_;
  // Passes that ran (the pass counter counts loops, whether a pass ran).
  std::atomic<uint64_t> worker_passes_run_{0};

  // ---- GPU-reported states and reports (service_reports.cc) ----
  bool check_gpu_reported_pds();
  bool report_bg_progress();
  void diag_report();

  // ---- GPU thread (service_gpu.cc) ----
  // With the service mutex held: the GPU thread stops its kernels, brings the
  // IPC page in line and launches again (restart), or ends (shutdown).
  void kick_gpu_thread(bool shutdown);
  // GpuGeneration, called by the GPU thread with its mutex held.
  void set_current_device() override;
  void unmap_queued() override;
  void stage_slots() override;
  bool has_drive_group(int slot) override;
  void setup_new_drive_group(int slot, QpIndexSet& changed) override;
  void setup_queued_drives(QpIndexSet& changed) override;
  void run_kernels(std::unique_lock<std::mutex>& lock, std::condition_variable& wake_gpu,
                   std::condition_variable& kick_ack, const QpIndexSet& changed) override;
  void finish_generation() override;
  void after_kick(bool shutdown) override;
  // True when `vd` is one of the drive groups' virtual drives (the
  // stripe-cache maps hold raw pointers into them).
  bool vd_alive(const ZemraVirtualDrive* vd) const;
  // Drive-group ids the kernel driver still has to destroy, in the order the
  // deletions queued them; the next kick destroys them and empties the list.
  std::vector<int32_t> dg_destroy_list_;

 public:
  // ---- Device events (service_events.cc); each takes the service mutex ----
  void handle_disk_added(const std::string& dev_path);
  void handle_disk_removed(const std::string& dev_path);
  void handle_nvme_subsys_added(const std::string& id);
  void handle_pd_event(uint32_t code, const std::string& nqn);

 protected:
  // With the service mutex held; true: the GPU thread must be kicked.
  bool handle_pd_added(const std::string& guid, bool reported_by_driver);
  bool handle_pd_removed(const std::string& guid);

  // ---- Physical-drive requests (handlers_pd.cc, handlers_replace.cc) ----
  // The creation, deletion and replacement operations, with the service
  // mutex held and the gate passed. `internal` is set only when the
  // replacement runs an operation as its step: the busy-volume check of the
  // creation is then skipped. The request's own `replace` field is never
  // read, so a client cannot skip that check.
  grpc::Status create_pds(const zmapi::PhysicalDriveCreateRequest& request,
                          zmapi::PhysicalDriveCreateReply* reply, bool internal);
  // One creation task: builds drive `pd_id` (stored already) outside any
  // lock, then completes it under `create_mu`. Always 0; the outcome goes to
  // `entry`.
  int create_pd_task(int32_t pd_id, const std::string& guid, std::mutex& create_mu,
                     zmapi::PhysicalDriveCreateResult* entry);
  grpc::Status delete_pds(const zmapi::PhysicalDriveDeleteRequest& request,
                          zmapi::PhysicalDriveDeleteReply* reply);
  grpc::Status replace_pd(const zmapi::PhysicalDriveReplaceRequest& request);

  // The drive with stored id `pd_id`; null when the id is not stored or its
  // GUID has no drive in the drive map.
  std::shared_ptr<ZemraPhysicalDrive> find_pd_by_id(int32_t pd_id) const;
  // The listings' rule: true when `guid` already is a physical drive.
  bool is_physical_drive(const std::string& guid) const { return pd_map_.count(guid) != 0; }
  // The drive-report fields shared by the list and describe replies.
  template <class Report>
  void fill_pd_report(const ZemraPhysicalDrive& pd, Report* out) const;

  // ---- Drive-group requests (handlers_dg.cc) ----
  // Zeroes the first 4096 bytes of a member and the last 4096 bytes of the
  // metadata reserve behind its usable space (where a backup partition
  // table lies). 0, or -5 when a write fails (the second is not tried after
  // a failed first). Runs on a task thread; touches only its drive.
  static int clear_pd_gpt_task(const std::shared_ptr<ZemraPhysicalDrive>& pd);
  // Records an event of a request (nothing without an event database).
  void record_event(int64_t type, const std::map<std::string, std::string>& keys);
  // (The drive groups whose destruction waits for the next kick are
  // dg_destroy_list_, declared with the GPU thread's members.)

  // ---- Virtual-drive requests (handlers_vd.cc) ----
  // Breaks the link between a virtual drive and its stripe cache in both
  // drives and both maps.
  void unlink_stripe_cache(ZemraVirtualDrive& user, ZemraVirtualDrive& cache);
  // Makes `cache` the stripe cache of `user` in both drives and both maps.
  void link_stripe_cache(ZemraVirtualDrive& user, ZemraVirtualDrive& cache);

  // ---- Consistency-check, configuration and event requests ----

  // Guards every member that describes RAID state.
  std::mutex mu_;
  std::atomic<bool> tcc_reboot_pending_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> hags_reboot_pending_{false};
  // Clean-ups of what initialisation took (GPU tables, DMA space, GPU, CC
  // manager, event database), run last-filed first by the stop.
  std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
  // Every drive the service manages, by GUID.
  DriveMap pd_map_;
  // The handles of the NVMe disks and controllers on offer, which the NVMe
  // listings keep open from one call to the next.
  NvmeHandles nvme_handles_;
  // Every started drive group, by id.
  GroupMap dg_map_;
  HotspareManager hotspares_;
  std::shared_ptr<ZemraLedManager> led_;
  std::shared_ptr<ZemraHandle> kernel_;
  std::shared_ptr<zmapi::ZemraConfig> store_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  int cpunr_;
  // Lowered at start-up to the smallest queue-pair count of the drives.
  int qp_per_drive_ = 65;
  DMARegion ipc_region_;
  // The host view of the page shared with the GPU: null until initialisation
  // has set up the GPU memory.
  IPCPage* ipc_page_ = nullptr;
  // The GPU thread with its mutex, conditions and run flag (null until
  // initialisation starts it).
  std::unique_ptr<GpuThread> gpu_thread_;
  std::thread worker_;
  std::atomic<bool> worker_run_{false};
  uint64_t pass_nr_ = 0;
  // Drives whose queues the GPU thread prepares before its next launch.
  DriveList qp_setup_list_;
  // Drives whose doorbells the GPU thread tears down after the kernels stop.
  DriveList offline_list_;
  // Combined key of a cache virtual drive -> the virtual drive using it.
  std::map<uint32_t, ZemraVirtualDrive*> stripe_cache_users_;
  // Combined key of a virtual drive -> its cache virtual drive.
  std::map<uint32_t, ZemraVirtualDrive*> stripe_caches_;
  std::shared_ptr<ZemraEventDB> event_db_;
  std::shared_ptr<CCManager> cc_;
  // The CUDA device the service uses.
  int gpu_ordinal_ = 0;
  // First-arrival marks of new virtual drives, by combined key: set by the
  // virtual-drive creation, consumed by the disk-arrival handler.
  std::set<uint32_t> clean_layout_marks_;
  std::set<uint32_t> write_cache_marks_;

  std::atomic<uint64_t> uuid_low_{0};
  std::atomic<uint64_t> uuid_high_{0};

 private:
  // Hands the server's EventList method the handler that answers with
  // EventListBytes (constructor).
  void serve_event_list_as_bytes();

  std::mutex ready_observer_mu_;
  std::function<void(bool)> ready_observer_;
};

}  // namespace zemra
