// Virtual-drive requests: create, edit (the stripe cache), list, describe
// and delete.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/model_change.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

using grpc::Status;
using grpc::StatusCode;

// These prefixes go before log lines and refusal texts. Edit has two spellings, and each refusal
// below picks one of them.
constexpr const char* kCreatePrefix = "CreateVD: ";
constexpr const char* kDeletePrefix = "DeleteVD: ";
constexpr const char* kEditPrefix = "EditVD: ";
constexpr const char* kEditAltPrefix = "Edit VD: ";
constexpr const char* kDescribePrefix = "VirtualDriveDescribe: ";

// Event codes are recorded with a committed change, and each event carries dg_id and vd_id as
// text.
constexpr int64_t kEventVdCreated = 30002;  // ov.raid.vd.created
constexpr int64_t kEventVdDeleted = 30003;  // ov.raid.vd.deleted

// A group already holding this many VDs refuses any further creation with RESOURCE_EXHAUSTED.
constexpr size_t kMaxVdsPerGroup = 8;
// This is the smallest device size accepted as a stripe cache: 1 << 30 bytes, that is 1 GiB. It is
// compared with the size read from the cache's device path.
constexpr uint64_t kMinCacheBytes = 1ull << 30;

// Text form used in messages; for example dg 1 and vd 2 give "DG1/VD2".
std::string vd_text(int32_t dg_id, int32_t vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

// Blocks of 4096 bytes that hold `bytes`, without overflow.
uint64_t blocks_for(uint64_t bytes) {
  // Division plus a remainder test never adds before dividing, so nothing can wrap. With 4096-byte
  // blocks, 10000 bytes is 2 whole blocks and a 1808-byte remainder, giving 3, while 8192 gives
  // exactly 2.
  return bytes / kBlockBytes + (bytes % kBlockBytes != 0 ? 1 : 0);
}

// Shared by list entries and describe replies: any report type with these setters gets both ids,
// the size in blocks, the displayed device path, the state cast to the API enum and the uuid.
template <class Report>
void fill_vd_common(const ZemraVirtualDrive& vd, Report* out) {
  out->set_dg_id(vd.dg_id);
  out->set_vd_id(vd.vd_id);
  out->set_block_num(vd.block_num);
  out->set_dev_path(vd.display_dev_path(false));
  out->set_state(static_cast<zmapi::DriveGroupState>(vd.state()));
  out->set_uuid(vd.uuid);
}

}  // namespace

// Reverse of link_stripe_cache: it clears both pointers and both map entries, the user's key in
// stripe_caches_ and the cache's key in stripe_cache_users_, so lookups from either side stop
// finding the pair.
void ZemraService::unlink_stripe_cache(ZemraVirtualDrive& user, ZemraVirtualDrive& cache) {
  user.cache_vd = nullptr;
  stripe_caches_.erase(vd_key(user.dg_id, user.vd_id));
  cache.cache_owner = nullptr;
  stripe_cache_users_.erase(vd_key(cache.dg_id, cache.vd_id));
}

// Makes the pair reachable both ways. stripe_caches_ maps the user's key to its cache and
// stripe_cache_users_ maps the cache's key to its user, which lets delete find a VD's role by key
// alone.
void ZemraService::link_stripe_cache(ZemraVirtualDrive& user, ZemraVirtualDrive& cache) {
  user.cache_vd = &cache;
  cache.cache_owner = &user;
  stripe_cache_users_[vd_key(cache.dg_id, cache.vd_id)] = &user;
  stripe_caches_[vd_key(user.dg_id, user.vd_id)] = &cache;
}

