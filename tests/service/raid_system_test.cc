// A RAID5 built over the API of the real zemra_server on a simulated host:
// drives created by NQN, a drive group with a hot spare, a virtual drive,
// the on-drive configuration copies, a restart and the deletion order.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "hostsim/storage.h"
#include "tests/service/raid_api_fixture.h"

namespace {

namespace fs = std::filesystem;
using hostsim::json;

constexpr uint64_t kDriveBytes = 2ull << 30;
constexpr uint64_t kReserve = 64ull << 20;

class RaidOverApi : public zemra_test::RaidApiTest {
 protected:
  RaidOverApi() : RaidApiTest("zemra_raid_sys_", kDriveBytes) {}

  // Drive id -> (uuid, state, drive group).
  std::map<uint32_t, std::tuple<uint64_t, int, int>> drives() {
    zmapi::PhysicalDriveListRequest req;
    req.set_all(true);
    zmapi::PhysicalDriveListReply reply;
    EXPECT_TRUE(stub_->PhysicalDriveList(ctx().get(), req, &reply).ok());
    std::map<uint32_t, std::tuple<uint64_t, int, int>> out;
    for (const auto& d : reply.physical_drives())
      out[d.pd_id()] = {d.uuid(), d.state(), d.dg_id()};
    return out;
  }
  // Virtual-drive id -> uuid of drive group 0.
  std::map<int32_t, uint64_t> virtual_drives() {
    zmapi::VirtualDriveListRequest req;
    req.set_all(true);
    zmapi::VirtualDriveListReply reply;
    EXPECT_TRUE(stub_->VirtualDriveList(ctx().get(), req, &reply).ok());
    std::map<int32_t, uint64_t> out;
    for (const auto& v : reply.virtual_drives()) out[v.vd_id()] = v.uuid();
    return out;
  }
  // Whether the configuration copy header starts at `offset` of a drive's disk.
  bool copy_at(int drive, uint64_t offset) {
    const json d = hostsim::find_disk(host_->description(), "nvme" + std::to_string(drive));
    std::ifstream f(host_->dir() / d.value("file", std::string()), std::ios::binary);
    char magic[16] = {};
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(magic, sizeof magic);
    return std::string(magic, 15) == "ZemraWorx Magic";
  }
};

TEST_F(RaidOverApi, Raid5WithHotSpareSurvivesARestart) {
  start();
  if (HasFatalFailure()) return;

  build_raid5_with_spare(256ull << 20);
  if (HasFatalFailure()) return;

  const auto before = drives();
  ASSERT_EQ(before.size(), 4u);
  for (uint32_t id : {0u, 1u, 2u}) EXPECT_EQ(std::get<2>(before.at(id)), 0) << id;
  EXPECT_EQ(std::get<1>(before.at(3)), zmapi::PDS_HOTSPARE);
  const auto vds_before = virtual_drives();
  ASSERT_EQ(vds_before.size(), 1u);

  // Every drive carries the configuration copy at its size - 64 MiB, which
  // is where its usable sectors end.
  for (int i = 0; i < 4; ++i) {
    zmapi::PhysicalDriveDescribeRequest dreq;
    dreq.set_pd_id(i);
    zmapi::PhysicalDriveDescribeReply drep;
    ASSERT_TRUE(stub_->PhysicalDriveDescribe(ctx().get(), dreq, &drep).ok());
    EXPECT_EQ(drep.physical_drive().sector_num() * 512, kDriveBytes - kReserve) << i;
    EXPECT_TRUE(copy_at(i, kDriveBytes - kReserve)) << i;
  }

  // Deleting in the wrong order is refused, and changes nothing.
  zmapi::PhysicalDriveDeleteRequest pd_del;
  pd_del.add_pd_ids(0);
  zmapi::PhysicalDriveDeleteReply pd_del_reply;
  ASSERT_TRUE(stub_->PhysicalDriveDelete(ctx().get(), pd_del, &pd_del_reply).ok());
  ASSERT_EQ(pd_del_reply.failed_pds_size(), 1);
  EXPECT_EQ(pd_del_reply.failed_pds(0).code(), 9u);
  EXPECT_EQ(pd_del_reply.failed_pds(0).error_message(), "PD0 is still used by DG0");
  zmapi::DriveGroupDeleteRequest dg_del;
  dg_del.add_dg_ids(0);
  zmapi::DriveGroupDeleteReply dg_del_reply;
  ASSERT_TRUE(stub_->DriveGroupDelete(ctx().get(), dg_del, &dg_del_reply).ok());
  ASSERT_EQ(dg_del_reply.failed_dgs_size(), 1);
  EXPECT_EQ(dg_del_reply.failed_dgs(0).code(), 9u);
  EXPECT_EQ(dg_del_reply.failed_dgs(0).error_message(), "DG0 still has 1VD(s)");

  stop();
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  const auto after = drives();
  EXPECT_EQ(after, before);
  EXPECT_EQ(virtual_drives(), vds_before);
  stop();
}

// A second program on the same host ends before it touches anything: the
// running one keeps its drives, events, LEDs, logs and configuration.
TEST_F(RaidOverApi, SecondServerOnTheHostEndsAtOnce) {
  start();
  if (HasFatalFailure()) return;
  build_raid5_with_spare(256ull << 20);
  if (HasFatalFailure()) return;

  auto events = [&] {
    zmapi::EventListReply reply;
    EXPECT_TRUE(stub_->EventList(ctx().get(), zmapi::EventListRequest(), &reply).ok());
    return reply.event_list_size();
  };
  const auto drives_before = drives();
  const int events_before = events();
  const std::string conf = zemra_test::read_text(install_ / "conf" / "zemra.conf");
  const std::string log = log_text();
  const std::string stdout_log = zemra_test::read_text(install_ / "logs" / "zemra_server.stdout.log");
  const json bmc = host_->load_state("bmc");
  ASSERT_FALSE(conf.empty());

  const fs::path err = root_ / "second.err";
  zemra_test::Proc second = zemra_test::start_server(
      root_, {"debug", "-p", std::to_string(zemra_test::free_port())}, [&] {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
      });
  EXPECT_EQ(second.wait(std::chrono::seconds(5)), 1);
  EXPECT_EQ(zemra_test::read_text(err), "Another zemra_server is running on this host (pid " +
                                            std::to_string(server_.pid) + ")\n");

  EXPECT_EQ(drives(), drives_before);
  EXPECT_EQ(std::get<1>(drives_before.at(3)), zmapi::PDS_HOTSPARE);
  EXPECT_EQ(events(), events_before);
  EXPECT_EQ(zemra_test::read_text(install_ / "conf" / "zemra.conf"), conf);
  EXPECT_EQ(zemra_test::read_text(install_ / "logs" / "zemra_server.stdout.log"), stdout_log);
  // The running one may go on logging; the second wrote nothing.
  const std::string log_after = log_text();
  EXPECT_EQ(log_after.substr(0, log.size()), log);
  EXPECT_EQ(log_after.find("startup!", log.size()), std::string::npos);
  EXPECT_EQ(host_->load_state("bmc"), bmc);
  stop();
  if (HasFatalFailure()) return;

  // Once the first has ended, the next one starts.
  start();
}

// Request text reaches the log escaped, one call on one line, and a long
// one comes back cut in the refusal instead of overflowing the reply header.
TEST_F(RaidOverApi, RequestTextIsEscapedInTheLogAndCutInReplies) {
  start();
  if (HasFatalFailure()) return;
  const std::string forged = "[2026-01-01 00:00:00.000] [zemra_server] [info] FAKE LINE";
  zmapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs("nqn.x\n" + forged);
  create.add_nvme_devs(std::string("nqn.y\0nul", 10));
  zmapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(stub_->PhysicalDriveCreate(ctx().get(), create, &created).ok());
  ASSERT_EQ(created.pds_size(), 2);
  EXPECT_NE(created.pds(0).code(), 0);

  const std::string log = log_text();
  EXPECT_NE(log.find("nqn.x\\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("nqn.y\\x00nul"), std::string::npos);
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);
  EXPECT_EQ(log.find('\0'), std::string::npos);

  zmapi::PhysicalDriveEditRequest edit;
  edit.set_pd_id(0);
  edit.set_attr(std::string(70000, 'a'));
  edit.set_val("x");
  zmapi::PhysicalDriveCreateRequest pd0;
  pd0.add_nvme_devs(zemra_test::nvme_nqn(0));
  ASSERT_TRUE(stub_->PhysicalDriveCreate(ctx().get(), pd0, &created).ok());
  zmapi::PhysicalDriveEditReply edited;
  const grpc::Status s = stub_->PhysicalDriveEdit(ctx().get(), edit, &edited);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
  EXPECT_EQ(s.error_message(), "Unknown attribute: " + std::string(400 - 19, 'a') + "... (70019 bytes)");
  stop();
}

}  // namespace
