// Drive-group and virtual-drive requests against a running service on the
// simulated host.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;

// Default size of each simulated drive.
constexpr uint64_t kGiB = 1ull << 30;

// A running service over `nvme` NVMe drives, each stored as a drive record
// (pd_id i for drive i).
class DgVdTest : public ::testing::Test {
 protected:
  // `more` adds to the machine.
  void start(int nvme, uint64_t drive_size = kGiB, hostsim::json commands = nullptr,
             const std::function<void(hostsim::json&)>& more = {}) {
    // Builds the simulated machine. commands, when given, replaces its "commands" entry, and more
    // edits the machine last. A failed ASSERT here returns only from start(), so fixtures that go
    // on must check HasFatalFailure().
    ServiceHostOptions o;
    o.nvme = nvme;
    o.drive_size = drive_size;
    hostsim::json m = testing_service::service_machine(o);
    if (!commands.is_null()) m["commands"] = commands;
    if (more) more(m);
    env_.emplace(o, m);
    // store_pd must answer i, so drive i is pd_id i in every later request.
    for (int i = 0; i < nvme; ++i)
      // Without on-drive copies: the drives start unconfigured good.
      ASSERT_EQ(env_->store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI, zmapi::PDF_NO_METADATA), i);
    // Initialisation follows the records, and every stored drive must come up in pd_map_.
    ASSERT_EQ(env_->initialize(), 0);
    ASSERT_EQ(svc().pd_map_.size(), static_cast<size_t>(nvme));
  }

  testing_service::TestService& svc() { return env_->service(); }
  ServiceEnv& env() { return *env_; }

  // at() throws for a drive the service does not run.
  std::shared_ptr<ZemraPhysicalDrive> pd(int i) { return svc().pd_map_.at(ServiceEnv::nvme_guid(i)); }

  // Force-clean is the default init type. The reply is optional, and a local one takes the answer
  // when none is given.
  grpc::Status create_dg(int32_t mode, const std::vector<uint32_t>& ids,
                         zmapi::DriveGroupCreateReply* reply = nullptr,
                         int32_t init_type = zmapi::DGIT_FORCE_CLEAN) {
    zmapi::DriveGroupCreateRequest req;
    req.set_mode(static_cast<zmapi::DriveGroupMode>(mode));
    req.set_init_type(static_cast<zmapi::DriveGroupInitType>(init_type));
    for (uint32_t id : ids) req.add_pd_ids(id);
    zmapi::DriveGroupCreateReply local;
    return svc().DriveGroupCreate(nullptr, &req, reply ? reply : &local);
  }

  // Delete answers OK even when ids are refused; the caller reads the refusals in failed_dgs.
  zmapi::DriveGroupDeleteReply delete_dgs(const std::vector<uint32_t>& ids) {
    zmapi::DriveGroupDeleteRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    zmapi::DriveGroupDeleteReply reply;
    EXPECT_TRUE(svc().DriveGroupDelete(nullptr, &req, &reply).ok());
    return reply;
  }

  grpc::Status edit_dg(int32_t dg_id, const std::string& attr, const std::string& val) {
    zmapi::DriveGroupEditRequest req;
    req.set_dg_id(dg_id);
    req.set_attr(attr);
    req.set_val(val);
    zmapi::DriveGroupEditReply reply;
    return svc().DriveGroupEdit(nullptr, &req, &reply);
  }

  // size is in bytes; all_size asks for whatever the group has left.
  grpc::Status create_vd(int32_t dg_id, uint64_t size, bool all_size = false,
                         zmapi::VirtualDriveCreateReply* reply = nullptr, bool force_clean = false) {
    zmapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(size);
    req.set_all_size(all_size);
    req.set_force_clean(force_clean);
    zmapi::VirtualDriveCreateReply local;
    return svc().VirtualDriveCreate(nullptr, &req, reply ? reply : &local);
  }

  zmapi::VirtualDriveDeleteReply delete_vds(uint32_t dg_id, const std::vector<uint32_t>& ids,
                                            bool force = false) {
    zmapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(dg_id);
    for (uint32_t id : ids) req.add_vd_ids(id);
    req.set_force(force);
    zmapi::VirtualDriveDeleteReply reply;
    EXPECT_TRUE(svc().VirtualDriveDelete(nullptr, &req, &reply).ok());
    return reply;
  }

  grpc::Status edit_vd(int32_t dg_id, int32_t vd_id, const std::string& attr,
                       const std::string& value, bool force = false) {
    zmapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    zmapi::VirtualDriveEditReply reply;
    return svc().VirtualDriveEdit(nullptr, &req, &reply);
  }

  std::vector<int32_t> vd_ids(int32_t dg_id) {
    std::vector<int32_t> out;
    for (const auto& [id, vd] : svc().dg_map_.at(dg_id)->vds) out.push_back(id);
    return out;
  }

  // Events of `type` in the event database, as their keys.
  std::vector<EventKeys> events(int32_t type) {
    std::vector<EventRecord> all;
    // The result is filtered here by type and keeps the database's order, which the creation-order
    // checks below rely on.
    EXPECT_EQ(svc().event_db_->list_events(0, std::numeric_limits<uint64_t>::max(), 0, all), 0);
    std::vector<EventKeys> out;
    for (const auto& e : all)
      if (e.event_type == type) out.push_back(e.keys);
    return out;
  }

  // The backing file of drive i on the simulated host. poke and peek reach it directly, not
  // through the service.
  std::filesystem::path image(int i) { return env().host().dir() / "disks" / ("nvme" + std::to_string(i) + ".img"); }
  void poke(int i, uint64_t pos, const std::string& bytes) {
    // Opened for input and output, so the write patches bytes in place without truncating the
    // image.
    std::fstream f(image(i), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string peek(int i, uint64_t pos, size_t len) {
    std::ifstream f(image(i), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(pos));
    std::string s(len, '\0');
    f.read(s.data(), static_cast<std::streamsize>(len));
    return s;
  }

  // Taken before the service starts its threads and given back after they
  // ended: the logger's sink list must not change while they log.
  testing::LogCapture logs;
  // Declared after logs, so the environment and its threads are destroyed before the capture is.
  std::optional<ServiceEnv> env_;
};

// ---------------------------------------------------------------------------
// Drive-group creation

TEST_F(DgVdTest, MemberCountPerMode) {
  // Five drives cover the largest count; each case uses ids 0 to n-1.
  start(5);
  struct Case {
    int32_t mode;
    size_t members;
    bool ok;
    const char* name;
  };
  const Case cases[] = {
      {zmapi::DGM_RAID0, 0, false, "RAID0"},   {zmapi::DGM_RAID0, 1, true, "RAID0"},
      {zmapi::DGM_RAID1, 1, false, "RAID1"},   {zmapi::DGM_RAID1, 2, true, "RAID1"},
      {zmapi::DGM_RAID1, 3, true, "RAID1"},    {zmapi::DGM_RAID10, 2, true, "RAID10"},
      {zmapi::DGM_RAID10, 3, false, "RAID10"}, {zmapi::DGM_RAID10, 4, true, "RAID10"},
      {zmapi::DGM_RAID5, 2, false, "RAID5"},   {zmapi::DGM_RAID5, 3, true, "RAID5"},
      {zmapi::DGM_RAID6, 3, false, "RAID6"},   {zmapi::DGM_RAID6, 4, true, "RAID6"},
      {zmapi::DGM_RAID6, 5, true, "RAID6"},    {9, 2, false, "UNKNOWN"},
      {zmapi::DGM_UNKNOWN, 3, false, "UNKNOWN"},
  };
  // Each accepted group is deleted again, so every case starts from free drives and receives id 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " x " + std::to_string(c.members));
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < c.members; ++i) ids.push_back(static_cast<uint32_t>(i));
    logs.clear();
    zmapi::DriveGroupCreateReply reply;
    grpc::Status s = create_dg(c.mode, ids, &reply);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(reply.dg_id(), 0);
      ASSERT_EQ(svc().dg_map_.count(0), 1u);
      EXPECT_EQ(svc().dg_map_.at(0)->members.size(), c.members);
      EXPECT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
      EXPECT_TRUE(svc().dg_map_.empty());
      // The group waits for the kicker to destroy it in the kernel driver;
      // where no kicker ran, the test does it.
      if (!svc().dg_destroy_list_.empty()) {
        EXPECT_EQ(svc().dg_destroy_list_, std::vector<int32_t>{0});
        svc().dg_destroy_list_.clear();
        ASSERT_EQ(ioctl_dg_destroy(env().kernel, 0), 0);
      }
    } else {
      // dg_mode_name answers "UNKNOWN" for mode 9 as well as for DGM_UNKNOWN.
      const std::string text = std::string("Invalid number of PDs for ") + c.name + ": " +
                               std::to_string(c.members);
      EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(s.error_message(), text);
      EXPECT_TRUE(logs.has(spdlog::level::err, "CreateDG: " + text));
      EXPECT_TRUE(svc().dg_map_.empty());
      EXPECT_TRUE(env().store().dg_map().empty());
    }
    // Whether created and deleted or refused, every drive ends up unconfigured good.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pd(i)->state, zmapi::PDS_UNCONFIGURED_GOOD);
  }
}

