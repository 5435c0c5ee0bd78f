// Test fixtures of the restore command: a simulated host with disks that
// carry configuration copies written with the service's own header codec,
// at the offset where the service writes them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "zemraapi.pb.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/metadata_header.h"

namespace zemractl::restore::testing {

inline constexpr uint64_t kMiB = 1024 * 1024;

// The service's area base: the usable 512-byte sectors (size less 64 MiB,
// rounded down to 8 sectors) times 512.
inline uint64_t WriterAreaBase(uint64_t disk_size) { return ((disk_size - 64 * kMiB) / 512 & ~uint64_t{7}) * 512; }

inline ::zmapi::ZemraConfig SampleConfig(uint64_t epoch, uint64_t uuid_low, uint64_t uuid_high) {
  ::zmapi::ZemraConfig c;
  c.set_config_ver(zemra::ZemraConfig::kConfigVersion);  // as the running service saves it
  c.set_config_epoch(epoch);
  c.set_uuid_low(uuid_low);
  c.set_uuid_high(uuid_high);
  return c;
}

// Writes `header` then `body` at the writer's offset of disk `id`.
inline void WriteImage(const hostsim::Host& host, const std::string& id, const std::string& header,
                       const std::string& body) {
  hostsim::json d = hostsim::find_disk(host.machine(), id);
  std::string file = (host.dir() / d["file"].get<std::string>()).string();
  uint64_t base = WriterAreaBase(d["size"].get<uint64_t>());
  int fd = ::open(file.c_str(), O_WRONLY);
  if (fd < 0) return;
  std::string all = header + body;
  (void)!::pwrite(fd, all.data(), all.size(), static_cast<off_t>(base));
  ::close(fd);
}

// One copy as the service saves it.
inline void WriteCopy(const hostsim::Host& host, const std::string& id, uint64_t timestamp,
                      const ::zmapi::ZemraConfig& config) {
  std::string body = config.SerializeAsString();
  WriteImage(host, id, zemra::build_meta_header(timestamp, config.uuid_low(), config.uuid_high(), body), body);
}

}  // namespace zemractl::restore::testing
