// Test fixture for the running service: a simulated host with what the
// service's initialisation needs, an install folder, the process's clean-up
// list, the configuration store, and a ZemraService built on them.
//
//   ServiceHostOptions o;            // GPU in TCC mode, HwSchMode 2, DMA pool
//   o.blk = 2;                       // two plain disks blk0, blk1
//   ServiceEnv env(o);
//   int pd0 = env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK);
//   int pd1 = env.store_pd(env.blk_guid(1), zmapi::PDT_GENERIC_BLK);
//   auto dg = env.store_dg(zmapi::DGM_RAID1, {env.blk_guid(0), env.blk_guid(1)});
//   env.store_vd(dg.dg_id(), 1024);  // 1024 blocks after the group's others
//   env.save_store();                // zemra.conf and the drives' copies
//   ASSERT_EQ(env.initialize(), 0);  // env.service().ready() is now true
//   env.service().pd_map_ ...        // members are reachable through TestService
//   env.stop();
//
// Everything the service fetches as a process singleton (the configuration
// store, the event database, the CC manager, the LED manager) is released
// when the fixture ends, so every test starts from nothing. One ServiceEnv
// at a time per process: it sets ProgramFiles and the current host.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/enclosure.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/api_v2/notifier/resource_notifier.h"
#include "zemraserver/common/process.h"
#include "zemraserver/common/shutdown_cleaner.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/physical_drive.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra::testing_service {

// What the simulated host has.
struct ServiceHostOptions {
  enum class Gpu { kTcc, kWddm, kNone };
  Gpu gpu = Gpu::kTcc;
  // HKLM\...\GraphicsDrivers HwSchMode: 2 (on) when true, 1 (off) otherwise.
  bool hags = true;
  // NVMe drives bound to the kernel driver: nvme<i>, NQN nvme_guid(i).
  int nvme = 0;
  // Plain disks for block-device drives: blk<i>, GUID blk_guid(i).
  int blk = 0;
  uint64_t drive_size = 1ull << 30;
  // Slot LEDs and the system identity (hostsim/enclosure.h).
  bool enclosure = false;
  // Text of conf/zemraserver.conf ("" writes no file: every default).
  std::string server_conf;
};

// The machine description of `o` (a test may change it before ServiceEnv).
inline hostsim::json service_machine(const ServiceHostOptions& o) {
  hostsim::json m = hostsim::basic_machine(8);
  m["gpus"] = hostsim::json::array();
  if (o.gpu != ServiceHostOptions::Gpu::kNone)
    m["gpus"].push_back(
        {{"driver_model", o.gpu == ServiceHostOptions::Gpu::kWddm ? "WDDM" : "TCC"}});
  m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] =
      o.hags ? 2 : 1;
  for (int i = 0; i < o.nvme; ++i) hostsim::add_nvme_drive(m, i, o.drive_size);
  for (int i = 0; i < o.blk; ++i)
    hostsim::add_scsi_disk(m, {{"id", "blk" + std::to_string(i)},
                               {"size", o.drive_size},
                               {"product", "Zemra Sim Block"}});
  if (o.enclosure) hostsim::add_enclosure(m);
  return m;
}

// One 4096-byte block of a disk's backing file, as a test looks behind the
// service's back; empty when it cannot be read.
inline std::vector<uint8_t> disk_block(hostsim::Host& host, const std::string& disk, uint64_t block) {
  hostsim::json d = hostsim::find_disk(*host.view(), disk);
  std::vector<uint8_t> out(4096);
  std::ifstream f(host.path(d.value("file", std::string())), std::ios::binary);
  f.seekg(std::streamoff(block * 4096));
  f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  if (!f) out.clear();
  return out;
}

// The service with its protected members and entry points in reach.
class TestService : public ZemraService {
 public:
  using ZemraService::ZemraService;

  using ZemraService::cc_;
  using ZemraService::cleaner_;
  using ZemraService::dg_destroy_list_;
  using ZemraService::dg_map_;
  using ZemraService::dma_;
  using ZemraService::event_db_;
  using ZemraService::gpu_;
  using ZemraService::gpu_thread_;
  using ZemraService::hotspares_;
  using ZemraService::ipc_page_;
  using ZemraService::kernel_;
  using ZemraService::led_;
  using ZemraService::led_settle_;
  using ZemraService::mu_;
  using ZemraService::notifier_;
  using ZemraService::offline_list_;
  using ZemraService::pass_nr_;
  using ZemraService::pd_map_;
  using ZemraService::qp_per_drive_;
  using ZemraService::qp_setup_list_;
  using ZemraService::store_;
  using ZemraService::stripe_cache_users_;
  using ZemraService::stripe_caches_;
  using ZemraService::worker_;
  using ZemraService::worker_run_;
  using ZemraService::clean_layout_marks_;
  using ZemraService::write_cache_marks_;

  using ZemraService::gpu_asserted;