TEST_F(DgVdTest, FifthGroupIsRefusedBeforeAnyLookup) {
  // Four one-drive RAID0 groups fill the limit.
  start(4);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {i}).ok());
  logs.clear();
  // Drive 31 does not exist: a look-up would answer 5.
  grpc::Status s = create_dg(zmapi::DGM_RAID0, {31});
  EXPECT_EQ(s.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "Only support four DGs currently");
  // The limit refusal does not go through refuse(), so no CreateDG line is logged.
  EXPECT_FALSE(logs.has("CreateDG: "));
  EXPECT_EQ(svc().dg_map_.size(), 4u);
}

TEST_F(DgVdTest, CreateRefusalsLeaveEverythingAsItWas) {
  start(3);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {2}).ok());
  // A stored drive that the service does not manage.
  const int ghost = ZemraConfig::add_pd(env().store(), "nqn.2024-01.io.zemra:sim:ghost",
                                        zmapi::PDT_NVME_PCI, 0, -1, 1000, 0, 0);
  // The ghost record takes the id after drives 0-2 and has no drive on the machine.
  ASSERT_EQ(ghost, 3);
  struct Case {
    std::vector<uint32_t> ids;
    StatusCode code;
    std::string text;
  };
  // One case per refusal, in the handler's order: 20 has no record, 3 has a record but no drive, 2
  // is bound to DG0, and 0 is named twice.
  const Case cases[] = {
      {{0, 20}, StatusCode::NOT_FOUND, "Failed to get PD20 guid"},
      {{0, 3}, StatusCode::NOT_FOUND, "PD3 not in physical_drives"},
      {{0, 2}, StatusCode::FAILED_PRECONDITION,
       "PD2 guid " + ServiceEnv::nvme_guid(2) + " not in valid state: " +
           pd_state_name(pd(2)->state)},
      {{0, 1, 0}, StatusCode::INVALID_ARGUMENT, "PD0 is listed more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A partition table at the head of drives 0 and 1 shows whether anything
    // was written.
    poke(0, 0, "EFI PART");
    poke(1, 0, "EFI PART");
    logs.clear();
    grpc::Status s = create_dg(zmapi::DGM_RAID1, c.ids);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_TRUE(logs.has(spdlog::level::err, "CreateDG: " + c.text));
    // No refusal reaches the partition-table clear, so the marker survives on both drives.
    EXPECT_EQ(peek(0, 0, 8), "EFI PART");
    EXPECT_EQ(peek(1, 0, 8), "EFI PART");
    // Only the DG0 made before the cases exists, at runtime and in the store.
    EXPECT_EQ(svc().dg_map_.size(), 1u);
    EXPECT_EQ(env().store().dg_map().size(), 1u);
    EXPECT_EQ(pd(0)->state, zmapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd(0)->dg_id, -1);
  }
}

TEST_F(DgVdTest, CreateClearsBothPartitionTablesAndStoresTheGroup) {
  start(3);
  // The same byte offset clear_pd_gpt_task computes. All drives share one size, so drive 1's tail
  // fits all three.
  const uint64_t tail = (pd(1)->nr_sects + 131064) * 512;
  for (int i = 0; i < 3; ++i) {
    poke(i, 0, "EFI PART");
    poke(i, tail, "EFI PART");
  }
  zmapi::DriveGroupCreateReply reply;
  // Members are named 2, 0, 1 to show that the order is kept, with DGIT_DEFAULT instead of the
  // helper's force-clean.
  grpc::Status s = create_dg(zmapi::DGM_RAID5, {2, 0, 1}, &reply, zmapi::DGIT_DEFAULT);
  ASSERT_TRUE(s.ok()) << s.error_message();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(peek(i, 0, 8), std::string(8, '\0'));
    EXPECT_EQ(peek(i, tail, 8), std::string(8, '\0'));
  }
  ASSERT_EQ(reply.dg_id(), 0);
  const auto& rec = env().store().dg_map().at(0);
  EXPECT_EQ(reply.dg_uuid(), rec.uuid());
  EXPECT_NE(rec.uuid(), 0u);
  EXPECT_EQ(rec.mode(), zmapi::DGM_RAID5);
  // Member order is request order, in the store and in the answers.
  EXPECT_EQ(rec.physical_drives_map().at(0), ServiceEnv::nvme_guid(2));
  EXPECT_EQ(rec.physical_drives_map().at(2), ServiceEnv::nvme_guid(1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pd(i)->dg_id, 0);
    EXPECT_EQ(env().store().pd_map_v3().at(i).dg_id(), 0);
  }
  auto created = events(20009);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("dg_id"), "0");

  zmapi::DriveGroupDescribeRequest dreq;
  dreq.set_dg_id(0);
  zmapi::DriveGroupDescribeReply dreply;
  ASSERT_TRUE(svc().DriveGroupDescribe(nullptr, &dreq, &dreply).ok());
  const auto& info = dreply.drive_group();
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.mode(), zmapi::DGM_RAID5);
  // The describe answer lists members in the same request order.
  EXPECT_EQ(std::vector<int32_t>(info.pd_ids().begin(), info.pd_ids().end()),
            (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(info.block_num(), rec.block_num());
  EXPECT_EQ(info.free_block_num() + info.used_block_num(), info.block_num());
  EXPECT_EQ(info.vd_num(), 0);
  EXPECT_EQ(info.rebuilding_dg_id(), -1);
  EXPECT_EQ(info.uuid(), rec.uuid());
  EXPECT_EQ(info.attrs().at("rebuild_speed"), rebuild_speed_name(rec.rebuild_speed()));
  EXPECT_FALSE(info.is_rescue_mode_enabled());

  // zemra.conf holds the group as it was answered.
  ZemraConfig::release();
  // The configuration loaded after release() must show the answered uuid and drive 2 bound to the
  // group.
  auto reread = ZemraConfig::load();
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->dg_map().count(0), 1u);
  EXPECT_EQ(reread->dg_map().at(0).uuid(), reply.dg_uuid());
  EXPECT_EQ(reread->pd_map_v3().at(2).dg_id(), 0);
}

TEST_F(DgVdTest, FailedPartitionTableCleanRefusesTheGroup) {
  start(2);
  // Every driver I/O to nvme1 fails (count -1), so its partition-table clear fails.
  env().host().faults().add({.op = "DriverIo", .target = "nvme1", .count = -1});
  logs.clear();
  grpc::Status s = create_dg(zmapi::DGM_RAID1, {0, 1});
  EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "Failed to clean PD GPT");
  EXPECT_TRUE(logs.has(spdlog::level::err, "CreateDG: Failed to clean PD GPT"));
  EXPECT_TRUE(svc().dg_map_.empty());
  EXPECT_TRUE(env().store().dg_map().empty());
  EXPECT_EQ(pd(1)->state, zmapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(DgVdTest, KernelRefusalRollsTheGroupBack) {
  start(2);
  // Kept to check that the rollback also restores the rebuild position.
  const uint64_t rebuild_pos = pd(0)->rebuild_pos;
  // The kernel driver refuses the group (the first wrapped request).
  env().host().faults().add({.op = "DeviceIoControl", .target = "0x0004D038", .count = 1});
  logs.clear();
  grpc::Status s = create_dg(zmapi::DGM_RAID1, {0, 1});
  EXPECT_EQ(s.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Failed to create DG0 in kernel module");
  EXPECT_TRUE(logs.has(spdlog::level::err, "CreateDG: Failed to create DG0 in kernel module"));
  // Logged by the create handler for each former member as the change is abandoned.
  EXPECT_TRUE(logs.has(spdlog::level::info, "Restore PD1 state"));
  EXPECT_TRUE(svc().dg_map_.empty());
  EXPECT_TRUE(env().store().dg_map().empty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pd(i)->dg_id, -1);
    EXPECT_EQ(pd(i)->state, zmapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd(i)->rebuild_pos, rebuild_pos);
    EXPECT_EQ(env().store().pd_map_v3().at(i).dg_id(), -1);
    EXPECT_EQ(env().store().pd_map_v3().at(i).flags() & zmapi::PDF_USED, 0u);
  }
  EXPECT_TRUE(events(20009).empty());
  // The next attempt takes the same id.
  zmapi::DriveGroupCreateReply reply;
  // The abandoned store edit left id 0 free, so the retry receives it again.
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID1, {0, 1}, &reply).ok());
  EXPECT_EQ(reply.dg_id(), 0);
}

