/*
 * Runs NVMe I/O commands against a namespace's backing file. serve goes through each queue pair
 * and takes the entries from its own sq_head up to the host's tail doorbell, as long as the
 * completion queue has room. For each entry it calls execute, updates the Counts, and posts a
 * 16-byte completion carrying the current phase bit. execute checks the opcode, NSID, LBA range
 * and transfer size, then asks the host's fault rules. It then builds iovecs from the PRPs with
 * prp_ranges and moves the data with full_io, or zeroes ranges with zero_range. A WriteRecord is
 * held across each write or zeroing, and Flush calls fdatasync and then note_flushed.
 */
#include "hostsim/nvme_queue.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostsim/dma_memory.h"
#include "hostsim/dma_wait.h"
#include "hostsim/durability.h"
#include "hostsim/host.h"

namespace hostsim::nvme {

namespace {

// Memory page size for PRPs: every PRP after the first must be aligned to it.
constexpr uint64_t kPage = 4096;

// Reads a value in host byte order through memcpy, so `off` needs no alignment.
template <class T>
T get(const uint8_t* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

// The host ranges of a transfer of `len` bytes described by PRP1/PRP2, with
// contiguous pages joined. False when a pointer is misaligned or outside the
// DMA arena.
bool prp_ranges(const DmaMemory& mem, uint64_t prp1, uint64_t prp2, uint64_t len, std::vector<iovec>& iov) {
  iov.clear();
  // Maps a bus range to host memory and fails when dma_address rejects it. A range that starts
  // where the previous iovec ends is merged into it, so consecutive PRP pages usually become one
  // iovec.
  auto add = [&](uint64_t bus, uint64_t n) {
    uint8_t* h = dma_address(mem, bus, n);
    if (!h) return false;
    if (!iov.empty() && static_cast<uint8_t*>(iov.back().iov_base) + iov.back().iov_len == h) {
      iov.back().iov_len += n;
      return true;
    }
    iov.push_back({h, n});
    return true;
  };
  // PRP1 may start inside a page, so the first piece runs only to that page's end. Example: prp1
  // 0x10200 and len 8192 give first = 3584, which leaves 4608 bytes and so needs a list.
  uint64_t first = std::min(len, kPage - (prp1 & (kPage - 1)));
  if (!add(prp1, first)) return false;
  uint64_t left = len - first;
  if (left == 0) return true;
  // When the rest fits in one page, PRP2 is a plain page-aligned data pointer, not a list pointer.
  if (left <= kPage) {
    if (prp2 & (kPage - 1)) return false;
    return add(prp2, left);
  }
  // PRP2 points into a list page; its last entry chains to the next page
  // while more than one entry is still needed.
  if (prp2 & 7) return false;
  uint64_t list = prp2;
  while (left > 0) {
    const uint8_t* page = dma_address(mem, list & ~(kPage - 1), kPage);
    if (!page) return false;
    // Reading starts at the entry PRP2 points to. The list page's last slot is index 511.
    size_t i = (list & (kPage - 1)) / 8, last = kPage / 8 - 1;
    for (; i <= last && left > 0; ++i) {
      uint64_t e = get<uint64_t>(page, i * 8);
      // The last slot is a chain pointer only while more than one page is still to be described.
      // When one page or less remains, that slot is the final data entry.
      if (i == last && left > kPage) {  // the chain pointer
        if (e & 7) return false;
        list = e;
        break;
      }
      // List entries must be page-aligned, unlike PRP1.
      if (e & (kPage - 1)) return false;
      uint64_t n = std::min(left, kPage);
      if (!add(e, n)) return false;
      left -= n;
    }
  }
  return true;
}

bool full_io(int fd, std::vector<iovec>& iov, uint64_t off, bool write) {
  // Repeats preadv/pwritev until every iovec is done, passing at most IOV_MAX entries per call.
  // EINTR retries. A read that hits end of file fills the rest with zeros, while a write that
  // returns 0 fails. The iovecs are changed in place.
  size_t i = 0;
  while (i < iov.size()) {
    int cnt = int(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t n = write ? ::pwritev(fd, &iov[i], cnt, off_t(off)) : ::preadv(fd, &iov[i], cnt, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      if (write) return false;
      for (; i < iov.size(); ++i) std::memset(iov[i].iov_base, 0, iov[i].iov_len);  // past EOF: zeros
      return true;
    }
    off += uint64_t(n);
    // Uses up `n` bytes across the entries. Example: lengths 512 and 512 with n = 700 finish the
    // first entry and advance the second by 188, leaving 324 bytes.
    while (n > 0) {
      if (size_t(n) >= iov[i].iov_len) {
        n -= ssize_t(iov[i].iov_len);
        ++i;
      } else {
        iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + n;
        iov[i].iov_len -= size_t(n);
        n = 0;
      }
    }
  }
  return true;
}

// Deallocated and zeroed blocks read back as zeros.
bool zero_range(Host& host, const Namespace& ns, uint64_t off, uint64_t len) {
  const int fd = ns.fd;
  // Created before any change and covers the whole range, whichever way the zeroing is done.
  WriteRecord undo(host, ns.file, fd, off, len);
  // KEEP_SIZE keeps the file length, and a punched hole reads back as zeros. If fallocate fails,
  // the range is written over with zeros in 1 MiB chunks.
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len)) == 0) return true;
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  while (len > 0) {
    size_t n = size_t(std::min<uint64_t>(len, zeros.size()));
    ssize_t w = ::pwrite(fd, zeros.data(), n, off_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += uint64_t(w);
    len -= uint64_t(w);
  }
  return true;
}

// Gives the word that follows the drive id in fault-rule targets.
const char* op_name(uint8_t opc) {
  switch (opc) {
    case 0x00: return "flush";
    case 0x01: return "write";
    case 0x02: return "read";
    case 0x08: return "zeroes";
    case 0x09: return "dealloc";
  }
  return "other";
}

}  // namespace

// Checks the command before running it. Status codes that carry kDnr are for errors that a retry
// cannot fix.
uint16_t execute(Host& host, const Namespace& ns, const uint8_t* sqe) {
  uint8_t opc = sqe[0];
  if (opc != 0x00 && opc != 0x01 && opc != 0x02 && opc != 0x08 && opc != 0x09) return kInvalidOpcode | kDnr;
  // Only namespace 1 exists.
  if (get<uint32_t>(sqe, 4) != 1) return kInvalidNamespace | kDnr;
  uint64_t slba = get<uint64_t>(sqe, 40);
  // NLB is zero-based in the low 16 bits of CDW12. Example: with a field of 7 and lba_shift 9, the
  // command covers 8 blocks, which is 4096 bytes.
  uint64_t nlb = uint64_t(get<uint32_t>(sqe, 48) & 0xFFFF) + 1;
  uint64_t nsze = ns.bytes >> ns.lba_shift;
  uint64_t off = slba << ns.lba_shift, len = nlb << ns.lba_shift;
  bool ranged = opc == 0x01 || opc == 0x02 || opc == 0x08;
  // Writing the test as nlb > nsze - slba keeps slba + nlb from overflowing. Flush has no range,
  // and Dataset Management ranges are checked further down.
  if (ranged && (slba >= nsze || nlb > nsze - slba)) return kLbaOutOfRange | kDnr;
  // The MDTS limit applies only to Read and Write, and max_transfer 0 means there is no limit.
  if ((opc == 0x01 || opc == 0x02) && ns.max_transfer && len > ns.max_transfer) return kInvalidField | kDnr;

  // Injected faults: a latency or a failure for the drive's commands, a
  // media error at a block.
  std::string target = ns.drive + " " + op_name(opc);
  // Commands with a range give their first 4 KiB page and page count. Example: off 6144 and len
  // 4096 give first page 1 and count (14335 / 4096) - 1 = 2.
  std::optional<FaultRule> rule =
      ranged ? host.faults().check("NvmeIo", target, off / kPage, (off + len + kPage - 1) / kPage - off / kPage)
             : host.faults().check("NvmeIo", target);
  if (rule) {
    // A rule with a block is a media error: reads get an unrecovered read error and every other
    // command a write fault. Any other matching rule gives an internal error.
    if (rule->block >= 0) return opc == 0x02 ? kUnrecoveredReadError : kWriteFault;
    return kInternalError;
  }

  // Each thread keeps its own iovec buffer and reuses it on every call.
  thread_local std::vector<iovec> iov;
  switch (opc) {
    case 0x00:
      if (::fdatasync(ns.fd) != 0) return kWriteFault;
      note_flushed(host, ns.file);
      return kSuccess;
    case 0x01:
    case 0x02: {
      if (!prp_ranges(*ns.memory, get<uint64_t>(sqe, 24), get<uint64_t>(sqe, 32), len, iov)) return kDataTransferError;
      std::optional<WriteRecord> undo;
      // Only writes need the record. It exists before the data moves and lasts until the return.
      if (opc == 0x01) undo.emplace(host, ns.file, ns.fd, off, len);
      if (!full_io(ns.fd, iov, off, opc == 0x01)) return opc == 0x01 ? kWriteFault : kUnrecoveredReadError;
      return kSuccess;
    }
    case 0x08:
      return zero_range(host, ns, off, len) ? kSuccess : kWriteFault;
    case 0x09: {
      // NR is zero-based in CDW10, so up to 256 ranges of 16 bytes each. If the deallocate bit of
      // CDW11 is clear, the command succeeds and does nothing.
      uint32_t nr = (get<uint32_t>(sqe, 40) & 0xFF) + 1;
      if (!(get<uint32_t>(sqe, 44) & 0x4)) return kSuccess;  // hints only
      std::vector<uint8_t> ranges(size_t(nr) * 16);
      if (!prp_ranges(*ns.memory, get<uint64_t>(sqe, 24), get<uint64_t>(sqe, 32), ranges.size(), iov))
        return kDataTransferError;
      // The range list may span PRP pages, so it is first copied into one buffer.
      size_t at = 0;
      for (auto& v : iov) {
        std::memcpy(ranges.data() + at, v.iov_base, v.iov_len);
        at += v.iov_len;
      }
      // Each range holds its block count at +4 and its start LBA at +8. All ranges are checked
      // before any is zeroed, so one bad range leaves the file untouched.
      for (uint32_t i = 0; i < nr; ++i) {
        uint64_t n = get<uint32_t>(ranges.data(), i * 16 + 4), s = get<uint64_t>(ranges.data(), i * 16 + 8);
        if (s >= nsze || n > nsze - s) return kLbaOutOfRange | kDnr;
      }
      for (uint32_t i = 0; i < nr; ++i) {
        uint64_t n = get<uint32_t>(ranges.data(), i * 16 + 4), s = get<uint64_t>(ranges.data(), i * 16 + 8);
        // Ranges with zero blocks are skipped.
        if (n && !zero_range(host, ns, s << ns.lba_shift, n << ns.lba_shift)) return kWriteFault;
      }
      return kSuccess;
    }
  }
  return kInvalidOpcode | kDnr;
}

size_t serve(Host& host, const Namespace& ns, std::vector<QueuePair>& qps, Counts& counts,
             const std::function<bool()>& halted) {
  size_t served = 0;
  for (auto& q : qps) {
    uint32_t tail = q.sq_tail->load(std::memory_order_acquire);
    // A tail outside the queue cannot be used, so the queue is passed over.
    if (tail >= q.sq_entries) continue;  // an invalid doorbell value: nothing to fetch
    while (q.sq_head != tail) {
      if (halted && halted()) return served;
      uint32_t next = (q.cq_tail + 1) % q.cq_entries;
      // The queue counts as full when the new tail would equal the host's head, so one slot always
      // stays empty. Example: 4 entries hold at most 3 unread completions.
      if (next == q.cq_head->load(std::memory_order_acquire)) break;  // no room: wait for the head
      uint8_t sqe[64];
      std::memcpy(sqe, q.sq + size_t(q.sq_head) * 64, 64);
      // The head moves before the command runs, so the completion reports the head after this
      // entry.
      q.sq_head = (q.sq_head + 1) % q.sq_entries;
      uint16_t status = execute(host, ns, sqe);
      // Taken from CDW12 for every opcode, but counted only for Read and Write that succeed.
      uint64_t bytes = (uint64_t(get<uint32_t>(sqe, 48) & 0xFFFF) + 1) << ns.lba_shift;
      if (status != kSuccess) ++counts.errors;
      switch (sqe[0]) {
        case 0x00: ++counts.flushes; break;
        case 0x01: ++counts.writes; counts.written_bytes += status ? 0 : bytes; break;
        case 0x02: ++counts.reads; counts.read_bytes += status ? 0 : bytes; break;
        case 0x08: ++counts.zeroes; break;
        case 0x09: ++counts.deallocs; break;
      }
      uint8_t* cqe = q.cq + size_t(q.cq_tail) * 16;
      // DW2 holds the SQ head in its low 16 bits and the SQID above them. DW3 holds the CID, then
      // the phase at bit 16, then the status from bit 17 up.
      uint32_t dw2 = q.sq_head | uint32_t(q.sqid) << 16;
      uint32_t dw3 = uint32_t(get<uint16_t>(sqe, 2)) | uint32_t(q.phase) << 16 | uint32_t(status) << 17;
      std::memset(cqe, 0, 8);
      std::memcpy(cqe + 8, &dw2, 4);
      // DW3 is stored last with release. A host that sees the new phase bit therefore also sees
      // DW2 and the zeroed first eight bytes.
      reinterpret_cast<std::atomic<uint32_t>*>(cqe + 12)->store(dw3, std::memory_order_release);
      dma::wake(cqe);
      q.cq_tail = next;
      // The phase bit flips each time the tail wraps to 0, which is how the host tells new entries
      // from old ones.
      if (next == 0) q.phase = !q.phase;
      ++served;
      // Reads the doorbell again to pick up commands submitted while this one ran.
      tail = q.sq_tail->load(std::memory_order_acquire);
      if (tail >= q.sq_entries) break;
    }
  }
  return served;
}

}  // namespace hostsim::nvme
