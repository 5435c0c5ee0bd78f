// Saving the configuration from the running service, and bringing up the
// stored drives at start.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "hostsim/host_files.h"
#include "hostsim/operations.h"

#include "zemraserver/common/log_capture.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;

uint64_t requested(TestService& s) { return ipc_load(s.ipc_page_->requested_version); }

ServiceHostOptions one_blk() {
  ServiceHostOptions o;
  o.blk = 1;
  return o;
}

// The service over one stored block drive (which takes configuration copies).
void start_with_stored_blk(ServiceEnv& env) {
  ASSERT_EQ(env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK), 0);
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
}

TEST(ServicePersist, SavesAndTellsEveryKindOnce) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  env.notices.take();
  const uint64_t epoch = env.store().config_epoch();
  {
    std::lock_guard<std::mutex> g(s.mu_);
    EXPECT_EQ(s.persist_config(), 0);
  }
  EXPECT_EQ(env.store().config_epoch(), epoch + 1);
  auto notices = env.notices.take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (std::vector<zmapiv2::ResourceType>{zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG,
                                                            zmapiv2::ZEMRA_VD, zmapiv2::ZEMRA_CC}));
  EXPECT_EQ(requested(s), 0u);  // nothing failed: no kick
}

TEST(ServicePersist, FailedFileSaveIsLoggedKicksOnceAndMarksNothing) {
  ServiceEnv env(one_blk());
  start_with_stored_blk(env);
  if (::testing::Test::HasFatalFailure()) return;
  TestService& s = env.service();
  env.notices.take();
  env.host().faults().add({.op = "MoveFileEx", .target = "zemra.conf", .count = -1});
  testing::LogCapture logs;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    EXPECT_LT(s.persist_config(), 0);
  }
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to save the configuration: -"));
  // The save-failure event, with the file's error as its cause.
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "The configuration of Controller 0 could not be saved: error code -"));
  EXPECT_FALSE(logs.has("mark offline"));
  EXPECT_TRUE(s.offline_list_.empty());
  EXPECT_EQ(requested(s), 1u);
  // The save's notice; the generation the kick started persists (and
  // notifies) once more.
  EXPECT_GE(env.notices.count(), 1u);
  env.host().faults().clear();
}