  using ZemraService::handle_pd_added;
  using ZemraService::handle_pd_removed;
  using ZemraService::init_pd_task;
  using ZemraService::store_update_dg;
  using ZemraService::store_update_pd;
  using ZemraService::kick_gpu_thread;
  using ZemraService::persist_config;
  using ZemraService::set_ready;

  // The worker (service_worker.cc, service_reports.cc).
  using ZemraService::attach_raid_hooks;
  using ZemraService::auto_replace_hotspare;
  using ZemraService::cc_tick;
  using ZemraService::check_gpu_reported_pds;
  using ZemraService::diag_report;
  using ZemraService::poll_smart;
  using ZemraService::report_bg_progress;
  using ZemraService::worker_clock_;
  using ZemraService::worker_pass;
  using ZemraService::worker_passes_run_;
  using ZemraService::worker_thread_main;
};

// Counts the notices of the service's notifier.
class NoticeCounter final : public ResourceUpdateListener {
 public:
  void OnResourceUpdate(ResourceTypes types) override {
    std::lock_guard<std::mutex> g(mu_);
    notices_.emplace_back(types.begin(), types.end());
  }
  std::vector<std::vector<zmapiv2::ResourceType>> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(notices_, {});
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return notices_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<zmapiv2::ResourceType>> notices_;
};

class ServiceEnv {
 public:
  explicit ServiceEnv(const ServiceHostOptions& o = {})
      : ServiceEnv(o, service_machine(o)) {}