Status ZemraService::VirtualDriveCreate(grpc::ServerContext*,
                                        const zmapi::VirtualDriveCreateRequest* request,
                                        zmapi::VirtualDriveCreateReply* reply) {
  return gated("VirtualDriveCreate", [&]() -> Status {
    const int32_t dg_id = request->dg_id();
    const std::string dg_text = "DG" + std::to_string(dg_id);
    auto it = dg_map_.find(dg_id);
    if (it == dg_map_.end())
      return refuse(StatusCode::NOT_FOUND, kCreatePrefix, spdlog::level::err, dg_text + " not found");
    ZemraDriveGroup& dg = *it->second;
    if (dg.vds.size() >= kMaxVdsPerGroup)
      return refuse(StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix, spdlog::level::err,
                    dg_text + ": Exceed max VD number " + std::to_string(kMaxVdsPerGroup));

    const std::string no_space = dg_text + ": No enough size, free = 0";
    uint64_t blocks = 0;
    // With all_size the VD takes every free block as it is, without the stripe alignment applied
    // to an explicit size; a full group is refused.
    if (request->all_size()) {
      blocks = dg.free_block_num;
      if (blocks == 0)
        return refuse(StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix, spdlog::level::err, no_space);
    } else {
      const uint64_t size = request->size();
      // A zero size is refused with the same "free = 0" text as a full group, whatever the group
      // actually has free.
      if (size == 0)
        return refuse(StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix, spdlog::level::err, no_space);
      const uint64_t free_blocks = dg.free_block_num;
      const std::string too_big = dg_text + ": No enough size, free = " +
                                  std::to_string(free_blocks * kBlockBytes) +
                                  ", need = " + std::to_string(size);
      // The requested size is compared before it is rounded up to a stripe,
      // so that a size near the top of the range cannot wrap around.
      if (blocks_for(size) > free_blocks)
        return refuse(StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix, spdlog::level::err, too_big);
      // Rounding can still push past the free space. For example, 999 blocks needed with 1000 free
      // passes the first check, but if the stripe rounds it up to 1024 it fails here. Zero covers
      // a rounding that produced nothing.
      blocks = dg.align_vd_size(size);
      if (blocks == 0 || blocks > free_blocks)
        return refuse(StatusCode::RESOURCE_EXHAUSTED, kCreatePrefix, spdlog::level::err, too_big);
    }

    ModelChange change(*this, kCreatePrefix);
    // The stored record is added first, placed at the group's used block count, with the group
    // building the serial from the new id and size. create_vd then builds the live drive from that
    // record.
    auto rec = ZemraConfig::add_vd(*store_, dg_id, dg.used_block_num, blocks,
                                   [&dg](int32_t vd_id, uint64_t block_num) {
                                     return dg.make_vd_serial(vd_id, block_num);
                                   });
    if (!rec) {
      log()->error("{}{} has no stored record", kCreatePrefix, dg_text);
      return Status(StatusCode::INTERNAL, "");
    }
    ZemraVirtualDrive* vd = dg.create_vd(*rec);
    if (!vd) return Status(StatusCode::INTERNAL, "");
    const int32_t vd_id = vd->vd_id;
    const uint32_t key = vd_key(dg_id, vd_id);
    // The undo step captures the id and key by value rather than vd, since delete_vd removes the
    // drive that pointer refers to.
    change.undo([&dg, vd_id, key, this] {
      // The drive leaves the kernel driver and its group again.
      if (ZemraVirtualDrive* made = dg.find_vd(vd_id)) made->stop();
      dg.delete_vd(vd_id);
      write_cache_marks_.erase(key);
      clean_layout_marks_.erase(key);
    });

    // Every new drive gets a write-cache mark, plus a clean-layout mark unless force_clean is set.
    // A drive whose start fails loses the clean-layout mark but is still kept, recorded and
    // reported as created.
    write_cache_marks_.insert(key);
    if (!request->force_clean()) clean_layout_marks_.insert(key);
    if (vd->start() < 0) clean_layout_marks_.erase(key);

    change.event(kEventVdCreated, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
    // The reply is filled only after the commit succeeds; on failure the commit's own status is
    // returned and the reply stays empty.
    Status saved = change.commit();
    if (!saved.ok()) return saved;
    // The ids come from the stored record, not from the live drive.
    reply->set_vd_id(rec->vd_id());
    reply->set_vd_uuid(rec->uuid());
    return Status::OK;
  });
}

Status ZemraService::VirtualDriveEdit(grpc::ServerContext*,
                                      const zmapi::VirtualDriveEditRequest* request,
                                      zmapi::VirtualDriveEditReply*) {
  return gated("VirtualDriveEdit", [&]() -> Status {
    const int32_t dg_id = request->dg_id();
    const int32_t vd_id = request->vd_id();
    auto it = dg_map_.find(dg_id);
    if (it == dg_map_.end())
      return refuse(StatusCode::NOT_FOUND, kEditPrefix, spdlog::level::warn,
                    "DG" + std::to_string(dg_id) + " not found");
    ZemraVirtualDrive* user = it->second->find_vd(vd_id);
    if (!user)
      return refuse(StatusCode::NOT_FOUND, kEditPrefix, spdlog::level::warn,
                    vd_text(dg_id, vd_id) + " not found");

    const std::string& attr = request->attr();
    const std::string& value = request->value();
    const auto err = spdlog::level::err;
    // stripecache is the only attribute; anything else is refused with INVALID_ARGUMENT before
    // value is looked at.
    if (attr != "stripecache")
      return refuse(StatusCode::INVALID_ARGUMENT, kEditAltPrefix, err,
                    "Unknown VD attribute " + attr);

    // The value none removes the user's current cache; any other value is read as the device path
    // of the VD that should become the cache.
    if (value == "none") {
      ZemraVirtualDrive* cache = user->cache_vd;
      if (!cache)
        return refuse(StatusCode::NOT_FOUND, kEditPrefix, err, "No stripe cache configured");
      double progress = 0.0;
      int rc = 0;
      // Force removes the cache at once, without flushing. Otherwise a flush is started first and
      // only then is removal asked to wait, filling progress as a fraction.
      if (request->force()) {
        rc = user->remove_stripe_cache(false, progress);
      } else {
        rc = user->start_cache_flush();
        if (rc == 0) rc = user->remove_stripe_cache(true, progress);
      }
      // The code -11 from removal is reported with the flush progress as a percentage, so 0.375
      // shows as 37.5%; any other negative code gets a generic text.
      if (rc == -11)
        return refuse(StatusCode::INTERNAL, kEditPrefix, err,
                      fmt::format("Cached data have not been completely flushed: {:g}%",
                                  progress * 100));
      if (rc < 0)
        return refuse(StatusCode::INTERNAL, kEditPrefix, err, "Failed to remove stripe cache");
      // The live links are dropped before the stored record changes, and -1 is written in place of
      // a cache key. The undo step links the same pair again.
      ModelChange change(*this, kEditPrefix);
      unlink_stripe_cache(*user, *cache);
      change.undo([&] { link_stripe_cache(*user, *cache); });
      ZemraConfig::update_vd(*store_, dg_id, vd_id, -1, user->exported != 0);
      return change.commit();
    }

    const std::string self = vd_text(dg_id, vd_id);
    const auto nine = StatusCode::FAILED_PRECONDITION;
    const int32_t user_state = user->state();
    // Checks run in this order: the user must be active, must have no cache yet and must not be
    // exported.
    if (!dg_state_is_active(user_state))
      return refuse(nine, kEditPrefix, err,
                    self + " not in active state: " + dg_state_name(user_state));
    if (user->cache_vd)
      return refuse(nine, kEditPrefix, err, self + " has configured stripe-cache already");
    if (user->exported)
      return refuse(nine, kEditPrefix, err,
                    self + " can not configure stripe-cache that is already exported.");

    ZemraVirtualDrive* cache = nullptr;
    // Linear search over every group in which the first VD whose device path equals value wins, so
    // the cache may sit in another group.
    for (auto& [gid, group] : dg_map_) {
      for (auto& [vid, candidate] : group->vds) {
        if (candidate.get_dev_path() == value) {
          cache = &candidate;
          break;
        }
      }
      if (cache) break;
    }
    // The user was already refused when exported, so an exported match here is never the user
    // itself, and the self check below still applies to it.
    if (cache && cache->exported)
      return refuse(nine, kEditPrefix, spdlog::level::warn,
                    value + " can not configure stripe-cache that is already exported.");
    if (cache == user)
      return refuse(nine, kEditAltPrefix, err, "Cannot add self as the stripe cache");
    if (!cache)
      return refuse(nine, kEditAltPrefix, err, "Failed to find the corresponding VD of " + value);
    // A VD may serve as cache for only one user, and that owner is named in the refusal.
    if (ZemraVirtualDrive* owner = cache->cache_owner)
      return refuse(nine, kEditPrefix, err,
                    value + " has already been set as the strip-cache for " +
                        vd_text(owner->dg_id, owner->vd_id));
    const int32_t cache_state = cache->state();
    if (!dg_state_is_active(cache_state))
      return refuse(nine, kEditAltPrefix, err,
                    vd_text(cache->dg_id, cache->vd_id) +
                        " is not in active state: " + dg_state_name(cache_state));

    uint64_t cache_bytes = 0;
    if (get_dev_size_by_path(value, cache_bytes) != 0) {
      // errno is saved at once, before building the message can change it.
      const int saved = errno;
      return refuse(nine, kEditPrefix, err,
                    "Failed to open " + value + ": " + std::strerror(saved));
    }
    if (cache_bytes < kMinCacheBytes)
      return refuse(nine, kEditPrefix, err, "sripe cache cannot be smaller than 1 GiB");
    // Whether the disk rotates comes with its description; a disk that
    // cannot be described counts as not rotating.
    std::string wwid, model;
    uint64_t described_bytes = 0;
    uint8_t rotational = 0;
    if (get_disk_info(value, wwid, model, described_bytes, rotational) != 0) rotational = 0;
    if (rotational) return refuse(nine, kEditPrefix, err, "sripe cache DG cannot have HDD");
    // The path must contain /dev/zvd, so a plain disk is refused even after passing the size and
    // rotation checks.
    if (value.find("/dev/zvd") == std::string::npos)
      return refuse(nine, kEditPrefix, err, value + " is not a ZEMRA virtual drive");

    ModelChange change(*this, kEditPrefix);
    // The user's cache pointer is set through the change before the target is added. If
    // add_stripe_cache fails, this returns without committing and before the links are made.
    change.set(user->cache_vd, cache);
    if (user->add_stripe_cache(true) < 0)
      return refuse(StatusCode::INTERNAL, kEditPrefix, err, "Failed to add stripe cache");
    link_stripe_cache(*user, *cache);
    change.undo([this, user, cache] {
      // The device-mapper target goes where this platform can remove it;
      // the links go in any case, as the stored record says.
      double progress = 0.0;
      user->remove_stripe_cache(false, progress);
      unlink_stripe_cache(*user, *cache);
    });
    // The stored record holds the cache as its vd_key cast to int32_t, the same key
    // link_stripe_cache uses, while -1 stands for no cache.
    ZemraConfig::update_vd(*store_, dg_id, vd_id,
                           static_cast<int32_t>(vd_key(cache->dg_id, cache->vd_id)),
                           user->exported != 0);
    return change.commit();
  });
}

Status ZemraService::VirtualDriveList(grpc::ServerContext*,
                                      const zmapi::VirtualDriveListRequest* request,
                                      zmapi::VirtualDriveListReply* reply) {
  return gated("VirtualDriveList", [&]() -> Status {
    // An id list filters only when all is false and the list is non-empty, so an empty list means
    // every group or VD. VD ids are matched in every selected group: dg_ids {1} with vd_ids {0}
    // gives just DG1/VD0.
    const bool dg_filter = !request->all() && request->dg_ids_size() > 0;
    const bool vd_filter = !request->all() && request->vd_ids_size() > 0;
    const std::set<int32_t> dgs(request->dg_ids().begin(), request->dg_ids().end());
    const std::set<int32_t> vds(request->vd_ids().begin(), request->vd_ids().end());
    for (const auto& [gid, group] : dg_map_) {
      if (dg_filter && !dgs.count(gid)) continue;
      for (const auto& [vid, vd] : group->vds) {
        if (vd_filter && !vds.count(vid)) continue;
        zmapi::VirtualDriveAbstract* entry = reply->add_virtual_drives();
        fill_vd_common(vd, entry);
        entry->set_exported(vd.exported != 0);
      }
    }
    return Status::OK;
  });
}

Status ZemraService::VirtualDriveListID(grpc::ServerContext*,
                                        const zmapi::VirtualDriveListIDRequest* request,
                                        zmapi::VirtualDriveListIDReply* reply) {
  return gated("VirtualDriveListID", [&]() -> Status {
    // Ids above INT32_MAX cannot be group keys. Such ids, and unknown groups, give OK with no ids
    // rather than NOT_FOUND.
    if (request->dg_id() > static_cast<uint32_t>(INT32_MAX)) return Status::OK;
    auto it = dg_map_.find(static_cast<int32_t>(request->dg_id()));
    if (it == dg_map_.end()) return Status::OK;
    for (const auto& [vid, vd] : it->second->vds) reply->add_vd_ids(static_cast<uint32_t>(vid));
    return Status::OK;
  });
}

Status ZemraService::VirtualDriveDescribe(grpc::ServerContext*,
                                          const zmapi::VirtualDriveDescribeRequest* request,
                                          zmapi::VirtualDriveDescribeReply* reply) {
  return gated("VirtualDriveDescribe", [&]() -> Status {
    const int32_t dg_id = request->dg_id();
    const int32_t vd_id = request->vd_id();
    auto it = dg_map_.find(dg_id);
    if (it == dg_map_.end())
      return refuse(StatusCode::NOT_FOUND, kDescribePrefix, spdlog::level::warn,
                    "DG" + std::to_string(dg_id) + " not found");
    const ZemraVirtualDrive* vd = it->second->find_vd(vd_id);
    if (!vd)
      return refuse(StatusCode::NOT_FOUND, kDescribePrefix, spdlog::level::warn,
                    vd_text(dg_id, vd_id) + " not found");
    // Beyond the shared fields the description adds nqn and model; the exported flag set on list
    // entries is not part of it.
    zmapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
    fill_vd_common(*vd, info);
    info->set_nqn(vd->nqn);
    info->set_model(vd->model);
    return Status::OK;
  });
}

Status ZemraService::VirtualDriveDelete(grpc::ServerContext*,
                                        const zmapi::VirtualDriveDeleteRequest* request,
                                        zmapi::VirtualDriveDeleteReply* reply) {
  return gated("VirtualDriveDelete", [&]() -> Status {
    const uint32_t req_dg = request->dg_id();
    const std::string dg_text = "DG" + std::to_string(req_dg);
    // Same range guard as in VirtualDriveListID, but here an out-of-range or unknown group is
    // refused with NOT_FOUND.
    auto it = req_dg <= static_cast<uint32_t>(INT32_MAX)
                  ? dg_map_.find(static_cast<int32_t>(req_dg))
                  : dg_map_.end();
    if (it == dg_map_.end())
      return refuse(StatusCode::NOT_FOUND, kDeletePrefix, spdlog::level::warn, dg_text + " not found");
    ZemraDriveGroup& dg = *it->second;
    const int32_t dg_id = dg.dg_id;

    // Per-VD failures are collected in failed_vds with the numeric status code and text, while the
    // call itself returns OK. A client must read that list to learn what was not deleted.
    auto fail = [&](uint32_t id, StatusCode code, const std::string& text) {
      log()->warn("{}{}", kDeletePrefix, text);
      zmapi::FailedIDStatus* f = reply->add_failed_vds();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(code));
      f->set_error_message(text);
    };

    for (uint32_t j : request->vd_ids()) {
      ZemraVirtualDrive* vd =
          j <= static_cast<uint32_t>(INT32_MAX) ? dg.find_vd(static_cast<int32_t>(j)) : nullptr;
      if (!vd) {
        fail(j, StatusCode::NOT_FOUND, "VD" + std::to_string(j) + " not found in " + dg_text);
        continue;
      }
      const int32_t vd_id = vd->vd_id;
      // A VD serving as another VD's cache is kept until that user's cache is removed through
      // VirtualDriveEdit.
      auto user_it = stripe_cache_users_.find(vd_key(dg_id, vd_id));
      if (user_it != stripe_cache_users_.end()) {
        const ZemraVirtualDrive* user = user_it->second;
        fail(j, StatusCode::FAILED_PRECONDITION,
             dg_text + "/VD" + std::to_string(j) + " is a cache VD for " +
                 vd_text(user->dg_id, user->vd_id));
        continue;
      }
      // Only the group's last VD may be deleted, so no VD before it changes its place.
      if (vd_id != dg.last_vd_id) {
        fail(j, StatusCode::FAILED_PRECONDITION,
             "Need to delete from last VD" + std::to_string(dg.last_vd_id));
        continue;
      }
      // force skips check_vd, so a VD that check refuses as busy is deleted anyway.
      if (!request->force() && dg.check_vd(vd_id) < 0) {
        fail(j, StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(j) + " is busy");
        continue;
      }

      // zemra.conf takes the deletion before the drive goes: a deletion it
      // cannot take leaves the drive as it was.
      ModelChange change(*this, kDeletePrefix);
      ZemraConfig::erase_vd(*store_, dg_id, vd_id);
      change.event(kEventVdDeleted,
                   {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
      // When the commit fails, this VD is reported with kSaveFailedText and the running drive is
      // left untouched.
      if (!change.commit().ok()) {
        fail(j, StatusCode::INTERNAL, kSaveFailedText);
        continue;
      }

      auto cache_it = stripe_caches_.find(vd_key(dg_id, vd_id));
      // The cache is found through the map first and through the pointer otherwise. An inactive
      // cache is stopped, the target is removed without waiting on a flush, and the links are
      // dropped.
      if (cache_it != stripe_caches_.end() || vd->cache_vd) {
        ZemraVirtualDrive* cache = cache_it != stripe_caches_.end() ? cache_it->second : vd->cache_vd;
        if (!dg_state_is_active(cache->state())) cache->stop();
        double progress = 0.0;
        vd->remove_stripe_cache(false, progress);
        unlink_stripe_cache(*vd, *cache);
      }
      // The device path is read while the drive still exists; the disk is set offline only when a
      // path is known.
      const std::string dev_path = vd->get_dev_path();
      if (!dev_path.empty()) set_disk_offline(dev_path, true);
      dg.stop_vd(vd_id);
      vd->destroy_running_warning();
      clean_layout_marks_.erase(vd_key(dg_id, vd_id));
      write_cache_marks_.erase(vd_key(dg_id, vd_id));
      // delete_vd comes last, after every step that reads vd.
      dg.delete_vd(vd_id);
    }
    return Status::OK;
  });
}

}  // namespace zemra