// A full disk under zemra.conf keeps the file, not the drives, from the
// newest state: each drive that has room takes its copy.
TEST(ServicePersist, CopiesAreWrittenWhenTheFileIsNot) {
  ServiceEnv env(one_blk());
  start_with_stored_blk(env);
  if (::testing::Test::HasFatalFailure()) return;
  TestService& s = env.service();
  auto pd = s.pd_map_.at(env.blk_guid(0));
  auto copy_epoch = [&] {
    std::string head(kMetaHeaderSize, '\0');
    if (pd->read_metadata(kMetaAreaHeader, head.data(), head.size()) != 0) return uint64_t{0};
    uint32_t len = 0;
    std::memcpy(&len, head.data() + 56, 4);
    std::string body(len, '\0');
    zmapi::ZemraConfig copy;
    if (pd->read_metadata(kMetaAreaConfig, body.data(), body.size()) != 0 ||
        !copy.ParseFromString(body))
      return uint64_t{0};
    return copy.config_epoch();
  };
  auto file_epoch = [&] {
    zmapi::ZemraConfig file;
    std::ifstream f(env.install() / "conf" / "zemra.conf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    return file.ParseFromString(bytes) ? file.config_epoch() : uint64_t{0};
  };
  const uint64_t stored = file_epoch();
  ASSERT_EQ(copy_epoch(), stored);
  env.host().faults().add({.op = "WriteFile", .target = "zemra.conf", .error = 112, .count = -1});
  {
    std::lock_guard<std::mutex> g(s.mu_);
    EXPECT_EQ(s.persist_config(), -112);
  }
  EXPECT_EQ(file_epoch(), stored);
  EXPECT_EQ(copy_epoch(), env.store().config_epoch());
  EXPECT_GT(copy_epoch(), stored);
  env.host().faults().clear();
}

// An NVMe drive whose copy cannot be written, or whose flush after the
// writes fails, goes offline, once.
TEST(ServicePersist, DriveWhoseCopyFailsGoesOfflineWithOneKick) {
  struct {
    const char* name;
    int skip;  // the copy's requests that pass: header, configuration, flush
    const char* line;
  } cases[] = {{"write", 0, "Failed to write meta header to PD1"},
               {"flush", 2, "Failed to flush metadata to PD1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHostOptions o;
    o.nvme = 2;
    ServiceEnv env(o);
    ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(0), zmapi::PDT_NVME_PCI), 0);
    ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(1), zmapi::PDT_NVME_PCI), 1);
    ASSERT_EQ(env.save_store(), 0);
    ASSERT_EQ(env.initialize(), 0);
    TestService& s = env.service();
    ASSERT_EQ(s.pd_map_.size(), 2u);
    auto pd1 = s.pd_map_.at(ServiceEnv::nvme_guid(1));
    ASSERT_EQ(pd1->state, zmapi::PDS_UNCONFIGURED_GOOD);
    env.host().faults().add({.op = "DriverIo", .target = "nvme1 ", .count = -1, .skip = c.skip});
    testing::LogCapture logs;
    {
      std::lock_guard<std::mutex> g(s.mu_);
      s.persist_config();
    }
    EXPECT_TRUE(logs.has(spdlog::level::err, c.line));
    EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to save the configuration: -"));
    EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to internal IO to PD1; mark offline"));
    EXPECT_FALSE(logs.has("PD0; mark offline"));
    EXPECT_FALSE(logs.has("Failed to flush metadata to PD0"));
    EXPECT_TRUE(pd1->flags & zmapi::PDF_DISABLED);
    // Listed for the GPU thread, whose generation (started by the one kick)
    // tore its doorbell down and emptied the list.
    EXPECT_TRUE(s.offline_list_.empty());
    EXPECT_TRUE(env.store().pd_map_v3().at(1).flags() & zmapi::PDF_DISABLED);
    EXPECT_FALSE(env.store().pd_map_v3().at(0).flags() & zmapi::PDF_DISABLED);
    EXPECT_EQ(requested(s), 1u);
    // A later failed save does not list the drive again.
    env.host().faults().add({.op = "MoveFileEx", .target = "zemra.conf", .count = 1});
    {
      std::lock_guard<std::mutex> g(s.mu_);
      s.persist_config();
    }
    EXPECT_EQ(logs.find("mark offline").size(), 1u);
    env.host().faults().clear();
  }
}

// A save reports success only once the drives' copies would outlive a power
// cut: after the service dies and the power goes, every drive still holds
// the copy of the last save, byte for byte the zemra.conf it left.
TEST(ServicePersist, CopiesOutliveAPowerCut) {
  ServiceHostOptions o;
  o.nvme = 2;
  o.blk = 1;
  ServiceEnv env(o);
  ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(0), zmapi::PDT_NVME_PCI), 0);
  ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(1), zmapi::PDT_NVME_PCI), 1);
  ASSERT_EQ(env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK), 2);
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  std::map<std::string, uint64_t> copy_at;  // backing file → header position
  auto view = env.host().view();
  for (const auto& [guid, pd] : s.pd_map_) {
    ASSERT_TRUE(zmapi::PDS_UNCONFIGURED_GOOD == pd->state) << guid;
    for (const auto& d : view->at("disks")) {
      const std::string id = d["id"];
      if ((id == "nvme0" && guid == ServiceEnv::nvme_guid(0)) ||
          (id == "nvme1" && guid == ServiceEnv::nvme_guid(1)) || (id == "blk0" && guid == env.blk_guid(0)))
        copy_at[(env.host().dir() / d["file"].get<std::string>()).string()] = pd->nr_sects * 512;
    }
  }
  ASSERT_EQ(copy_at.size(), 3u);
  {
    std::lock_guard<std::mutex> g(s.mu_);
    ASSERT_EQ(s.persist_config(), 0);
  }
  std::string conf;
  ASSERT_TRUE(hostsim::read_whole(env.conf_file(), conf));
  ASSERT_EQ(hostsim::power_cut(env.host()), 0);  // the service never stopped

  std::string after;
  ASSERT_TRUE(hostsim::read_whole(env.conf_file(), after));
  EXPECT_EQ(after, conf);
  zmapi::ZemraConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(conf));
  for (const auto& [file, at] : copy_at) {
    SCOPED_TRACE(file);
    std::ifstream f(file, std::ios::binary);
    std::string head(4096, '\0');
    f.seekg(static_cast<std::streamoff>(at));
    ASSERT_TRUE(f.read(head.data(), 4096));
    uint32_t size = 0, crc = 0;
    uint64_t uuid_low = 0;
    std::memcpy(&uuid_low, head.data() + 40, 8);
    std::memcpy(&size, head.data() + 56, 4);
    std::memcpy(&crc, head.data() + 60, 4);
    EXPECT_EQ(head.substr(0, 15), "ZemraWorx Magic");
    EXPECT_EQ(uuid_low, parsed.uuid_low());
    EXPECT_EQ(size, conf.size());
    EXPECT_EQ(crc, ::crc32(0L, reinterpret_cast<const Bytef*>(conf.data()), static_cast<uInt>(conf.size())));
    std::string copy(size, '\0');
    ASSERT_TRUE(f.read(copy.data(), size));
    EXPECT_EQ(copy, conf);
  }
}