TEST_F(DgVdTest, GroupLeftInTheKernelByAnEarlierInstanceIsReplaced) {
  start(2);
  // An earlier process created DG0 (of another size) and a virtual drive in
  // it, and ended without destroying them.
  ASSERT_EQ(ioctl_dg_create(env().kernel, DgCreateParams{1, 0, 0}), 0);
  // A one-block virtual drive 5 in the leftover group; it must be gone once the group is replaced.
  VdCreateParams left{};
  left.block_num = 1;
  left.vd_id = 5;
  ASSERT_EQ(ioctl_vd_create(env().kernel, left), 0);
  logs.clear();
  zmapi::DriveGroupCreateReply reply;
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID1, {0, 1}, &reply).ok());
  EXPECT_EQ(reply.dg_id(), 0);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "DG0: the kernel driver still holds DG0 from an earlier instance; "
                       "destroying it"));
  // The driver's group 0 now has the new group's size, not the leftover's.
  const auto driver = env().host().load_state("driver");
  ASSERT_TRUE(driver["drive_groups"].contains("0"));
  EXPECT_EQ(driver["drive_groups"]["0"]["block_num"].get<uint64_t>(),
            svc().dg_map_.at(0)->block_num);
  EXPECT_FALSE(driver.contains("virtual_drives") && driver["virtual_drives"].contains("5"));
}

// ---------------------------------------------------------------------------
// Drive-group deletion, listing and editing

TEST_F(DgVdTest, DeleteReportsEachRefusedIdAndDeletesTheRest) {
  start(3);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {1}).ok());
  // DG1 gets two virtual drives, so its deletion is refused.
  ASSERT_TRUE(create_vd(1, 1 << 20).ok());
  ASSERT_TRUE(create_vd(1, 1 << 20).ok());
  logs.clear();
  // Refusals come in request order: 5 is not found (gRPC code 5) and 1 has virtual drives (code
  // 9). Group 0 is named twice but deleted once, with no refusal.
  auto reply = delete_dgs({5, 1, 0, 0});
  ASSERT_EQ(reply.failed_dgs_size(), 2);
  EXPECT_EQ(reply.failed_dgs(0).id(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG5 not found");
  EXPECT_EQ(reply.failed_dgs(1).id(), 1u);
  EXPECT_EQ(reply.failed_dgs(1).code(), 9u);
  EXPECT_EQ(reply.failed_dgs(1).error_message(), "DG1 still has 2VD(s)");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "DeleteDG: DG5 not found"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "DeleteDG: DG1 still has 2VD(s)"));
  // Group 0 is gone once, though named twice.
  EXPECT_EQ(svc().dg_map_.count(0), 0u);
  EXPECT_EQ(svc().dg_map_.count(1), 1u);
  EXPECT_EQ(env().store().dg_map().count(0), 0u);
  EXPECT_EQ(pd(0)->dg_id, -1);
  EXPECT_EQ(pd(0)->state, zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(env().store().pd_map_v3().at(0).dg_id(), -1);
  auto deleted = events(20010);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].at("dg_id"), "0");
}

TEST_F(DgVdTest, DeleteDropsTheSparesOfThatGroupOnly) {
  start(4);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {1}).ok());
  // Drive 2 spares DG0 only and drive 3 spares DG0 and DG1. Saving the registry and storing drive
  // 2 puts PDF_HOTSPARE into its record beforehand.
  svc().hotspares_.add(pd(2), {0});
  svc().hotspares_.add(pd(3), {0, 1});
  svc().hotspares_.save(env().store());
  svc().store_update_pd(*pd(2));
  ASSERT_NE(env().store().pd_map_v3().at(2).flags() & zmapi::PDF_HOTSPARE, 0u);

  EXPECT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
  // Drive 2 has lost its only group and stops being a spare, at runtime and in the store, while
  // drive 3 keeps DG1.
  EXPECT_EQ(pd(2)->flags & zmapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(pd(2)->state, zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(env().store().pd_map_v3().at(2).flags() & zmapi::PDF_HOTSPARE, 0u);
  EXPECT_NE(pd(3)->flags & zmapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(env().store().hotspares().count(0), 0u);
  ASSERT_EQ(env().store().hotspares().count(1), 1u);
  EXPECT_EQ(env().store().hotspares().at(1).pd_guids(0), ServiceEnv::nvme_guid(3));
}

TEST_F(DgVdTest, DeleteWithNothingToDeleteNeitherPersistsNorKicks) {
  start(1);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20).ok());
  // Neither id can be deleted, so there is no save, no notice and nothing queued for the driver.
  const size_t notices = env().notices.count();
  auto reply = delete_dgs({0, 3});
  EXPECT_EQ(reply.failed_dgs_size(), 2);
  EXPECT_EQ(env().notices.count(), notices);
  EXPECT_TRUE(svc().dg_destroy_list_.empty());
}

TEST_F(DgVdTest, ListFiltersAndRefusesUnknownIds) {
  start(2);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {1}).ok());
  auto list = [&](std::vector<int32_t> ids, bool all, zmapi::DriveGroupListReply* reply) {
    zmapi::DriveGroupListRequest req;
    for (int32_t id : ids) req.add_dg_ids(id);
    req.set_all(all);
    return svc().DriveGroupList(nullptr, &req, reply);
  };
  auto ids_of = [](const zmapi::DriveGroupListReply& r) {
    std::vector<int32_t> out;
    for (const auto& g : r.drive_groups()) out.push_back(g.dg_id());
    return out;
  };
  zmapi::DriveGroupListReply r1;
  // No ids and all unset give an empty answer.
  ASSERT_TRUE(list({}, false, &r1).ok());
  EXPECT_TRUE(ids_of(r1).empty());
  zmapi::DriveGroupListReply r2;
  // Repeats collapse, and the answer is in group order.
  ASSERT_TRUE(list({1, 0, 1}, false, &r2).ok());
  EXPECT_EQ(ids_of(r2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(r2.drive_groups(1).pd_ids(0), 1);
  EXPECT_EQ(r2.drive_groups(0).rebuilding_dg_id(), -1);
  zmapi::DriveGroupListReply r3;
  // all ignores the id list, even the unknown 7.
  ASSERT_TRUE(list({7}, true, &r3).ok());
  EXPECT_EQ(ids_of(r3), (std::vector<int32_t>{0, 1}));
  logs.clear();
  zmapi::DriveGroupListReply r4;
  // One unknown id refuses the whole request.
  grpc::Status s = list({0, 3}, false, &r4);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG3 not found");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "ListDG: DG3 not found"));

  zmapi::DriveGroupListIDRequest idreq;
  zmapi::DriveGroupListIDReply idreply;
  ASSERT_TRUE(svc().DriveGroupListID(nullptr, &idreq, &idreply).ok());
  EXPECT_EQ(std::vector<uint32_t>(idreply.dg_ids().begin(), idreply.dg_ids().end()),
            (std::vector<uint32_t>{0, 1}));

  zmapi::DriveGroupDescribeRequest dreq;
  dreq.set_dg_id(2);
  zmapi::DriveGroupDescribeReply dreply;
  s = svc().DriveGroupDescribe(nullptr, &dreq, &dreply);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG2 not found");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "DriveGroupDescribe: DG2 not found"));
}

TEST_F(DgVdTest, EditAttributes) {
  start(2);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID1, {0, 1}).ok());
  ZemraDriveGroup& dg = *svc().dg_map_.at(0);
  const auto stored = [&] { return env().store().dg_map().at(0); };
  // Set on the runtime group only, so "HIGH" meets the already-set refusal, and the later "Low"
  // case saves a real change.
  dg.rebuild_speed = zmapi::RBS_HIGH;
  struct Case {
    std::string attr, val;
    StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"rebuild_speed", "HIGH", StatusCode::FAILED_PRECONDITION,
       "DriveGroupEdit: rebuild_speed is already high"},
      {"rebuild_speed", "Fast", StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: fast"},
      {"rebuild_speed", "Low", StatusCode::OK, ""},
      {"locating", "Start", StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {"rescue_mode", "off", StatusCode::INVALID_ARGUMENT, "Invalid value: off"},
      {"rescue_mode", "on", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"marker", "forced_online", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"marker", "online", StatusCode::INVALID_ARGUMENT, "Unknown value: online"},
      {"Rebuild_speed", "low", StatusCode::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed"},
  };
  // The cases run in order against one group, and every refusal leaves its flags untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr + "=" + c.val);
    const uint32_t flags = dg.flags;
    grpc::Status s = edit_dg(0, c.attr, c.val);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    if (c.code != StatusCode::OK) {
      EXPECT_EQ(dg.flags, flags);
    }
  }
  // Only the "Low" case changed the speed, and that change reached the store.
  EXPECT_EQ(dg.rebuild_speed, zmapi::RBS_LOW);
  EXPECT_EQ(stored().rebuild_speed(), zmapi::RBS_LOW);

  grpc::Status s = edit_dg(4, "marker", "forced_online");
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG4 not found");

  ASSERT_TRUE(edit_dg(0, "locating", "start").ok());
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(pd(i)->flags & zmapi::PDF_LOCATING, 0u);
    EXPECT_NE(env().store().pd_map_v3().at(i).flags() & zmapi::PDF_LOCATING, 0u);
  }
  ASSERT_TRUE(edit_dg(0, "locating", "stop").ok());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pd(i)->flags & zmapi::PDF_LOCATING, 0u);

  // A failed group: rescue once, then forced online.
  dg.flags |= zmapi::DGF_INCONSISTENT;
  // The group was flagged inconsistent directly on the runtime object, which makes rescue and
  // forced online acceptable.
  ASSERT_TRUE(edit_dg(0, "rescue_mode", "on").ok());
  EXPECT_NE(stored().flags() & zmapi::DGF_RESCUE, 0u);
  s = edit_dg(0, "rescue_mode", "on");
  EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "DG0 is already in rescue mode");
  ASSERT_TRUE(edit_dg(0, "marker", "forced_online").ok());
  EXPECT_EQ(dg.flags & zmapi::DGF_INCONSISTENT, 0u);
  EXPECT_EQ(stored().flags() & zmapi::DGF_INCONSISTENT, 0u);
}

