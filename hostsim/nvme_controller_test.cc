/*
 * Tests the controller by playing the host side of qid 1 by hand. ControllerTest builds a machine
 * with one NVMe drive, records driver instance 0 in the driver state and points a QueueDriver at
 * regions 1025 and 3105 and at the doorbells of the register page. It then starts the controller
 * and opens the backing file, so results are checked byte for byte. The tests cover the opcodes,
 * PRP layouts, queue wrap, range and transfer limits, a pulled drive, injected faults, disable and
 * reset, journaled counts and durability across a power cut. The last test attaches a SCSI disk
 * through the driver interface and drives its queues through the forwarding page.
 */
#include "hostsim/nvme_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hostsim/dma_memory.h"
#include "hostsim/machine.h"
#include "hostsim/nvme_queue.h"
#include "hostsim/nvme_queue_driver.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "hostsim/win.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;
using nvme::Completion;

// 64 MiB is 131072 LBAs of 512 bytes.
constexpr uint64_t kDriveBytes = 64ull << 20;
constexpr uint32_t kPages = 2048;  // 8 MiB of kernel pool for data and PRP lists

// The default qdepth_log2 of 10 is capped to 512 entries by the controller; mdts_pages 1024 allows
// 4 MiB per command.
json drive_machine(int qdepth_log2 = 10, uint32_t lbads = 9) {
  json m = basic_machine();
  m["dma"] = {{"nodes", json::array({0})}, {"kern_pages", kPages}};
  add_nvme_drive(m, 0, kDriveBytes);
  m["nvme_controllers"][0]["query"] = {{"qdepth_log2", qdepth_log2}, {"mdts_pages", 1024}};
  m["nvme_controllers"][0]["lbads"] = lbads;
  return m;
}