// Stored drives at start: the queue-pair minimum of the present drives, the
// missing member's LED, one drive per GUID.
TEST(ServiceDrives, QueuePairsFollowThePresentDrives) {
  ServiceHostOptions o;
  hostsim::json m = testing_service::service_machine(o);
  const int queues[] = {64, 16, 32};
  for (int i = 0; i < 3; ++i) {
    hostsim::add_nvme_drive(m, i, o.drive_size);
    m["nvme_controllers"][i]["query"] = {{"queues", queues[i]}};
  }
  ServiceEnv env(o, m);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI), i);
  // A fourth drive is not on this machine: it comes up missing.
  ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(9), zmapi::PDT_NVME_PCI), 3);
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  ASSERT_EQ(s.pd_map_.size(), 4u);
  EXPECT_EQ(s.pd_map_.at(ServiceEnv::nvme_guid(9))->state, zmapi::PDS_MISSING);
  EXPECT_EQ(s.qp_per_drive_, 16);
}

TEST(ServiceDrives, MissingGroupMemberLightsItsLedAndIsFiled) {
  ServiceHostOptions o;
  o.nvme = 1;
  ServiceEnv env(o);
  ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(0), zmapi::PDT_NVME_PCI), 0);
  ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(5), zmapi::PDT_NVME_PCI, zmapi::PDF_USED), 1);
  // The same drive without PDF_USED (no group) lights nothing.
  ASSERT_EQ(env.store_pd(ServiceEnv::nvme_guid(6), zmapi::PDT_NVME_PCI), 2);
  ASSERT_EQ(env.save_store(), 0);
  testing::LogCapture logs;
  ASSERT_EQ(env.initialize(), 0);
  EXPECT_TRUE(logs.has(spdlog::level::info, "PD1 is missing during init, light missing LED"));
  EXPECT_FALSE(logs.has("PD2 is missing during init"));
  EXPECT_FALSE(logs.has("PD0 is missing during init"));
  EXPECT_EQ(env.service().pd_map_.size(), 3u);
}

TEST(ServiceDrives, OneDrivePerGuid) {
  ServiceHostOptions o;
  o.blk = 1;
  ServiceEnv env(o);
  ASSERT_EQ(env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK), 0);
  // A damaged configuration names the same drive twice.
  zmapi::PhysicalDriveConfig twin = env.store().pd_map_v3().at(0);
  twin.set_pd_id(1);
  (*env.store().mutable_pd_map_v3())[1] = twin;
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
  ASSERT_EQ(env.service().pd_map_.size(), 1u);
}

TEST(ServiceDrives, SedKeyReachesTheDriveButNotTheFile) {
  ServiceHostOptions o;
  o.blk = 1;
  ServiceEnv env(o);
  ASSERT_EQ(env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK), 0);
  ASSERT_EQ(ZemraConfig::set_sed_key(env.store(), env.blk_guid(0), 0, "k3y-secret"), 0);
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(env.initialize(), 0);
  EXPECT_EQ(env.service().pd_map_.at(env.blk_guid(0))->sed_key, "k3y-secret");
  env.stop();
  std::ifstream f(env.conf_file());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("k3y-secret"), std::string::npos);
}

}  // namespace
}  // namespace zemra
