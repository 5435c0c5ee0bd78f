// A virtual drive's data lives on its group's members: written through the
// drive's disk, the service stopped (which removes the disk) and started
// again (which makes it anew), every block reads back, and the new disk takes
// writes. The group's queues are served by the service's device kernels on
// the members' controllers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace
