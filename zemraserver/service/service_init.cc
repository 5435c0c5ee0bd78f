// Bringing the service up from the stored configuration, and its end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/common/process.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/registry.h"
#include "zemraserver/platform/server_settings.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

ZemraService::ZemraService(std::shared_ptr<ZemraHandle> kernel, int cpunr,
                           std::shared_ptr<ResourceUpdateNotifier> notifier,
                           std::shared_ptr<zmapi::ZemraConfig> store)
    : led_(ZemraLedManager::instance(kernel)),
      kernel_(std::move(kernel)),
      store_(std::move(store)),
      notifier_(std::move(notifier)),
      cpunr_(cpunr) {
  // The LED manager is a process singleton: the process clean-up list
  // empties its slot.
  add_process_cleanup([] { ZemraLedManager::release_instance(); });
  serve_event_list_as_bytes();
}

ZemraService::~ZemraService() {
  // A stop that could not complete (the device asserted) leaves the threads
  // running; they use this object, so it cannot go away under them.
  const bool gpu_running = gpu_thread_ && gpu_thread_->joinable();
  if (gpu_running || worker_.joinable()) {
    log()->critical("Service destroyed while its {} still runs; ending the process",
                    gpu_running ? "GPU thread" : "worker thread");
    log()->flush();
    std::fflush(nullptr);
    ::_exit(3);
  }
  cc_.reset();
  event_db_.reset();
  stripe_cache_users_.clear();
  stripe_caches_.clear();
  qp_setup_list_.clear();
  offline_list_.clear();
  gpu_thread_.reset();
  dma_.reset();
  gpu_.reset();
  notifier_.reset();
  store_.reset();
  kernel_.reset();
  led_.reset();
  hotspares_ = HotspareManager{};
  dg_map_.clear();
  pd_map_.clear();
  cleaner_.reset();
}

bool ZemraService::gpu_asserted() const {
  return ipc_page_ &&
         (ipc_load(ipc_page_->gpu_assert) != 0 || ipc_load(ipc_page_->diag_reported) != 0);
}