// One NVMe drive with driver instance 0, its controller running, and qid 1
// driven by hand.
class ControllerTest : public ::testing::Test {
 protected:
  void start(const json& machine) {
    host_.emplace(machine);
    (*host_)->update_state("driver", [](json& st) {
      st["instances"]["0"] = {{"kind", "nvme"}, {"controller", "nvme0"}, {"disk", "nvme0"},
                              {"nqn", "nqn.2024-01.io.zemra:sim:nvme0"}};
    });
    Host& h = **host_;
    const auto& regions = dma_prealloc_regions(h);
    // Instance 0's default register window; its doorbells start at +0x1000.
    uint8_t* regs = dma_address(h, 0xF0000000, 8192);
    ASSERT_TRUE(regs);
    auto* db = reinterpret_cast<std::atomic<uint32_t>*>(regs + 0x1000);
    // Applies the same 512-entry cap as the controller, so both sides agree on where the queues
    // wrap.
    uint32_t entries = std::min(512u, 1u << machine["nvme_controllers"][0]["query"]["qdepth_log2"].get<int>());
    // db + 2 and db + 3 are qid 1's SQ tail and CQ head with the default stride of 4.
    q_.emplace(dma_address(h, regions[1025], 32768), dma_address(h, regions[3105], 8192), entries, db + 2, db + 3);
    start_nvme_controller(h, 0);
    fd_ = ::open((*host_)->path("disks/nvme0.img").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Page n of the kernel pool (past its page-address table's first page).
  uint64_t page_bus(uint32_t n) { return kDmaBusBase + uint64_t(16 + n) * 4096; }
  // Pages past the first 16 of the pool's bus range.
  uint8_t* page(uint32_t n) { return dma_address(**host_, page_bus(n), 4096); }

  // Takes a fresh cid each time and waits up to 10 s; a timeout fails the test and returns an
  // empty completion.
  Completion run(uint8_t opc, uint64_t slba, uint32_t blocks, uint64_t prp1, uint64_t prp2 = 0,
                 uint32_t cdw10 = 0, uint32_t cdw11 = 0) {
    q_->submit(opc, ++cid_, slba, blocks, prp1, prp2, cdw10, cdw11);
    auto c = q_->next(10s);
    EXPECT_TRUE(c) << "no completion for opcode " << int(opc);
    if (!c) return {};
    EXPECT_EQ(c->cid, cid_);
    EXPECT_EQ(c->sqid, 1);
    return *c;
  }
  std::vector<uint8_t> file_bytes(uint64_t off, size_t len) {
    std::vector<uint8_t> b(len);
    EXPECT_EQ(::pread(fd_, b.data(), len, off_t(off)), ssize_t(len));
    return b;
  }

  std::optional<ScopedHost> host_;
  std::optional<nvme::QueueDriver> q_;
  int fd_ = -1;
  uint16_t cid_ = 0;
};

TEST_F(ControllerTest, EveryOpcodeActsOnTheBackingFile) {
  start(drive_machine());
  std::memset(page(0), 0xA5, 4096);
  EXPECT_EQ(run(0x01, 80, 8, page_bus(0)).status, nvme::kSuccess);  // 4 KiB at byte 40960
  EXPECT_EQ(file_bytes(80 * 512, 4096), std::vector<uint8_t>(4096, 0xA5));
  std::memset(page(1), 0, 4096);
  EXPECT_EQ(run(0x02, 80, 8, page_bus(1)).status, nvme::kSuccess);
  EXPECT_EQ(std::memcmp(page(1), page(0), 4096), 0);
  // Opcode 0 is Flush, which moves no data.
  EXPECT_EQ(run(0x00, 0, 0, 0).status, nvme::kSuccess);

  // Write Zeroes of the second half, then a deallocation of the first half.
  EXPECT_EQ(run(0x08, 84, 4, 0).status, nvme::kSuccess);
  // Write Zeroes of LBAs 84..87 clears bytes 43008..45055, and the first half keeps 0xA5.
  EXPECT_EQ(file_bytes(84 * 512, 2048), std::vector<uint8_t>(2048, 0));
  EXPECT_EQ(file_bytes(80 * 512, 2048), std::vector<uint8_t>(2048, 0xA5));
  uint8_t* ranges = page(2);
  std::memset(ranges, 0, 4096);
  uint32_t len = 4;
  uint64_t slba = 80;
  // A Dataset Management range: length in LBAs at byte 4, starting LBA at byte 8, attributes left
  // zero.
  std::memcpy(ranges + 4, &len, 4);
  std::memcpy(ranges + 8, &slba, 8);
  // cdw10 0 means one range (the count is zero-based); cdw11 bit 2 asks for deallocation.
  EXPECT_EQ(run(0x09, 0, 0, page_bus(2), 0, 0, 0x4).status, nvme::kSuccess);
  // Deallocated blocks read back as zeros from the backing file.
  EXPECT_EQ(file_bytes(80 * 512, 4096), std::vector<uint8_t>(4096, 0));

  // An unknown opcode is refused with Do Not Retry set.
  EXPECT_EQ(run(0x7F, 0, 1, page_bus(0)).status, nvme::kInvalidOpcode | nvme::kDnr);
}

// Data laid out across pages in an order that only the PRPs tell.
TEST_F(ControllerTest, PrpFormsReachTheRightPages) {
  // lbads 12 makes one block one 4 KiB page, so each case moves c.pages pages.
  start(drive_machine(10, 12));
  struct Case {
    const char* name;
    uint32_t pages;
  } cases[] = {{"PRP1 only", 1}, {"PRP1 and PRP2", 2}, {"one list page", 40}, {"chained list pages", 700}};
  uint64_t lba = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Data pages from the end of the pool backwards; lists at its start.
    std::vector<uint64_t> bus(c.pages);
    for (uint32_t i = 0; i < c.pages; ++i) {
      // Counting down from kPages - 20 keeps the data pages clear of the list pages 0 and 1 at the
      // start of the pool.
      bus[i] = page_bus(kPages - 20 - i);
      // Page i is filled with i*7+1 (mod 256), so a page in the wrong place shows up.
      std::memset(dma_address(**host_, bus[i], 4096), int(i * 7 + 1), 4096);
    }
    uint64_t prp2 = c.pages == 2 ? bus[1] : 0;
    if (c.pages > 2) {
      // 511 entries a list page, the last entry chaining to the next page.
      uint32_t left = c.pages - 1, lp = 0, at = 1;
      prp2 = page_bus(lp);
      while (left > 0) {
        auto* list = reinterpret_cast<uint64_t*>(page(lp));
        // More than 512 entries left: 511 go in this page and the last slot chains on; 512 or
        // fewer fill the page with no chain.
        uint32_t n = left > 512 ? 511 : left;
        for (uint32_t k = 0; k < n; ++k) list[k] = bus[at++];
        left -= n;
        if (left > 0) list[511] = page_bus(++lp);
      }
    }
    ASSERT_EQ(run(0x01, lba, c.pages, bus[0], prp2).status, nvme::kSuccess);
    auto disk = file_bytes(lba * 4096, size_t(c.pages) * 4096);
    for (uint32_t i = 0; i < c.pages; ++i) ASSERT_EQ(disk[size_t(i) * 4096 + 100], uint8_t(i * 7 + 1)) << i;
    for (uint32_t i = 0; i < c.pages; ++i) std::memset(dma_address(**host_, bus[i], 4096), 0, 4096);
    ASSERT_EQ(run(0x02, lba, c.pages, bus[0], prp2).status, nvme::kSuccess);
    for (uint32_t i = 0; i < c.pages; ++i)
      ASSERT_EQ(dma_address(**host_, bus[i], 4096)[4095], uint8_t(i * 7 + 1)) << i;
    // Each case writes past the previous one so their data does not overlap.
    lba += c.pages;
  }
  // A PRP outside DMA memory is a transfer error, not a crash.
  EXPECT_EQ(run(0x02, 0, 1, 0x1000).status, nvme::kDataTransferError);
}

TEST_F(ControllerTest, QueuesWrapAndThePhaseFlips) {
  // qdepth_log2 2 gives 4 entries; one slot always stays empty, so 3 commands at most can be in
  // flight.
  start(drive_machine(2));  // 4 entries: 3 commands at most in flight
  std::vector<bool> phases;
  for (int i = 0; i < 9; ++i) {
    Completion c = run(0x00, 0, 0, 0);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.sq_head, (i + 1) % 4);
    phases.push_back(c.phase);
  }
  // The phase starts at 1 and flips each time the 4-entry CQ wraps: completions 0..3 carry 1, 4..7
  // carry 0, and 8 carries 1.
  EXPECT_EQ(phases, (std::vector<bool>{1, 1, 1, 1, 0, 0, 0, 0, 1}));
  // A full queue: three at once, all answered in order.
  for (uint16_t k = 0; k < 3; ++k) q_->submit(0x00, uint16_t(100 + k), 0, 0, 0);
  EXPECT_TRUE(q_->full());
  for (uint16_t k = 0; k < 3; ++k) {
    auto c = q_->next(10s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cid, 100 + k);
  }
}

TEST_F(ControllerTest, RangesPastTheEndAreRefused) {
  start(drive_machine());
  uint64_t last = kDriveBytes / 512 - 1;
  EXPECT_EQ(run(0x02, last, 1, page_bus(0)).status, nvme::kSuccess);
  // Two blocks from the last LBA reach one block past the end.
  EXPECT_EQ(run(0x02, last, 2, page_bus(0)).status, nvme::kLbaOutOfRange | nvme::kDnr);
  EXPECT_EQ(run(0x01, last + 1, 1, page_bus(0)).status, nvme::kLbaOutOfRange | nvme::kDnr);
  // The start plus 8 blocks wraps past 2^64, and such a range must still be refused.
  EXPECT_EQ(run(0x08, ~uint64_t{0} - 2, 8, 0).status, nvme::kLbaOutOfRange | nvme::kDnr);
}

TEST_F(ControllerTest, TransfersAboveTheMaximumAreRefused) {
  json m = drive_machine();
  m["nvme_controllers"][0]["query"]["mdts_pages"] = 2;
  start(m);
  // mdts 2 pages allows 8192 bytes: 16 blocks of 512 fit, and 17 blocks (8704 bytes) are refused.
  EXPECT_EQ(run(0x02, 0, 16, page_bus(0), page_bus(1)).status, nvme::kSuccess);  // 8 KiB
  EXPECT_EQ(run(0x02, 0, 17, page_bus(0), page_bus(2)).status, nvme::kInvalidField | nvme::kDnr);
  // Write Zeroes moves no data, so the transfer limit does not apply to it.
  EXPECT_EQ(run(0x08, 0, 64, 0).status, nvme::kSuccess);  // moves no data
}

TEST_F(ControllerTest, APulledDriveCompletesNothing) {
  start(drive_machine());
  EXPECT_EQ(run(0x00, 0, 0, 0).status, 0);
  ASSERT_EQ(pull_disk(**host_, "nvme0"), 0);
  q_->submit(0x02, 9, 0, 1, page_bus(0));
  // After the pull, refresh marks the drive inactive, so no completion appears.
  EXPECT_FALSE(q_->next(300ms));
}

TEST_F(ControllerTest, AnInjectedMediaErrorIsReturnedOnce) {
  start(drive_machine());
  // 4 KiB block 3 of the drive = LBAs 24..31.
  (*host_)->faults().add({.op = "NvmeIo", .target = "nvme0 read", .count = 1, .block = 3});
  EXPECT_EQ(run(0x02, 16, 8, page_bus(0)).status, nvme::kSuccess);  // block 2: not it
  EXPECT_EQ(run(0x01, 24, 8, page_bus(0)).status, nvme::kSuccess);  // a write: not it
  // LBAs 20..27 overlap block 3, and the rule's count of 1 is used up, so the same read at 24
  // succeeds next.
  EXPECT_EQ(run(0x02, 20, 8, page_bus(0)).status, nvme::kUnrecoveredReadError);
  EXPECT_EQ(run(0x02, 24, 8, page_bus(0)).status, nvme::kSuccess);
  // Writes fail with a write fault; a drive-wide rule fails every command.
  (*host_)->faults().add({.op = "NvmeIo", .target = "nvme0 write", .count = 1, .block = 0});
  EXPECT_EQ(run(0x01, 0, 1, page_bus(0)).status, nvme::kWriteFault);
  (*host_)->faults().add({.op = "NvmeIo", .target = "nvme0 ", .count = -1});
  // A count of -1 never runs out, so even a Flush fails.
  EXPECT_EQ(run(0x00, 0, 0, 0).status, nvme::kInternalError);
}

TEST_F(ControllerTest, ADelayRuleHoldsEveryCommandOfTheDrive) {
  start(drive_machine());
  (*host_)->faults().add({.op = "NvmeIo", .target = "nvme0 ", .mode = FaultMode::kDelay, .count = -1, .delay_ms = 100});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(0x02, 0, 8, page_bus(0)).status, nvme::kSuccess);  // served, late
  EXPECT_EQ(run(0x00, 0, 0, 0).status, nvme::kSuccess);
  // Two commands held 100 ms each; 190 ms leaves slack for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
}

