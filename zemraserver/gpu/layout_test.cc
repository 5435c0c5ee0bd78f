/*
 * Tests that pin down the layout of the queue-pair table and the IPC page. They check how drive
 * instances and drive groups map to table indexes, which indexes are refused, and that the table
 * starts as all ones. They also check where init_qp_entry puts the doorbells and how much queue
 * memory it clears, and where clear_ipc_page and the group slots place their bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zemraserver/gpu/ipc_page.h"

namespace zemra {
namespace {

TEST(QpTable, DriveAndGroupIndexes) {
  // Drive entries come first, 65 per instance, with qids starting at 1: index = instance x 65 +
  // qid - 1. So instance 3 qid 7 gives 195 + 6 = 201, and instance 31 qid 65 gives the last drive
  // entry, 2079.
  EXPECT_EQ(drive_qp_index(0, 1), 0);
  EXPECT_EQ(drive_qp_index(3, 7), 3 * 65 + 6);
  EXPECT_EQ(drive_qp_index(31, 65), 2079);
  // Group entries follow from 2080, 128 per group: group 2 qid 5 gives 2080 + 256 + 4 = 2340.
  // Group 3 qid 128 gives 2591, so the whole table holds 2592 entries.
  EXPECT_EQ(dg_qp_index(0, 1), 2080);
  EXPECT_EQ(dg_qp_index(2, 5), 2080 + 2 * 128 + 4);
  EXPECT_EQ(dg_qp_index(3, 128), 2591);
}

// Each case crosses one bound: a qid above the owner's count, qid 0, an owner past the last one,
// or a negative owner. Every one of them answers -22.
TEST(QpTable, IndexesPastAnOwnersRangeAreRefused) {
  // qid 66 of instance 0 would be entry 65, the first entry of instance 1.
  for (auto [inst, qid] : std::vector<std::pair<int, int>>{{0, 66}, {0, 0}, {32, 1}, {-1, 1}, {31, 66}})
    EXPECT_EQ(drive_qp_index(inst, qid), -22) << inst << "/" << qid;
  for (auto [dg, qid] : std::vector<std::pair<int, int>>{{0, 129}, {0, 0}, {4, 1}, {-1, 3}})
    EXPECT_EQ(dg_qp_index(dg, qid), -22) << dg << "/" << qid;
}

TEST(QpTable, FilledWithOnesBeforeUse) {
  fill_nvme_qp_table();
  const auto* bytes = reinterpret_cast<const uint8_t*>(nvme_qp_table());
  // Read as 128-byte entries, the three bytes are the table's first byte, a byte inside entry
  // 2079, and the last byte of 2592 entries (2592 x 128 - 1 = 331775).
  for (size_t i : {size_t{0}, size_t{128 * 2079 + 5}, size_t{331775}}) EXPECT_EQ(bytes[i], 0xFF);
}

TEST(QpEntry, DriveGroupDoorbellBytes) {
  // A drive group's doorbell page, stride 4: SQ tail of qid at 8 x qid, CQ head at 8 x qid + 4.
  std::vector<uint8_t> sq(kDgSqBytes, 0xAA), cq(kDgCqBytes, 0xBB);
  // The test expects the third value of each DMARegion to become the entry's sq_addr_p or
  // cq_addr_p.
  DMARegion db{0x10000, 0xB000000000010000ull, 0x7000};
  DMARegion sqr{reinterpret_cast<uint64_t>(sq.data()), 0xB0000000000A0000ull, 0x9000};
  DMARegion cqr{reinterpret_cast<uint64_t>(cq.data()), 0xB0000000000B0000ull, 0xA000};
  NVMeQueuePair e;
  // The entry is filled with all ones first, so the checks below show which bytes init_qp_entry
  // writes and which it leaves alone.
  std::memset(&e, 0xFF, sizeof e);
  init_qp_entry(e, 128, kDgDoorbellStride, db, sqr, cqr, 0);
  EXPECT_EQ(e.qid, 128);
  // The two doorbells sit at 2 x qid x stride and one stride later: 2 x 128 x 4 = 1024 and 1028.
  // The offsets are the same in the host view and the GPU view.
  EXPECT_EQ(e.sq_db_h - db.host, 1024u);
  EXPECT_EQ(e.cq_db_h - db.host, 1028u);
  EXPECT_EQ(e.sq_db_d - db.gpu, 1024u);
  EXPECT_EQ(e.cq_db_d - db.gpu, 1028u);
  EXPECT_EQ(e.sq_addr_p, 0x9000u);
  EXPECT_EQ(e.cq_addr_p, 0xA000u);
  EXPECT_EQ(e.sq_mem_d, sqr.gpu);
  EXPECT_EQ(e.cq_mem_h, cqr.host);
  // A freshly set entry starts at phase 1 with its four device words zeroed.
  EXPECT_EQ(e.phase, 1);
  EXPECT_EQ(e.sq_dev0 | e.sq_dev1 | e.cq_dev0 | e.cq_dev1, 0u);
  // Bytes the host does not own stay as they were.
  EXPECT_EQ(e.dev_byte, 0xFF);
  EXPECT_EQ(e.dev_tail[27], 0xFF);
  // Group queues are 64 KiB and 16 KiB, zeroed whole.
  EXPECT_EQ(sq[kDgSqBytes - 1], 0);
  EXPECT_EQ(cq[kDgCqBytes - 1], 0);
}

TEST(QpEntry, DriveQueueClearsOnlyItsSize) {
  std::vector<uint8_t> sq(kDgSqBytes, 0xAA), cq(kDgCqBytes, 0xBB);
  DMARegion db{0x20000, 0xB000000000020000ull, 0xF0000000};
  NVMeQueuePair e{};
  // With stride 16, qid 3's doorbells land at 96 and 112. With the last argument 1, only the drive
  // queue sizes are cleared, and the byte just past each keeps its fill.
  init_qp_entry(e, 3, 16, db, {reinterpret_cast<uint64_t>(sq.data()), 1, 2},
                {reinterpret_cast<uint64_t>(cq.data()), 3, 4}, 1);
  EXPECT_EQ(e.sq_db_h - db.host, 2u * 3 * 16);
  EXPECT_EQ(e.cq_db_h - db.host, (2u * 3 + 1) * 16);
  EXPECT_EQ(sq[kDriveSqBytes - 1], 0);
  EXPECT_EQ(sq[kDriveSqBytes], 0xAA);
  EXPECT_EQ(cq[kDriveCqBytes - 1], 0);
  EXPECT_EQ(cq[kDriveCqBytes], 0xBB);
}

TEST(IpcPage, ClearedPageHasNoBackgroundGroup) {
  IPCPage page;
  // The page is filled with a nonzero pattern, so any field that clear_ipc_page skipped would show
  // up.
  std::memset(&page, 0x5A, sizeof page);
  clear_ipc_page(page);
  EXPECT_EQ(page.bg_dg_id, -1);
  EXPECT_EQ(page.requested_version, 0u);
  EXPECT_EQ(page.reserved1[570], 0);
  // bg_dg_id's two bytes at 2752 are all ones; the neighbours are zero.
  const auto* b = reinterpret_cast<const uint8_t*>(&page);
  EXPECT_EQ(b[2751], 0);
  EXPECT_EQ(b[2752], 0xFF);
  EXPECT_EQ(b[2753], 0xFF);
  EXPECT_EQ(b[2754], 0);
}

TEST(IpcPage, MemberCountIsByteFourOfASlot) {
  IPCPage page{};
  page.dg_slot[2][4] = 3;
  const auto* b = reinterpret_cast<const uint8_t*>(&page);
  // Slots are 288 bytes each from the start of the page, so slot 2's member count sits at byte 2 x
  // 288 + 4 = 580.
  EXPECT_EQ(b[2 * 288 + 4], 3);
  EXPECT_EQ(slot_member_nr(page.dg_slot[2]), 3);
  EXPECT_EQ(slot_member_nr(page.dg_slot[1]), 0);
}

}  // namespace
}  // namespace zemra
