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
constexpr uint64_t kChunk = 1 << 20;

class VdData : public zemra_test::RaidApiTest {
 protected:
  VdData() : RaidApiTest("zemra_vd_data_sys_", kDriveBytes) {}

  // \\.\PHYSICALDRIVEn of the group's virtual disk, once it is there.
  std::string vd_disk_path() {
    std::string path;
    zemra_test::until(10s, [&] {
      for (const auto& d : hostsim::section(*host_->view(), "disks"))
        if (d.value("kind", std::string()) == "virtual" && d.contains("vd_key"))
          path = "\\\\.\\PHYSICALDRIVE" + std::to_string(d.value("device_number", 0));
      return !path.empty();
    });
    return path;
  }

  // Reads or writes the whole drive in 1 MiB requests; false at the first failure.
  bool whole_drive(const std::string& path, std::vector<uint8_t>& data, bool write) {
    win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING,
                                     0, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (uint64_t off = 0; ok && off < data.size(); off += kChunk) {
      win::DWORD n = 0;
      ok = write ? win::WriteFile(h, data.data() + off, win::DWORD(kChunk), &n, nullptr)
                 : win::ReadFile(h, data.data() + off, win::DWORD(kChunk), &n, nullptr);
      ok = ok && n == kChunk;
    }
    win::CloseHandle(h);
    return ok;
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
  ASSERT_TRUE(whole_drive(path, data, true)) << "error " << win::GetLastError();

  stop();
  start();
  path = vd_disk_path();
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> back(kVdBytes);
  ASSERT_TRUE(whole_drive(path, back, false));
  size_t wrong = 0;
  for (size_t b = 0; b < kVdBytes / 4096; ++b)
    if (std::memcmp(back.data() + b * 4096, data.data() + b * 4096, 4096)) ++wrong;
  EXPECT_EQ(wrong, 0u) << "of " << kVdBytes / 4096 << " blocks";

  // The disk made again is not write-protected by what the stop set.
  std::vector<uint8_t> head(kChunk, 0x42);
  EXPECT_TRUE(whole_drive(path, head, true));
  hostsim::Host::set_current(nullptr);
}

}  // namespace