TEST_F(ControllerTest, DisabledUntilReset) {
  start(drive_machine());
  EXPECT_EQ(run(0x00, 0, 0, 0).status, 0);
  nvme_controller_disable(**host_, 0);
  q_->submit(0x00, 50, 0, 0, 0);
  // A disabled controller fetches nothing until a reset.
  EXPECT_FALSE(q_->next(200ms));
  // A reset empties the queues: the host starts again from entry 0.
  nvme_controller_reset(**host_, 0);
  const auto& regions = dma_prealloc_regions(**host_);
  auto* db = reinterpret_cast<std::atomic<uint32_t>*>(dma_address(**host_, 0xF0001000, 4096));
  // Old CQ entries would carry phase bits the fresh QueueDriver could take for new completions, so
  // the CQ is zeroed.
  std::memset(dma_address(**host_, regions[3105], 8192), 0, 8192);
  q_.emplace(dma_address(**host_, regions[1025], 32768), dma_address(**host_, regions[3105], 8192), 512, db + 2,
             db + 3);
  // cids start again with the fresh queue.
  cid_ = 0;
  Completion c = run(0x00, 0, 0, 0);
  // After one command from entry 0, the controller reports SQ head 1, with phase 1 as on a new
  // queue.
  EXPECT_EQ(c.sq_head, 1);
  EXPECT_TRUE(c.phase);
}