// ---------------------------------------------------------------------------
// Virtual drives

TEST_F(DgVdTest, VirtualDriveSizes) {
  start(2);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0, 1}).ok());  // stripe of 2 x 4096 bytes
  ZemraDriveGroup& dg = *svc().dg_map_.at(0);
  // Free bytes, counting 4096 bytes per block as the refusal texts do.
  const uint64_t free_bytes = dg.free_block_num * 4096;
  const std::string free_text = "DG0: No enough size, free = " + std::to_string(free_bytes);
  struct Case {
    int32_t dg_id;
    uint64_t size;
    StatusCode code;
    std::string text;
  };
  // The text names the free bytes, and for a size too large also the requested size; every refusal
  // leaves the group without drives.
  const Case cases[] = {
      {7, 4096, StatusCode::NOT_FOUND, "DG7 not found"},
      {0, 0, StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
      {0, free_bytes + 1, StatusCode::RESOURCE_EXHAUSTED,
       free_text + ", need = " + std::to_string(free_bytes + 1)},
      // Rounded up to a stripe, this size would wrap around to a small one.
      {0, std::numeric_limits<uint64_t>::max(), StatusCode::RESOURCE_EXHAUSTED,
       free_text + ", need = " + std::to_string(std::numeric_limits<uint64_t>::max())},
      {0, std::numeric_limits<uint64_t>::max() - 4096, StatusCode::RESOURCE_EXHAUSTED,
       free_text + ", need = " + std::to_string(std::numeric_limits<uint64_t>::max() - 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    grpc::Status s = create_vd(c.dg_id, c.size);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_TRUE(logs.has(spdlog::level::err, "CreateVD: " + c.text));
    EXPECT_TRUE(dg.vds.empty());
    EXPECT_TRUE(env().store().dg_map().at(0).virtual_drives_map().empty());
  }

  // An unaligned size is rounded up to whole stripes.
  zmapi::VirtualDriveCreateReply reply;
  // 4097 bytes round up to one stripe of 2 x 4096 = 8192 bytes, which is 2 blocks.
  ASSERT_TRUE(create_vd(0, 4097, false, &reply).ok());
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_EQ(dg.vds.at(0).block_num, 2u);
  EXPECT_EQ(reply.vd_uuid(), env().store().dg_map().at(0).virtual_drives_map().at(0).uuid());

  // The rest of the group; then nothing is left.
  ASSERT_TRUE(create_vd(0, 0, true).ok());
  // all_size took every free block.
  EXPECT_EQ(dg.free_block_num, 0u);
  grpc::Status s = create_vd(0, 0, true);
  EXPECT_EQ(s.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "DG0: No enough size, free = 0");
}

TEST_F(DgVdTest, NinthVirtualDriveIsRefusedBeforeItsSize) {
  start(1);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  // Eight 1 MiB drives fill the count. The ninth asks for size 0 and is refused for the count, not
  // the size.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(create_vd(0, 1 << 20).ok());
  grpc::Status s = create_vd(0, 0);
  EXPECT_EQ(s.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "DG0: Exceed max VD number 8");
  EXPECT_EQ(vd_ids(0).size(), 8u);
  // One creation event for each of the eight drives.
  EXPECT_EQ(events(30002).size(), 8u);
}

TEST_F(DgVdTest, CreationSetsTheFirstArrivalMarksOfItsOwnDrive) {
  start(2);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {1}).ok());
  ASSERT_TRUE(create_vd(1, 1 << 20).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20, false, nullptr, /*force_clean=*/true).ok());
  // The mark key holds the group id from bit 16 up: DG1/VD0 is 1 << 16 = 65536 and DG0/VD0 is 0.
  const uint32_t dg1_vd0 = 1u << 16, dg0_vd0 = 0;
  // Both drives get a write-cache mark; only the one created without force_clean gets a
  // clean-layout mark.
  EXPECT_EQ(svc().write_cache_marks_, (std::set<uint32_t>{dg0_vd0, dg1_vd0}));
  EXPECT_EQ(svc().clean_layout_marks_, (std::set<uint32_t>{dg1_vd0}));
  // Events keep creation order, so DG1's drive comes first.
  auto created = events(30002);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].at("dg_id"), "1");
  EXPECT_EQ(created[0].at("vd_id"), "0");
  // Deleting a drive whose disk never arrived takes its marks along, so a
  // later drive under the same key does not inherit them.
  delete_vds(1, {0});
  EXPECT_EQ(svc().clean_layout_marks_.count(dg1_vd0), 0u);
  EXPECT_EQ(svc().write_cache_marks_.count(dg1_vd0), 0u);
}

TEST_F(DgVdTest, FailedStartKeepsTheDriveWithoutItsCleanMark) {
  start(1);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  // The group must be active, so the new drive is started at once.
  ASSERT_TRUE(dg_state_is_active(svc().dg_map_.at(0)->state));
  // The kernel driver already holds a virtual drive 0 of group 0.
  VdCreateParams taken{};
  taken.block_num = 1;
  // A one-block drive 0 already in the driver makes the start of the new VD0 fail.
  ASSERT_EQ(ioctl_vd_create(env().kernel, taken), 0);
  // Creation still answers OK and keeps the drive, unstarted, in the model and the store. Its
  // write-cache mark stays, and no clean-layout mark is set.
  ASSERT_TRUE(create_vd(0, 1 << 20).ok());
  EXPECT_EQ(vd_ids(0), (std::vector<int32_t>{0}));
  EXPECT_FALSE(svc().dg_map_.at(0)->vds.at(0).started);
  EXPECT_TRUE(svc().clean_layout_marks_.empty());
  EXPECT_EQ(svc().write_cache_marks_.size(), 1u);
  EXPECT_EQ(env().store().dg_map().at(0).virtual_drives_map().size(), 1u);
}

TEST_F(DgVdTest, DeleteOrder) {
  start(1);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  // Creates VD0-VD2; ids start at 0 again once the group has none.
  auto three = [&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_vd(0, 1 << 20).ok());
    ASSERT_EQ(vd_ids(0), (std::vector<int32_t>{0, 1, 2}));
  };
  three();
  logs.clear();
  // Ids are taken in request order: 1 is refused while VD2 is still last, then 2 is deleted, so
  // VD0 and VD1 remain.
  auto reply = delete_vds(0, {1, 2});
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).id(), 1u);
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "Need to delete from last VD2");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "DeleteVD: Need to delete from last VD2"));
  EXPECT_EQ(vd_ids(0), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(env().store().dg_map().at(0).virtual_drives_map().count(2), 0u);

  // Now 1 is last, then 0, so both go.
  reply = delete_vds(0, {1, 0});
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_TRUE(vd_ids(0).empty());
  three();
  // 2, then 1, each the last when its turn comes.
  reply = delete_vds(0, {2, 1});
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(vd_ids(0), (std::vector<int32_t>{0}));
  // The freed space is handed out again from where it ends.
  EXPECT_EQ(svc().dg_map_.at(0)->used_block_num,
            svc().dg_map_.at(0)->vds.at(0).block_offset + svc().dg_map_.at(0)->vds.at(0).block_num);

  // A missing drive is reported per id with gRPC code 5.
  reply = delete_vds(0, {5});
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), 5u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "VD5 not found in DG0");
  // Five deletions so far: 2, 1, 0, then 2, 1.
  EXPECT_EQ(events(30003).size(), 5u);

  // An unknown group refuses the whole request rather than each id.
  zmapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(3);
  req.add_vd_ids(0);
  zmapi::VirtualDriveDeleteReply r;
  grpc::Status s = svc().VirtualDriveDelete(nullptr, &req, &r);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG3 not found");
}

// Links vd `user` of group 0 to vd `cache` of group 0 as an attach does.
void link_cache(testing_service::TestService& svc, int32_t user, int32_t cache) {
  // Sets both pointers and both service maps: stripe_caches_ is keyed by the user's vd id and
  // stripe_cache_users_ by the cache's.
  ZemraDriveGroup& dg = *svc.dg_map_.at(0);
  ZemraVirtualDrive& u = dg.vds.at(user);
  ZemraVirtualDrive& k = dg.vds.at(cache);
  u.cache_vd = &k;
  k.cache_owner = &u;
  svc.stripe_cache_users_[static_cast<uint32_t>(cache)] = &u;
  svc.stripe_caches_[static_cast<uint32_t>(user)] = &k;
}

TEST_F(DgVdTest, CacheDriveIsNotDeletedAndAUserTakesItsCacheAway) {
  start(1);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_vd(0, 1 << 20).ok());
  // VD0 becomes VD2's cache.
  link_cache(svc(), 2, 0);
  // Even when forced, deleting the cache drive is refused (code 9) while its user exists.
  auto reply = delete_vds(0, {0}, /*force=*/true);
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD0 is a cache VD for DG0/VD2");

  // Deleting the user, the last drive, unlinks the cache: both maps are empty and VD0 has no
  // owner.
  reply = delete_vds(0, {2});
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_TRUE(svc().stripe_cache_users_.empty());
  EXPECT_TRUE(svc().stripe_caches_.empty());
  EXPECT_EQ(svc().dg_map_.at(0)->vds.at(0).cache_owner, nullptr);
}

TEST_F(DgVdTest, EditRefusals) {
  // Two 2 GiB drives, so one drive of exactly 1 GiB fits beside the others.
  start(2, 2 * kGiB);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0, 1}).ok());
  // 8192 bytes is one stripe of this two-drive RAID0, so VD0 falls one stripe short of 1 GiB.
  ASSERT_TRUE(create_vd(0, kGiB - 8192).ok());  // VD0: below 1 GiB
  ASSERT_TRUE(create_vd(0, kGiB).ok());         // VD1: exactly 1 GiB
  ASSERT_TRUE(create_vd(0, 1 << 20).ok());      // VD2: the user
  struct Case {
    int32_t dg_id, vd_id;
    std::string attr, value;
    StatusCode code;
    std::string text, logged;
  };
  // Refusals are logged under two prefixes, "EditVD: " and "Edit VD: ", and each case names the
  // one it expects.
  std::vector<Case> cases = {
      {5, 0, "stripecache", "none", StatusCode::NOT_FOUND, "DG5 not found", "EditVD: "},
      {0, 6, "stripecache", "none", StatusCode::NOT_FOUND, "DG0/VD6 not found", "EditVD: "},
      {0, 2, "StripeCache", "none", StatusCode::INVALID_ARGUMENT,
       "Unknown VD attribute StripeCache", "Edit VD: "},
      {0, 2, "stripecache", "none", StatusCode::NOT_FOUND, "No stripe cache configured",
       "EditVD: "},
  };
  ZemraDriveGroup& dg = *svc().dg_map_.at(0);
  ASSERT_TRUE(dg_state_is_active(dg.vds.at(2).state()));
  // Device paths of the started drives; the cases offer them as the cache to attach.
  const std::string path0 = dg.vds.at(0).get_dev_path(), path1 = dg.vds.at(1).get_dev_path(),
                    path2 = dg.vds.at(2).get_dev_path();
  // The started drives are disks of the host.
  ASSERT_FALSE(path0.empty());
  ASSERT_FALSE(path1.empty());
  // A path that no drive has.
  cases.push_back({0, 2, "stripecache", "\\\\.\\PHYSICALDRIVE99",
                   StatusCode::FAILED_PRECONDITION,
                   "Failed to find the corresponding VD of \\\\.\\PHYSICALDRIVE99", "Edit VD: "});
  {
    cases.push_back({0, 2, "stripecache", path2, StatusCode::FAILED_PRECONDITION,
                     "Cannot add self as the stripe cache", "Edit VD: "});
    cases.push_back({0, 2, "stripecache", path0, StatusCode::FAILED_PRECONDITION,
                     "sripe cache cannot be smaller than 1 GiB", "EditVD: "});
    // Exactly 1 GiB passes the size check and meets the next one.
    cases.push_back({0, 2, "stripecache", path1, StatusCode::FAILED_PRECONDITION,
                     path1 + " is not a ZEMRA virtual drive", "EditVD: "});
  }
  // Every refusal leaves VD2 without a cache and the cache map empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    grpc::Status s = edit_vd(c.dg_id, c.vd_id, c.attr, c.value);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_TRUE(logs.has(c.logged + c.text));
    EXPECT_EQ(dg.vds.at(2).cache_vd, nullptr);
    EXPECT_TRUE(svc().stripe_caches_.empty());
  }
  // A drive with a cache, or one that is a cache, is refused.
  link_cache(svc(), 2, 0);
  // VD2 already has a cache.
  grpc::Status s = edit_vd(0, 2, "stripecache", path1);
  EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "DG0/VD2 has configured stripe-cache already");
  // VD0 is already VD2's cache.
  s = edit_vd(0, 1, "stripecache", path0);
  EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), path0 + " has already been set as the strip-cache for DG0/VD2");
  // An exported VD1 gets the export refusal, not the taken-cache one, although VD0 is still taken;
  // the flag is reset afterwards.
  dg.vds.at(1).exported = 1;
  s = edit_vd(0, 1, "stripecache", path0);
  EXPECT_EQ(s.error_message(), "DG0/VD1 can not configure stripe-cache that is already exported.");
  dg.vds.at(1).exported = 0;
}