int ZemraService::initialize() {
  // 1. The local list gives back what the member list holds when a step
  // fails; it runs before the service mutex is released.
  std::lock_guard<std::mutex> g(mu_);
  ShutdownCleaner local;
  local.add([this] { cleaner_->run_all(); });  // L1

  // 2.
  if (ready_.load()) {
    local.dismiss();
    return -103;
  }

  // The process's configuration store when none was handed over.
  if (!store_) store_ = ZemraConfig::load();
  if (!store_) {
    log()->error("Failed to initialize zemra config");
    return -9;
  }

  // 3. Event database.
  event_db_ = ZemraEventDB::instance();
  if (!event_db_) {
    log()->error("Failed to initialize event DB");
    return -22;
  }
  cleaner_->add([this] { event_db_.reset(); });  // M1

  // 4. Consistency-check manager.
  cc_ = CCManager::instance();
  if (!cc_) {
    log()->error("Failed to initialize CC manager");
    return -22;
  }
  cleaner_->add([this] { cc_.reset(); });  // M2
  attach_raid_hooks();

  // 5. Server settings: the GPU's driver model or hardware scheduling.
  {
    ServerSettings settings;
    if (settings.GetGlobalBool("tcc")) {
      bool reboot = false;
      if (!ensure_tcc_mode(static_cast<uint32_t>(gpu_ordinal_), reboot)) return -22;
      if (reboot) tcc_reboot_pending_ = true;
    } else if (settings.GetGlobalBool("hags")) {
      bool reboot = false;
      set_hw_sch_mode(reboot);
      if (reboot) hags_reboot_pending_ = true;
    }
    if (tcc_reboot_pending_.load() || hags_reboot_pending_.load()) return -22;
  }

  // 6. GPU.
  gpu_ = GPUDevice::create(kernel_, static_cast<uint32_t>(gpu_ordinal_));
  if (!gpu_) {
    log()->error("Failed to get GPU device");
    return -22;
  }
  cleaner_->add([this] { gpu_.reset(); });  // M3

  // 7. DMA space.
  dma_ = DMASpace::create(kernel_, gpu_);
  if (!dma_) {
    log()->error("Failed to setup host DMA memory");
    return -12;
  }
  cleaner_->add([this] {  // M4
    ipc_page_ = nullptr;
    ipc_region_ = {};
    dma_.reset();
  });

  // 8. Device tables (this platform builds no BAR1 pool).
  if (init_gpu_resources(dma_->descriptor(), dma_->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                         nullptr) != 0) {
    log()->error("Failed to init GPU device resources");
    return -12;
  }
  cleaner_->add([] { free_gpu_tables(); });  // M5

  // 9. IPC page.
  ipc_region_ = dma_->ipc_page();
  ipc_page_ = static_cast<IPCPage*>(ipc_region_.host_ptr());
  clear_ipc_page(*ipc_page_);

  // 10. LED configuration: the files when asked to import them, else the
  // stored one.
  if (led_) {
    if (!store_->has_led_conf() || store_->led_conf().auto_import()) {
      zmapi::LedConfig conf;
      if (led_->read_led_config(&conf) == 0) {
        led_->set_config(conf);
        ZemraConfig::set_led_conf(*store_, conf);
      }
    } else {
      led_->set_config(store_->led_conf());
    }
  }
  if (led_settle_.count() > 0) std::this_thread::sleep_for(led_settle_);

  // 11. Drives, each brought up by a task of its own.
  {
    TaskGroup tasks;
    std::mutex task_mu;
    for (auto& [id, entry] : *store_->mutable_pd_map_v3()) {
      entry.set_sed_key(ZemraConfig::get_sed_key(*store_, entry.guid(), 0));
      zmapi::PhysicalDriveConfig* e = &entry;
      tasks.add([this, e, &task_mu] { return init_pd_task(*e, task_mu); });
    }
    const int rc = tasks.wait_all();
    if (rc < 0) {
      log()->error("Initialize failed: some PD got error: {}", rc);
      return rc;
    }
  }

  // 12.
  for (const auto& [guid, pd] : pd_map_) store_update_pd(*pd);

  // 13. Drive groups.
  for (const auto& [key, rec] : store_->dg_map()) {
    const auto& slots = rec.physical_drives_map();
    ZemraDriveGroup::Members members(slots.size());
    for (const auto& [slot, guid] : slots) {
      auto it = pd_map_.find(guid);
      if (it == pd_map_.end()) {
        log()->error("Device not found: guid = " + guid);
        return -5;
      }
      // A slot beyond the member count is a damaged record: the member
      // vector has no place for it.
      if (slot < 0 || static_cast<size_t>(slot) >= members.size()) {
        log()->error("DG{}: member slot {} outside 0..{}", rec.dg_id(), slot,
                     members.size() - 1);
        return -22;
      }
      log()->debug("Found disk[" + std::to_string(slot) + "] with SubNQN: " + guid);
      members[static_cast<size_t>(slot)] = it->second;
    }

    std::shared_ptr<ZemraDriveGroup> dg = ZemraDriveGroup::create(
        rec.dg_id(), rec.mode(), rec.block_num(), members, ipc_page_, kernel_, rec.flags(),
        rec.uuid(), rec.sync_pos(), rec.init_type(), rec.rebuild_speed());
    if (!dg) {
      log()->error("Failed to create DG{}: {}", rec.dg_id(), -22);
      return -22;
    }
    dg->set_rebuild_speed(rec.rebuild_speed());
    if (int rc = dg->start(); rc < 0) {
      log()->error("Failed to create DG{}: {}", rec.dg_id(), rc);
      return rc;
    }

    for (const auto& m : dg->members)
      if (m && (m->state == zmapi::PDS_ONLINE || m->state == zmapi::PDS_REBUILD))
        qp_setup_list_.push_back(m);

    // Virtual drives in id order. The requests keep the ids 0 .. n-1; a
    // damaged record may not, and a missing id is said, never invented.
    const auto& vd_map = rec.virtual_drives_map();
    std::vector<int32_t> vd_ids;
    vd_ids.reserve(vd_map.size());
    for (const auto& [vd_id, vd] : vd_map) vd_ids.push_back(vd_id);
    std::sort(vd_ids.begin(), vd_ids.end());
    int32_t expected = 0;
    for (int32_t vd_id : vd_ids) {
      if (vd_id != expected)
        log()->warn("DG{}: stored virtual drives skip from {} to {}", rec.dg_id(), expected,
                    vd_id);
      expected = vd_id + 1;
      const zmapi::VirtualDriveConfig& vrec = vd_map.find(vd_id)->second;
      ZemraVirtualDrive* vd = dg->create_vd(vrec);
      if (!vd) {
        log()->error("DG{}: failed to create VD{}", rec.dg_id(), vd_id);
        continue;
      }
      if (vrec.cache_dg_vd_id() >= 0)
        stripe_cache_users_[static_cast<uint32_t>(vrec.cache_dg_vd_id())] = vd;
    }

    store_update_dg(*dg);
    dg_map_.emplace(rec.dg_id(), dg);
  }

  // 14. Stripe caches: each user gets its cache virtual drive.
  for (const auto& [cache_key, user] : stripe_cache_users_) {
    auto dg_it = dg_map_.find(vd_key_dg(cache_key));
    if (dg_it == dg_map_.end()) continue;
    ZemraVirtualDrive* cache = dg_it->second->find_vd(vd_key_vd(cache_key));
    if (!cache) continue;
    user->cache_vd = cache;
    cache->cache_owner = user;
    stripe_caches_[vd_key(user->dg_id, user->vd_id)] = cache;
  }

  // 15, 16.
  persist_config();
  hotspares_.load(*store_, pd_map_);

  // 17. The GPU thread and the worker.
  ipc_store(ipc_page_->gpu_assert, 0);
  ipc_store(ipc_page_->diag_reported, 0);
  GpuGeneration& generation = *this;
  gpu_thread_ = std::make_unique<GpuThread>(*ipc_page_, generation);
  gpu_thread_->start();
  worker_run_ = true;
  worker_ = std::thread(&ZemraService::worker_thread_main, this);

  // 18.
  if (!dg_map_.empty()) kick_gpu_thread(false);

  // 19.
  local.dismiss();
  set_ready(true);
  return 0;
}

}  // namespace zemra
