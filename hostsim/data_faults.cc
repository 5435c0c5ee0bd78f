/*
 * Turns a drive name into data-path faults: corrupt_blocks inverts bytes of the disk's backing
 * file in place, while fail_io only appends a rule to faults.json for later NVMe I/O to match.
 * Both report through failed, which fills the optional error text and passes the code back.
 */
#include "hostsim/data_faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "hostsim/helpers.h"
#include "hostsim/host_files.h"
#include "hostsim/storage.h"

namespace hostsim {

namespace {

int failed(std::string* error, int rc, const std::string& why) {
  if (error) *error = why;
  return rc;
}

}  // namespace

int corrupt_blocks(Host& host, const std::string& drive, uint64_t block, uint64_t count, std::string* error) {
  json d = find_disk(*host.view(), drive);
  if (d.is_null() || !d.contains("file")) return failed(error, -ENOENT, "no disk " + drive + " with a backing file");
  uint64_t blocks = d.value("size", uint64_t{0}) / 4096;
  // Comparing count against blocks - block keeps block + count from wrapping; with 4096 blocks,
  // block 4095 and count 2 fail because 2 > 1.
  if (count == 0 || block >= blocks || count > blocks - block)
    return failed(error, -ERANGE, "blocks " + std::to_string(block) + "+" + std::to_string(count) +
                                      " are past the end of " + drive + " (" + std::to_string(blocks) + " blocks)");
  int fd = ::open(host.path(d["file"].get<std::string>()).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failed(error, -EIO, "cannot open the backing file of " + drive);
  std::vector<uint8_t> buf(4096);
  int rc = 0;
  // The loop stops at the first failed block, so blocks already written stay inverted.
  for (uint64_t b = block; b < block + count && rc == 0; ++b) {
    off_t at = off_t(b * 4096);
    // A short read sets rc, so the inverted buffer is not written back.
    if (::pread(fd, buf.data(), buf.size(), at) != ssize_t(buf.size())) rc = -EIO;
    for (auto& c : buf) c = uint8_t(~c);
    if (rc == 0 && ::pwrite(fd, buf.data(), buf.size(), at) != ssize_t(buf.size())) rc = -EIO;
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = -EIO;
  ::close(fd);
  return rc ? failed(error, rc, "cannot change the backing file of " + drive) : 0;
}

int fail_io(Host& host, const std::string& drive, bool write, uint64_t block, bool always, std::string* error) {
  json d = find_disk(*host.view(), drive);
  if (d.is_null()) return failed(error, -ENOENT, "no disk " + drive);
  // No backing file is needed here, since only a rule is written.
  if (block >= d.value("size", uint64_t{0}) / 4096)
    return failed(error, -ERANGE, "block " + std::to_string(block) + " is past the end of " + drive);
  FaultRule r;
  r.op = "NvmeIo";
  r.target = drive + (write ? " write" : " read");
  r.block = int64_t(block);
  // A count of -1 keeps the rule for every match; 1 lets it fire once.
  r.count = always ? -1 : 1;
  r.error = 0;
  auto file = host.path("faults.json");
  json all = json::array();
  std::string text;
  if (read_whole(file, text)) {
    try {
      json j = json::parse(text);
      // The file may hold a bare array of rules or an object with a "rules" array; an object
      // without one starts an empty list.
      all = j.is_object() ? j.value("rules", json::array()) : j;
    } catch (const std::exception&) {
      all = json::array();  // an unreadable file injected nothing; it is replaced
    }
  }
  all.push_back(to_json(r));
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << json{{"rules", all}}.dump(2) << "\n";
    f.flush();
    if (!f) return failed(error, -EIO, "cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return failed(error, -EIO, "cannot replace " + file.string());
  return 0;
}

}  // namespace hostsim
