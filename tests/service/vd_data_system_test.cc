// A virtual drive's data lives on its group's members: written through the
// drive's disk, the service stopped (which removes the disk) and started
// again (which makes it anew), every block reads back, and the new disk takes
// writes. The group's queues are served by the service's device kernels on
// the members' controllers. A consistency check reads the members' bytes: it
// finds a block corrupted on a member's file, names where it is, repairs it,
// and writes made while a check runs read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostsim/data_faults.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"
#include "tests/service/raid_api_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace win = hostsim::win;

constexpr uint64_t kDriveBytes = 256ull << 20;
constexpr uint64_t kVdBytes = 16ull << 20;
constexpr uint64_t kChunk = 1 << 20;  // the size of the rewrite after the restart

class VdData : public zemra_test::RaidApiTest {
 protected:
  VdData() : RaidApiTest("zemra_vd_data_sys_", kDriveBytes) {}

  // One 4096-byte block of a drive's backing file.
  std::vector<uint8_t> drive_block(const std::string& drive, uint64_t block) {
    hostsim::json d = hostsim::find_disk(*host_->view(), drive);
    std::vector<uint8_t> out(4096);
    std::ifstream f(host_->path(d.value("file", std::string())), std::ios::binary);
    f.seekg(std::streamoff(block * 4096));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    if (!f) out.clear();
    return out;
  }
  // Where DG0/VD0 starts in group blocks, as the driver keeps it.
  uint64_t vd_block_offset() {
    hostsim::json d = host_->load_state("driver");
    return d["virtual_drives"]["0"].value("block_offset", uint64_t{0});
  }
  zmapi::CCTask cc_task() {
    zmapi::CCDescribeReply r;
    EXPECT_TRUE(stub_->CCDescribe(ctx().get(), zmapi::Void(), &r).ok());
    return r.cur_task();
  }
  void start_check() {
    zmapi::CCStartManualTaskRequest req;
    req.add_dg_ids(0);
    req.set_policy(zmapi::CCP_AUTO_FIX);
    zmapi::Void v;
    grpc::Status s = stub_->CCStartManualTask(ctx().get(), req, &v);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  // The check started last has ended, within `limit`.
  bool check_ended(std::chrono::seconds limit) {
    return zemra_test::until(limit, [&] { return !cc_task().running(); });
  }
  void rebuild_speed(const std::string& speed) {
    zmapi::DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr("rebuild_speed");
    req.set_val(speed);
    zmapi::DriveGroupEditReply r;
    grpc::Status s = stub_->DriveGroupEdit(ctx().get(), req, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  // The consistency-check events (types 20011-20030 and 30006/30007) so far.
  std::vector<zmapi::EventInfo> cc_events() {
    zmapi::EventListRequest req;
    req.set_endtime(~uint64_t{0} >> 1);
    zmapi::EventListReply r;
    EXPECT_TRUE(stub_->EventList(ctx().get(), req, &r).ok());
    std::vector<zmapi::EventInfo> out;
    for (const auto& e : r.event_list())
      if ((e.event_type() >= 20011 && e.event_type() <= 20030) || e.event_type() == 30006 ||
          e.event_type() == 30007)
        out.push_back(e);
    return out;
  }
  static std::vector<uint8_t> pattern(uint64_t seed) {
    std::vector<uint8_t> data(kVdBytes);
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = i * 0x9E3779B97F4A7C15ull + seed;
      std::memcpy(data.data() + i, &v, 8);
    }
    return data;
  }
  static size_t wrong_blocks(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    size_t wrong = 0;
    for (size_t b = 0; b < want.size() / 4096; ++b)
      if (got.size() != want.size() || std::memcmp(got.data() + b * 4096, want.data() + b * 4096, 4096)) ++wrong;
    return wrong;
  }
};

TEST_F(VdData, EveryBlockReadsBackAfterTheServiceStopsAndStarts) {
  hostsim::Host::set_current(host_);
  start();
  build_raid5_with_spare(kVdBytes);
  std::string path = vd_disk_path();
  ASSERT_FALSE(path.empty());

  std::vector<uint8_t> data(kVdBytes);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = i * 0x9E3779B97F4A7C15ull + 1;
    std::memcpy(data.data() + i, &v, 8);
  }
  ASSERT_TRUE(whole_disk(path, data, true)) << "error " << win::GetLastError();

  stop();
  start();
  path = vd_disk_path();
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> back(kVdBytes);
  ASSERT_TRUE(whole_disk(path, back, false));
  size_t wrong = 0;
  for (size_t b = 0; b < kVdBytes / 4096; ++b)
    if (std::memcmp(back.data() + b * 4096, data.data() + b * 4096, 4096)) ++wrong;
  EXPECT_EQ(wrong, 0u) << "of " << kVdBytes / 4096 << " blocks";

  // The disk made again is not write-protected by what the stop set.
  std::vector<uint8_t> head(kChunk, 0x42);
  EXPECT_TRUE(whole_disk(path, head, true));
  hostsim::Host::set_current(nullptr);
}

// RAID5 of nvme0..nvme2 (members 0..2): the parity of stripe s is on member
// 2 - s % 3, its data columns on the members after it; a stripe holds group
// blocks 2s and 2s + 1.
TEST_F(VdData, ACheckRepairsACorruptedBlockAndWritesDuringACheckReadBack) {
  hostsim::Host::set_current(host_);
  start();
  build_raid5_with_spare(kVdBytes);
  const std::string path = vd_disk_path();
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> first = pattern(3);
  ASSERT_TRUE(whole_disk(path, first, true)) << "error " << win::GetLastError();

  // The parity block of a stripe inside the virtual drive, on nvme1.
  const uint64_t offset = vd_block_offset();
  uint64_t s = (offset + 1) / 2 + 100;
  while (s % 3 != 1) ++s;
  ASSERT_LT(2 * s + 1, offset + kVdBytes / 4096);
  std::string error;
  ASSERT_EQ(hostsim::corrupt_blocks(*host_, "nvme1", s, 1, &error), 0) << error;

  start_check();
  ASSERT_TRUE(check_ended(120s));
  auto events = cc_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_type(), 20027u);
  EXPECT_EQ(events[1].event_type(), 30006u);  // fixed, inside VD0
  auto keys = events[1].event_keys();
  EXPECT_EQ(keys["dg_offset"], std::to_string(2 * s) + "~" + std::to_string(2 * s + 1));
  EXPECT_EQ(keys["vd_id"], "0");
  EXPECT_EQ(keys["vd_offset"], std::to_string(2 * s - offset) + "~" + std::to_string(2 * s + 1 - offset));
  EXPECT_EQ(events[2].event_type(), 20030u);
  // The parity was written anew from the data: a plain XOR of the others.
  std::vector<uint8_t> p = drive_block("nvme1", s), a = drive_block("nvme0", s), b = drive_block("nvme2", s);
  ASSERT_EQ(p.size(), 4096u);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(p[i], uint8_t(a[i] ^ b[i])) << "byte " << i;
  std::vector<uint8_t> back(kVdBytes);
  ASSERT_TRUE(whole_disk(path, back, false));
  EXPECT_EQ(wrong_blocks(back, first), 0u);

  // A slow second check: the virtual drive is written over while it runs;
  // the writes read back, and the check finds nothing to fix.
  rebuild_speed("low");
  start_check();
  ASSERT_TRUE(zemra_test::until(30s, [&] {
    auto t = cc_task();
    return t.sub_tasks_size() == 1 && t.sub_tasks(0).cur_pos() > 0;
  }));
  std::vector<uint8_t> second = pattern(11);
  ASSERT_TRUE(whole_disk(path, second, true)) << "error " << win::GetLastError();
  ASSERT_TRUE(whole_disk(path, back, false));
  EXPECT_EQ(wrong_blocks(back, second), 0u);
  EXPECT_TRUE(cc_task().running()) << "the writes did not overlap the check";
  rebuild_speed("high");
  ASSERT_TRUE(check_ended(120s));
  events = cc_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].event_type(), 20027u);
  EXPECT_EQ(events[4].event_type(), 20030u);
  ASSERT_TRUE(whole_disk(path, back, false));
  EXPECT_EQ(wrong_blocks(back, second), 0u);
  hostsim::Host::set_current(nullptr);
}

}  // namespace