  // `machine` replaces the description service_machine(o) would give.
  ServiceEnv(const ServiceHostOptions& o, const hostsim::json& machine)
      : host_(machine), drive_size_(o.drive_size) {
    char tmpl[] = "/tmp/zemra-svc-XXXXXX";
    pf_ = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("ProgramFiles")) old_pf_ = old;
    ::setenv("ProgramFiles", pf_.c_str(), 1);
    std::filesystem::create_directories(install() / "conf");
    std::filesystem::create_directories(install() / "logs");
    if (!o.server_conf.empty()) write_server_conf(o.server_conf);
    set_process_objects(cleaner_.get(), nullptr);
    ZemraConfig::release();
    kernel = open_zemra_interface();
    notifier = std::make_shared<ResourceUpdateNotifier>();
    notifier->AddListener(&notices);
  }

  ~ServiceEnv() {
    if (service_) {
      // A test that left a GPU assertion set still gets its service stopped.
      if (service_->ipc_page_) {
        ipc_store(service_->ipc_page_->gpu_assert, 0);
        ipc_store(service_->ipc_page_->diag_reported, 0);
      }
      service_->stop();
      service_.reset();
    }
    notifier->RemoveListener(&notices);
    cleaner_->run_all();
    ZemraLedManager::release_instance();
    ZemraConfig::release();
    set_process_objects(nullptr, nullptr);
    if (old_pf_) ::setenv("ProgramFiles", old_pf_->c_str(), 1);
    else ::unsetenv("ProgramFiles");
    std::error_code ec;
    std::filesystem::remove_all(pf_, ec);
  }

  ServiceEnv(const ServiceEnv&) = delete;
  ServiceEnv& operator=(const ServiceEnv&) = delete;

  hostsim::Host& host() { return *host_; }
  // <ProgramFiles>/Vazerazuro: conf/ (zemra.conf, event.db, zemraserver.conf), logs/.
  std::filesystem::path install() const { return std::filesystem::path(pf_) / "Vazerazuro"; }
  std::filesystem::path conf_file() const { return install() / "conf" / "zemra.conf"; }
  void write_server_conf(const std::string& text) const {
    std::ofstream(install() / "conf" / "zemraserver.conf") << text;
  }

  // The process's configuration store (loaded on first use, zemra.conf of
  // the install folder); the service is built on the same object.
  zmapi::ZemraConfig& store() {
    if (!store_) store_ = ZemraConfig::load();
    return *store_;
  }
  std::shared_ptr<zmapi::ZemraConfig> store_handle() {
    store();
    return store_;
  }

  static std::string nvme_guid(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }
  std::string blk_guid(int i) const {
    const hostsim::json& d = hostsim::find_disk(host_->description(), "blk" + std::to_string(i));
    return "zemra.blk:" + d.value("path", std::string());
  }

  // A drive record (ZemraConfig::add_pd); answers its pd_id or the store's
  // negative result.
  int store_pd(const std::string& guid, int32_t pd_type, uint32_t flags = 0, int32_t pd_id = -1,
               uint32_t timeout_ms = 1000) {
    return ZemraConfig::add_pd(store(), guid, pd_type, flags, pd_id, timeout_ms, 0, 0);
  }

  // A drive-group record over stored drives (ZemraConfig::add_dg), sized
  // for members of drive_size bytes; the members' records are marked used
  // by the group as the drive-group creation leaves them.
  zmapi::DriveGroupConfig store_dg(int32_t mode, const std::vector<std::string>& guids,
                                   int32_t init_type = zmapi::DGIT_FORCE_CLEAN,
                                   uint64_t member_bytes = 0) {
    if (member_bytes == 0) member_bytes = drive_size_;
    std::vector<ZemraConfig::MemberDrive> members;
    for (const auto& g : guids) {
      ZemraConfig::MemberDrive m;
      m.guid = g;
      for (const auto& [id, rec] : store().pd_map_v3())
        if (rec.guid() == g) m.state.pd_id = id;
      m.state.flags = zmapi::PDF_USED;
      m.state.timeout_ms = 1000;
      m.usable_sectors = usable_sectors(member_bytes, 0);
      members.push_back(m);
    }
    zmapi::DriveGroupConfig dg = ZemraConfig::add_dg(store(), mode, init_type, members);
    for (auto& m : members) {
      m.state.dg_id = dg.dg_id();
      ZemraConfig::update_pd(store(), m.state);
    }
    return dg;
  }

  // A virtual-drive record of a stored group (ZemraConfig::add_vd).
  std::optional<zmapi::VirtualDriveConfig> store_vd(int32_t dg_id, uint64_t block_offset,
                                                    uint64_t block_num) {
    return ZemraConfig::add_vd(store(), dg_id, block_offset, block_num,
                               [](int32_t vd_id, uint64_t blocks) {
                                 return "SIMVD" + std::to_string(vd_id) + "B" +
                                        std::to_string(blocks);
                               });
  }

  // The same with the offset right after the group's stored virtual drives
  // (block 1 when the group skips its head stripe), as the creation places it.
  std::optional<zmapi::VirtualDriveConfig> store_vd(int32_t dg_id, uint64_t block_num) {
    auto it = store().dg_map().find(dg_id);
    if (it == store().dg_map().end()) return std::nullopt;
    uint64_t offset = (it->second.flags() & zmapi::DGF_SKIP_HEAD_STRIPE) ? 1 : 0;
    for (const auto& [id, vd] : it->second.virtual_drives_map()) offset += vd.block_num();
    return store_vd(dg_id, offset, block_num);
  }

  // The LED configuration folder of this machine's slots (what an install
  // ships), under the install folder.
  void write_led_conf() const {
    hostsim::write_led_conf_folder(host_->description(), install() / "led_conf");
  }

  // Writes the store as the service does (ZemraConfig::save): zemra.conf and
  // a copy on every stored drive that can take one (each brought up for the
  // write and dropped again). 0 or the save's result.
  int save_store() {
    IPCPage page{};
    clear_ipc_page(page);
    std::vector<std::shared_ptr<ZemraPhysicalDrive>> drives;
    std::vector<ZemraConfig::MetadataTarget> targets;
    for (const auto& [id, rec] : store().pd_map_v3()) {
      auto pd = ZemraPhysicalDrive::create(kernel, nullptr, nullptr, nullptr, &page, rec);
      if (!pd) continue;
      targets.push_back(pd->metadata_target());
      drives.push_back(std::move(pd));
    }
    const int rc = ZemraConfig::save(store(), targets);
    targets.clear();
    drives.clear();
    return rc;
  }

  // The service, built on first use with the kernel interface, cpunr 8, the
  // fixture's notifier and the store.
  TestService& service() {
    if (!service_) {
      service_ = std::make_shared<TestService>(kernel, 8, notifier, store_handle());
      service_->led_settle_ = std::chrono::milliseconds(0);  // no 1 s wait in tests
    }
    return *service_;
  }
  std::shared_ptr<TestService> service_handle() {
    service();
    return service_;
  }
  int initialize() { return service().initialize(); }
  // PhysicalDriveEdit of drive `pd_id` (the service must exist).
  grpc::Status edit_pd(int32_t pd_id, const std::string& attr, const std::string& val) {
    zmapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    zmapi::PhysicalDriveEditReply reply;
    return service().PhysicalDriveEdit(nullptr, &req, &reply);
  }
  // prepare_shutdown, then stop when it agrees; answers prepare_shutdown's answer.
  bool stop() {
    if (!service_) return true;
    if (!service_->prepare_shutdown()) return false;
    service_->stop();
    return true;
  }
  // Stops (when it may) and destroys the service; the store and host stay.
  void drop_service() {
    if (!service_) return;
    stop();
    service_.reset();
  }

  // A restart of the process: the service stopped and dropped, every process
  // singleton released (the store too); the next store() or service() loads
  // zemra.conf again, as a new process would.
  void restart() {
    drop_service();
    store_.reset();
    cleaner_->run_all();
    ZemraLedManager::release_instance();
    ZemraConfig::release();
  }

  // Entries of the host's journal for `op` made by this process.
  std::vector<hostsim::json> journal(std::string_view op = {}) { return host_->journal().entries(op); }

  std::shared_ptr<ZemraHandle> kernel;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  NoticeCounter notices;

 private:
  hostsim::ScopedHost host_;
  std::string pf_;
  std::optional<std::string> old_pf_;
  std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
  std::shared_ptr<zmapi::ZemraConfig> store_;
  std::shared_ptr<TestService> service_;
  uint64_t drive_size_ = ServiceHostOptions{}.drive_size;
};

}  // namespace zemra::testing_service