TEST_F(DgVdTest, DetachTheStripeCache) {
  // The stripe-cache device reports 3 of 8 dirty blocks flushed.
  hostsim::json commands = hostsim::json::array(
      {{{"prefix", "dmsetup status"}, {"stdout", "0 100 stripecache 2 8 3\n"}, {"exit_code", 0}},
       {{"prefix", "dmsetup "}, {"stdout", ""}, {"exit_code", 0}}});
  // One drive holds two virtual drives, and VD1 gets VD0 as its cache.
  start(1, kGiB, commands);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(create_vd(0, 1 << 20).ok());
  ASSERT_EQ(ZemraConfig::update_vd(env().store(), 0, 1, 0, false), 0);
  link_cache(svc(), 1, 0);
  ZemraVirtualDrive& user = svc().dg_map_.at(0)->vds.at(1);
  // Marks the cache device as set up, so the detach asks for its flush state.
  user.cache_active = 1;

  logs.clear();
  // 3 of 8 flushed is 3 / 8 = 37.5%. Unforced, the detach is refused and the link stays.
  grpc::Status s = edit_vd(0, 1, "stripecache", "none");
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Cached data have not been completely flushed: 37.5%");
  EXPECT_TRUE(logs.has(spdlog::level::err, "EditVD: Cached data have not been completely flushed"));
  EXPECT_NE(user.cache_vd, nullptr);
  EXPECT_EQ(svc().stripe_caches_.size(), 1u);

  // Forced, the flush is not waited for; this platform has no stripe-cache
  // device to take away, so the cache stays.
  s = edit_vd(0, 1, "stripecache", "none", /*force=*/true);
  // Forced, removing the device is tried and fails, so the link and the map entry stay.
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Failed to remove stripe cache");
  EXPECT_NE(user.cache_vd, nullptr);

  // A cache whose device is not set up goes at once.
  user.cache_active = 0;
  // With no device set up, the forced detach unlinks both sides, empties both maps and stores -1
  // as the cache id.
  ASSERT_TRUE(edit_vd(0, 1, "stripecache", "none", /*force=*/true).ok());
  EXPECT_EQ(user.cache_vd, nullptr);
  EXPECT_EQ(svc().dg_map_.at(0)->vds.at(0).cache_owner, nullptr);
  EXPECT_TRUE(svc().stripe_caches_.empty());
  EXPECT_TRUE(svc().stripe_cache_users_.empty());
  EXPECT_EQ(env().store().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), -1);
}

TEST_F(DgVdTest, ListAndDescribeVirtualDrives) {
  start(2);
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {1}).ok());
  for (int g = 0; g < 2; ++g)
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(create_vd(g, 1 << 20).ok());
  // Returns (dg, vd) pairs in answer order.
  auto list = [&](std::vector<int32_t> dgs, std::vector<int32_t> vds, bool all) {
    zmapi::VirtualDriveListRequest req;
    for (int32_t d : dgs) req.add_dg_ids(d);
    for (int32_t v : vds) req.add_vd_ids(v);
    req.set_all(all);
    zmapi::VirtualDriveListReply reply;
    EXPECT_TRUE(svc().VirtualDriveList(nullptr, &req, &reply).ok());
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& v : reply.virtual_drives()) out.emplace_back(v.dg_id(), v.vd_id());
    return out;
  };
  using P = std::vector<std::pair<int32_t, int32_t>>;
  // No filters: every drive, group by group.
  EXPECT_EQ(list({}, {}, false), (P{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  // The vd filter applies in every group.
  EXPECT_EQ(list({}, {0}, false), (P{{0, 0}, {1, 0}}));
  // An unknown group in the filter is skipped, not refused.
  EXPECT_EQ(list({1, 9}, {}, false), (P{{1, 0}, {1, 1}}));
  // all overrides both filters.
  EXPECT_EQ(list({1}, {1}, true), (P{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));

  zmapi::VirtualDriveListIDRequest idreq;
  idreq.set_dg_id(3);
  zmapi::VirtualDriveListIDReply idreply;
  // ListID for an unknown group answers OK with no ids.
  ASSERT_TRUE(svc().VirtualDriveListID(nullptr, &idreq, &idreply).ok());
  EXPECT_EQ(idreply.vd_ids_size(), 0);
  idreq.set_dg_id(1);
  ASSERT_TRUE(svc().VirtualDriveListID(nullptr, &idreq, &idreply).ok());
  EXPECT_EQ(idreply.vd_ids_size(), 2);

  zmapi::VirtualDriveDescribeRequest dreq;
  dreq.set_dg_id(1);
  dreq.set_vd_id(1);
  zmapi::VirtualDriveDescribeReply dreply;
  ASSERT_TRUE(svc().VirtualDriveDescribe(nullptr, &dreq, &dreply).ok());
  const auto& rec = env().store().dg_map().at(1).virtual_drives_map().at(1);
  // The describe answer matches the stored record, and the serial is empty.
  EXPECT_EQ(dreply.virtual_drive().nqn(), rec.nqn());
  EXPECT_EQ(dreply.virtual_drive().model(), rec.model());
  EXPECT_EQ(dreply.virtual_drive().uuid(), rec.uuid());
  EXPECT_EQ(dreply.virtual_drive().block_num(), rec.block_num());
  EXPECT_TRUE(dreply.virtual_drive().serial().empty());

  logs.clear();
  dreq.set_vd_id(4);
  grpc::Status s = svc().VirtualDriveDescribe(nullptr, &dreq, &dreply);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG1/VD4 not found");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "VirtualDriveDescribe: DG1/VD4 not found"));
}

TEST_F(DgVdTest, RequestsWaitForTheServiceToBeReady) {
  // No initialize(), so the gate answers every request UNAVAILABLE.
  ServiceEnv env;
  zmapi::DriveGroupCreateRequest req;
  zmapi::DriveGroupCreateReply reply;
  grpc::Status s = env.service().DriveGroupCreate(nullptr, &req, &reply);
  EXPECT_EQ(s.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
  zmapi::VirtualDriveCreateRequest vreq;
  zmapi::VirtualDriveCreateReply vreply;
  s = env.service().VirtualDriveCreate(nullptr, &vreq, &vreply);
  EXPECT_EQ(s.error_code(), StatusCode::UNAVAILABLE);
}

// ---------------------------------------------------------------------------
// A change zemra.conf cannot take (its disk is full) is refused and undone

TEST_F(DgVdTest, ChangesTheFileCannotTakeAreRefusedAndUndone) {
  start(4);
  // DG0 is RAID5 over drives 0-2 with a 64 MiB VD0, and drive 3 stays free for the requests below.
  ASSERT_TRUE(create_dg(zmapi::DGM_RAID5, {0, 1, 2}).ok());
  ASSERT_TRUE(create_vd(0, 64ull << 20).ok());
  const ZemraDriveGroup& dg = *svc().dg_map_.at(0);
  const uint64_t free_blocks = dg.free_block_num;
  const auto stored_file = [&] {
    std::ifstream f(env().conf_file(), std::ios::binary);
    zmapi::ZemraConfig file;
    EXPECT_TRUE(file.ParseFromIstream(&f));
    return file;
  };
  const zmapi::ZemraConfig file_before = stored_file();
  const auto driver_before = env().host().load_state("driver");
  // From here every write of zemra.conf fails with error 112 (count -1).
  env().host().faults().add({.op = "WriteFile", .target = "zemra.conf", .error = 112, .count = -1});

  // A multi-object request answers OK and refuses the id with 13.
  auto one_failure = [](int count, uint32_t code, const std::string& text) {
    if (count != 1) return grpc::Status(StatusCode::UNKNOWN, "records: " + std::to_string(count));
    return grpc::Status(static_cast<StatusCode>(code), text);
  };
  struct Case {
    const char* name;
    std::function<grpc::Status()> request;
  };
  // One request of each changing kind; each passes its checks and is refused only by the save.
  const Case cases[] = {
      {"create vd", [&] { return create_vd(0, 64ull << 20); }},
      {"delete vd",
       [&] {
         auto r = delete_vds(0, {0});
         return r.failed_vds_size() ? one_failure(1, r.failed_vds(0).code(), r.failed_vds(0).error_message())
                                    : grpc::Status::OK;
       }},
      {"create dg", [&] { return create_dg(zmapi::DGM_RAID0, {3}); }},
      {"rebuild speed", [&] { return edit_dg(0, "rebuild_speed", "low"); }},
      {"hot spare", [&] { return env().edit_pd(3, "hotspare", "0"); }},
      {"locating", [&] { return env().edit_pd(3, "locating", "start"); }},
      {"cc policy",
       [&] {
         zmapi::CCSetPolicyRequest req;
         req.set_policy(zmapi::CCP_AUTO_FIX);
         zmapi::Void reply;
         return svc().CCSetPolicy(nullptr, &req, &reply);
       }},
      {"cc manual task",
       [&] {
         zmapi::CCStartManualTaskRequest req;
         req.add_dg_ids(0);
         zmapi::Void reply;
         return svc().CCStartManualTask(nullptr, &req, &reply);
       }},
      {"delete pd",
       [&] {
         zmapi::PhysicalDriveDeleteRequest req;
         req.add_pd_ids(3);
         zmapi::PhysicalDriveDeleteReply reply;
         EXPECT_TRUE(svc().PhysicalDriveDelete(nullptr, &req, &reply).ok());
         return reply.failed_pds_size()
                    ? one_failure(1, reply.failed_pds(0).code(), reply.failed_pds(0).error_message())
                    : grpc::Status::OK;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of failed-save events before the request, so a new one can be told apart.
    const size_t saves_failed = events(40013).size();
    const grpc::Status s = c.request();
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "Failed to save the configuration");
    // The event of the failed save, with the file's error (a kick's own
    // save of the GPU state fails as well and records its own).
    auto failed = events(40013);
    ASSERT_GT(failed.size(), saves_failed);
    // The event carries the injected write error, negated.
    EXPECT_EQ(failed.back().at("error_code"), "-112");

    // The store is what zemra.conf holds (but for its epoch), and so is
    // what runs: the drives, the group, its virtual drive, the driver.
    zmapi::ZemraConfig now = env().store();
    // The epoch is the one field allowed to differ between the kept store and the file.
    now.set_config_epoch(file_before.config_epoch());
    EXPECT_TRUE(MessageDifferencer::Equals(now, file_before)) << now.DebugString();
    // The file itself is unchanged too.
    EXPECT_TRUE(MessageDifferencer::Equals(stored_file(), file_before));
    ASSERT_EQ(svc().dg_map_.size(), 1u);
    EXPECT_EQ(vd_ids(0), std::vector<int32_t>{0});
    EXPECT_EQ(dg.free_block_num, free_blocks);
    EXPECT_EQ(dg.rebuild_speed, file_before.dg_map().at(0).rebuild_speed());
    ASSERT_EQ(svc().pd_map_.size(), 4u);
    // Drive 3 is unbound, not a spare, and keeps its stored flags.
    EXPECT_EQ(pd(3)->state, zmapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd(3)->flags, file_before.pd_map_v3().at(3).flags());
    EXPECT_EQ(pd(3)->dg_id, -1);
    EXPECT_TRUE(svc().hotspares_.spares().empty());
    EXPECT_EQ(svc().cc_->policy(), file_before.cc_conf().policy());
    EXPECT_FALSE(svc().cc_->task().running());
    const auto driver = env().host().load_state("driver");
    // The driver holds the same groups and the same number of virtual drives, VD0 among them.
    EXPECT_EQ(driver["drive_groups"], driver_before["drive_groups"]);
    EXPECT_EQ(driver["virtual_drives"].size(), driver_before["virtual_drives"].size());
    EXPECT_TRUE(driver["virtual_drives"].contains("0"));
  }

  // Room again: the same request is taken.
  env().host().faults().clear();
  // Once writes work again, the same request succeeds and the file holds both virtual drives.
  EXPECT_TRUE(create_vd(0, 64ull << 20).ok());
  EXPECT_EQ(vd_ids(0), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(stored_file().dg_map().at(0).virtual_drives_map().size(), 2u);
}


// Every request that changes the model, refused by zemra.conf: the answer is
// the save's refusal, and the store, the file, every running object the
// requests touch and the driver are as before.
class CommitStepTest : public DgVdTest {
 protected:
  // Drives 0-4 stored and a controller on the standard driver that is no
  // drive yet; DG0 RAID5 over 0-2 with VD0, DG1 RAID0 over 4 without a
  // virtual drive, drive 3 free.
  static constexpr const char* kNewDrive = "nqn.2024-02.io.zemra:test:new";
  void SetUp() override {
    start(5, kGiB, nullptr, [](hostsim::json& m) {
      // Controller "new" is on the machine but has no stored record, for the create-drive case.
      hostsim::add_nvme_controller(m, {{"id", "new"}, {"size", kGiB}, {"subnqn", kNewDrive}});
    });
    // start() reports a failed ASSERT only by returning, so SetUp stops here instead of building
    // groups on a service that did not start.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(create_dg(zmapi::DGM_RAID5, {0, 1, 2}).ok());
    ASSERT_TRUE(create_vd(0, 64ull << 20).ok());
    ASSERT_TRUE(create_dg(zmapi::DGM_RAID0, {4}).ok());
  }

  // What runs: every field a changing request moves or puts back.
  std::string runtime() {
    // One line per drive, per group and per service-wide state, so two snapshots compare as plain
    // strings.
    TestService& s = svc();
    std::string out;
    for (const auto& [guid, pd] : s.pd_map_)
      out += fmt::format("pd {} id={} dg={} flags={:#x} state={} rebuild={}\n", guid, pd->pd_id,
                         pd->dg_id, pd->flags, pd->state, pd->rebuild_pos);
    for (const auto& [id, dg] : s.dg_map_) {
      out += fmt::format("dg {} flags={:#x} speed={} sync={} restart={} free={} members=", id,
                         dg->flags, dg->rebuild_speed, dg->sync_pos, dg->restart_sync,
                         dg->free_block_num);
      // Empty member slots print as "-", so a slot emptied by a request still shows.
      for (const auto& m : dg->members) out += (m ? m->guid : std::string("-")) + ",";
      for (const auto& [vid, vd] : dg->vds)
        out += fmt::format(" vd{} blocks={} cache={}", vid, vd.block_num, vd.cache_vd != nullptr);
      out += "\n";
    }
    for (const auto& [guid, spare] : s.hotspares_.spares()) out += "spare " + guid + "\n";
    out += fmt::format("cc policy={} mode={} base={} excluded={} running={}\n",
                       static_cast<int>(s.cc_->policy()), static_cast<int>(s.cc_->schedule_mode()),
                       s.cc_->base_epoch(), s.cc_->excluded_dgs().size(), s.cc_->task().running());
    // LED state, cache links in both directions, first-arrival marks and the pending destroy list.
    out += fmt::format("led={} caches={}/{} marks={}/{} destroy={}\n", s.led_->has_active_config(),
                       s.stripe_caches_.size(), s.stripe_cache_users_.size(),
                       s.clean_layout_marks_.size(), s.write_cache_marks_.size(),
                       s.dg_destroy_list_.size());
    return out;
  }

  zmapi::ZemraConfig stored_file() {
    std::ifstream f(env().conf_file(), std::ios::binary);
    zmapi::ZemraConfig file;
    EXPECT_TRUE(file.ParseFromIstream(&f));
    return file;
  }

  grpc::Status create_pd(const std::string& guid) {
    zmapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(guid);
    zmapi::PhysicalDriveCreateReply reply;
    grpc::Status s = svc().PhysicalDriveCreate(nullptr, &req, &reply);
    // The create answers OK overall, so a nonzero per-drive code becomes the status the cases
    // compare.
    if (!s.ok() || reply.pds_size() != 1 || reply.pds(0).code() == 0) return s;
    return grpc::Status(static_cast<StatusCode>(reply.pds(0).code()), reply.pds(0).error_message());
  }
  grpc::Status delete_pd(uint32_t id) {
    zmapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(id);
    zmapi::PhysicalDriveDeleteReply reply;
    grpc::Status s = svc().PhysicalDriveDelete(nullptr, &req, &reply);
    // Likewise, the first per-drive refusal becomes the status.
    if (!s.ok() || reply.failed_pds_size() == 0) return s;
    return grpc::Status(static_cast<StatusCode>(reply.failed_pds(0).code()),
                        reply.failed_pds(0).error_message());
  }
  grpc::Status delete_dg(uint32_t id) {
    auto r = delete_dgs({id});
    if (r.failed_dgs_size() == 0) return grpc::Status::OK;
    return grpc::Status(static_cast<StatusCode>(r.failed_dgs(0).code()), r.failed_dgs(0).error_message());
  }
  grpc::Status delete_vd(uint32_t dg_id, uint32_t vd_id) {
    auto r = delete_vds(dg_id, {vd_id});
    if (r.failed_vds_size() == 0) return grpc::Status::OK;
    return grpc::Status(static_cast<StatusCode>(r.failed_vds(0).code()), r.failed_vds(0).error_message());
  }
  grpc::Status config_edit(zmapi::ConfigEditRequest req) {
    zmapi::ConfigEditReply reply;
    return svc().ConfigEdit(nullptr, &req, &reply);
  }
  grpc::Status config_delete(zmapi::ConfigDeleteRequest req) {
    zmapi::ConfigDeleteReply reply;
    return svc().ConfigDelete(nullptr, &req, &reply);
  }
  static zmapi::ConfigEditRequest led_edit() {
    zmapi::ConfigEditRequest req;
    req.set_type(zmapi::CT_LED);
    // Any accepted value; the led-edit case asks for 7, so its request differs from what is
    // stored.
    req.mutable_led_conf()->set_slot_id_offset(3);
    return req;
  }
  static zmapi::ConfigEditRequest sed_edit(const std::string& guid) {
    zmapi::ConfigEditRequest req;
    req.set_type(zmapi::CT_SED);
    (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = "k3y";
    return req;
  }
  static zmapi::ConfigDeleteRequest sed_delete_all() {
    zmapi::ConfigDeleteRequest req;
    req.set_type(zmapi::CT_SED);
    req.mutable_sed_req()->set_flags(1);  // every key
    return req;
  }
  grpc::Status cc_policy(zmapi::CCPolicy policy) {
    zmapi::CCSetPolicyRequest req;
    req.set_policy(policy);
    zmapi::Void reply;
    return svc().CCSetPolicy(nullptr, &req, &reply);
  }

  using TestService = testing_service::TestService;
};

struct ChangeCase {
  const char* name;
  std::function<grpc::Status()> request;
};

TEST_F(CommitStepTest, EveryChangeTheFileRefusesLeavesEverythingAsBefore) {
  // Stored ahead, so that their removal can be refused.
  ASSERT_TRUE(config_edit(led_edit()).ok());
  ASSERT_TRUE(config_edit(sed_edit(ServiceEnv::nvme_guid(3))).ok());
  ASSERT_TRUE(edit_dg(0, "locating", "start").ok());
  const ChangeCase cases[] = {
      {"create pd", [&] { return create_pd(kNewDrive); }},
      {"delete pd", [&] { return delete_pd(3); }},
      {"pd marker", [&] { return env().edit_pd(3, "marker", "offline"); }},
      {"pd hot spare", [&] { return env().edit_pd(3, "hotspare", "0, 1"); }},
      {"pd locating", [&] { return env().edit_pd(3, "locating", "start"); }},
      {"create dg", [&] { return create_dg(zmapi::DGM_RAID0, {3}); }},
      {"delete dg", [&] { return delete_dg(1); }},
      {"dg rebuild speed", [&] { return edit_dg(0, "rebuild_speed", "low"); }},
      {"dg locating stop", [&] { return edit_dg(0, "locating", "stop"); }},
      {"create vd", [&] { return create_vd(1, 64ull << 20); }},
      {"delete vd", [&] { return delete_vd(0, 0); }},
      {"led edit",
       [&] {
         zmapi::ConfigEditRequest req = led_edit();
         req.mutable_led_conf()->set_slot_id_offset(7);
         return config_edit(req);
       }},
      {"led delete",
       [&] {
         zmapi::ConfigDeleteRequest req;
         req.set_type(zmapi::CT_LED);
         return config_delete(req);
       }},
      {"sed edit", [&] { return config_edit(sed_edit(ServiceEnv::nvme_guid(4))); }},
      {"sed delete", [&] { return config_delete(sed_delete_all()); }},
      {"cc policy", [&] { return cc_policy(zmapi::CCP_AUTO_FIX); }},
      {"cc schedule",
       [&] {
         zmapi::CCSetScheduleModeRequest req;
         req.set_mode(zmapi::CCS_WEEKLY);
         req.set_base_epoch(1234567);
         zmapi::Void reply;
         return svc().CCSetScheduleMode(nullptr, &req, &reply);
       }},
      {"cc excluded",
       [&] {
         zmapi::CCSetExcludedDGsRequest req;
         req.add_dg_ids(1);
         zmapi::Void reply;
         return svc().CCSetExcludedDGs(nullptr, &req, &reply);
       }},
      {"cc manual task",
       [&] {
         zmapi::CCStartManualTaskRequest req;
         req.add_dg_ids(0);
         zmapi::Void reply;
         return svc().CCStartManualTask(nullptr, &req, &reply);
       }},
  };
  const zmapi::ZemraConfig file_before = stored_file();
  const auto driver_before = env().host().load_state("driver");
  env().host().faults().add({.op = "WriteFile", .target = "zemra.conf", .error = 112, .count = -1});
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Runtime snapshot and failed-save count, taken right before each request.
    const std::string running = runtime();
    const size_t refusals = events(40013).size();
    const grpc::Status s = c.request();
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "Failed to save the configuration");
    EXPECT_GT(events(40013).size(), refusals);

    zmapi::ZemraConfig now = env().store();
    now.set_config_epoch(file_before.config_epoch());
    // The store equals the file apart from the epoch, and the file still holds what it held before
    // the first request.
    EXPECT_TRUE(MessageDifferencer::Equals(now, file_before)) << now.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(stored_file(), file_before));
    // Every runtime field in the snapshot is back.
    EXPECT_EQ(runtime(), running);
    // The driver holds the same groups and drives. (A refused group
    // deletion has the group reset once more: the failed save's kick
    // staged the slot without it.)
    const auto driver = env().host().load_state("driver");
    // Each group the driver held is still there with its block count.
    ASSERT_EQ(driver["drive_groups"].size(), driver_before["drive_groups"].size());
    for (const auto& [id, group] : driver_before["drive_groups"].items())
      EXPECT_EQ(driver["drive_groups"][id]["block_num"], group["block_num"]) << "DG" << id;
    EXPECT_EQ(driver["virtual_drives"].size(), driver_before["virtual_drives"].size());
  }
  env().host().faults().clear();
}

// The change notice of a save names every kind; a request refused by its
// checks neither saves nor tells the notifier anything.
TEST_F(CommitStepTest, ChangeNoticeNamesEveryKindAndRefusedChecksSendNone) {
  // A save's notice must name all four kinds.
  const std::vector<zmapiv2::ResourceType> every{zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG,
                                                 zmapiv2::ZEMRA_VD, zmapiv2::ZEMRA_CC};
  // These run in order and build on each other: create pd makes drive 5, which the locating and
  // delete-pd cases use; delete vd removes the VD1 made just before; DG1 has no virtual drive, so
  // it can be deleted.
  const ChangeCase changes[] = {
      {"create pd", [&] { return create_pd(kNewDrive); }},
      {"pd locating", [&] { return env().edit_pd(5, "locating", "start"); }},
      {"pd hot spare", [&] { return env().edit_pd(3, "hotspare", "global"); }},
      {"dg rebuild speed", [&] { return edit_dg(1, "rebuild_speed", "low"); }},
      {"create vd", [&] { return create_vd(0, 64ull << 20); }},
      {"delete vd", [&] { return delete_vd(0, 1); }},
      {"delete dg", [&] { return delete_dg(1); }},
      {"delete pd", [&] { return delete_pd(5); }},
      {"cc policy", [&] { return cc_policy(zmapi::CCP_AUTO_FIX); }},
      {"led edit", [&] { return config_edit(led_edit()); }},
  };
  for (const ChangeCase& c : changes) {
    SCOPED_TRACE(c.name);
    // take() drains notices left by earlier steps.
    env().notices.take();
    const uint64_t epoch = env().store().config_epoch();
    ASSERT_TRUE(c.request().ok());
    // Each save raises the epoch.
    EXPECT_GT(env().store().config_epoch(), epoch);
    // The save's notice (drives whose state moved send their own as well).
    const auto notices = env().notices.take();
    // Other notices may arrive as well; one of them must name every kind.
    EXPECT_NE(std::find(notices.begin(), notices.end(), every), notices.end());
  }

  // Each is refused by the handler's own checks: unknown group, the speed already set, unknown
  // locating value, a size beyond the group, a group that has a virtual drive, and a drive in use.
  const ChangeCase refused[] = {
      {"unknown dg", [&] { return edit_dg(9, "rebuild_speed", "low"); }},
      {"same speed", [&] { return edit_dg(0, "rebuild_speed", "high"); }},
      {"bad locating", [&] { return env().edit_pd(3, "locating", "blink"); }},
      {"vd too big", [&] { return create_vd(0, 64 * kGiB); }},
      {"dg with vd", [&] { return delete_dg(0); }},
      {"used pd", [&] { return delete_pd(0); }},
  };
  for (const ChangeCase& c : refused) {
    SCOPED_TRACE(c.name);
    env().notices.take();
    const uint64_t epoch = env().store().config_epoch();
    const std::string running = runtime();
    EXPECT_NE(c.request().error_code(), StatusCode::OK);
    // No epoch change, no notice and no runtime change.
    EXPECT_EQ(env().store().config_epoch(), epoch);
    EXPECT_EQ(env().notices.count(), 0u);
    EXPECT_EQ(runtime(), running);
  }
}

}  // namespace
}  // namespace zemra