TEST_F(ControllerTest, TheJournalKeepsCountsNotCommands) {
  start(drive_machine());
  for (int i = 0; i < 20; ++i) run(0x02, 0, 8, page_bus(0));
  // Counts are written only when the controller is idle, at most once a second, so the test polls.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<json> counts;
  while (std::chrono::steady_clock::now() < deadline) {
    counts = (*host_)->journal().entries("NvmeCounts");
    if (!counts.empty() && counts.back().value("reads", 0) == 20) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back()["reads"], 20);
  // 20 reads of 8 blocks of 512 bytes is 20 * 4096 = 81920 bytes.
  EXPECT_EQ(counts.back()["read_bytes"], 20 * 4096);
  // Throttling keeps 20 commands to at most two journal lines.
  EXPECT_LE(counts.size(), 2u);
}

// What a controller wrote lasts a power cut only once a Flush followed it;
// the bytes flushed before come back, not zeros.
TEST_F(ControllerTest, WritesOutlivePowerCutOnlyOnceFlushed) {
  struct Case {
    const char* name;
    uint8_t opc;  // Write or Write Zeroes
    bool flush;
    // The byte expected at slba after the power cut.
    uint8_t after;
  } cases[] = {{"write", 0x01, false, 0x11},
               {"write, flush", 0x01, true, 0x22},
               {"write zeroes", 0x08, false, 0x11},
               {"write zeroes, flush", 0x08, true, 0x00}};
  const uint64_t slba = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A power cut resets the controllers too: a fresh machine per case.
    if (fd_ >= 0) ::close(fd_);
    // The QueueDriver points into host memory, so it goes before the host.
    q_.reset();
    host_.reset();
    start(drive_machine());
    std::memset(page(0), 0x11, 4096);
    ASSERT_EQ(run(0x01, slba, 8, page_bus(0)).status, nvme::kSuccess);
    // The first write is flushed, so 0x11 is the state the power cut falls back to.
    ASSERT_EQ(run(0x00, 0, 0, 0).status, nvme::kSuccess);
    std::memset(page(0), 0x22, 4096);
    // Write Zeroes carries no data pointer.
    ASSERT_EQ(run(c.opc, slba, 8, c.opc == 0x01 ? page_bus(0) : 0).status, nvme::kSuccess);
    if (c.flush) ASSERT_EQ(run(0x00, 0, 0, 0).status, nvme::kSuccess);
    ASSERT_EQ(power_cut(**host_), 0);
    EXPECT_EQ(file_bytes(slba * 512, 4096), std::vector<uint8_t>(4096, c.after));
  }
}

}  // namespace
}  // namespace hostsim

namespace hostsim {
namespace {

// A SCSI disk attached as a block device: the driver's emulation serves its
// queues (in host memory, doorbells in the forwarding page) in the same
// formats, with 512-byte blocks.
TEST(HostQueues, ABlockDevicesQueuesAreServedAgainstItsDisk) {
  json m = basic_machine();
  // A 64-page kernel pool is enough for one data buffer.
  m["dma"] = {{"nodes", json::array({0})}, {"kern_pages", 64}};
  add_scsi_disk(m, {{"id", "scsi0"}, {"size", 256ull << 20}});
  ScopedHost host(m);
  std::string pdo;
  for (const auto& d : section(*host->view(), "devices"))
    if (d.value("disk", std::string()) == "scsi0") pdo = d["properties"].value("PDOName", std::string());
  ASSERT_FALSE(pdo.empty());
  std::vector<uint8_t> in(776, 0), out(776, 0);
  uint32_t queues = 65;
  // The queue count goes at byte 4 of the request.
  std::memcpy(in.data() + 4, &queues, 4);
  // Each name character goes at an even offset from byte 264, with its high byte left zero.
  for (size_t i = 0; i < pdo.size(); ++i) in[264 + 2 * i] = uint8_t(pdo[i]);
  win::HANDLE drv = win::CreateFileA(kDriverInterfacePath, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drv, win::INVALID_HANDLE_VALUE);
  win::DWORD ret = 0;
  ASSERT_TRUE(win::DeviceIoControl(drv, 0x42424, in.data(), 776, out.data(), 776, &ret, nullptr));
  uint32_t inst;
  // The reply's first word is the driver instance the disk was given.
  std::memcpy(&inst, out.data(), 4);

  const auto& regions = dma_prealloc_regions(*host);
  // The emulation's doorbells are in the instance's forwarding page with stride 4, so qid 1 uses
  // words 2 and 3.
  auto* db = reinterpret_cast<std::atomic<uint32_t>*>(dma_address(*host, regions[5185 + inst], 4096));
  // qid 1's SQ and CQ regions for this instance, with 512 entries as the emulation uses.
  nvme::QueueDriver q(dma_address(*host, regions[1025 + inst * 65], 32768),
                      dma_address(*host, regions[3105 + inst * 65], 8192), 512, db + 2, db + 3);
  uint64_t buf = kDmaBusBase + 20 * 4096;
  std::memset(dma_address(*host, buf, 4096), 0x6C, 4096);
  q.submit(0x01, 1, 8, 8, buf);  // 4 KiB at byte 4096
  auto c = q.next(10s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 0);
  int fd = ::open(host->path("disks/scsi0.img").c_str(), O_RDONLY);
  std::vector<uint8_t> disk(4096);
  ASSERT_EQ(::pread(fd, disk.data(), 4096, 4096), 4096);
  EXPECT_EQ(disk, std::vector<uint8_t>(4096, 0x6C));
  // The start LBA, 524288, is one past the end of the 256 MiB disk.
  q.submit(0x02, 2, (256ull << 20) / 512, 1, buf);
  c = q.next(10s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, nvme::kLbaOutOfRange | nvme::kDnr);
  // Never flushed: a power cut takes the write back.
  ASSERT_EQ(power_cut(*host), 0);
  ASSERT_EQ(::pread(fd, disk.data(), 4096, 4096), 4096);
  ::close(fd);
  // The unflushed write is gone and the bytes read back as zeros.
  EXPECT_EQ(disk, std::vector<uint8_t>(4096, 0));
  win::CloseHandle(drv);
}

}  // namespace
}  // namespace hostsim
