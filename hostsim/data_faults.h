// Faults on the data path, as the host tool's verbs make them:
//   zemra-hostsim corrupt DRIVE BLOCK [COUNT]
//   zemra-hostsim fail-io DRIVE read|write BLOCK [once|always]
// Each answers 0 or a negative errno value with `error` saying why. They
// come with zemra_hostsim_testing, which the programs do not link.
#pragma once

#include <cstdint>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

// Changes every byte of `count` 4096-byte blocks of disk `drive`'s backing
// file from block `block` on (each byte inverted), as a medium that lost
// them would read back. -ENOENT for an unknown drive (or one without a
// backing file), -ERANGE past its end, -EIO when the file cannot be changed.
int corrupt_blocks(Host& host, const std::string& drive, uint64_t block, uint64_t count,
                   std::string* error = nullptr);

// Adds a media error at 4096-byte block `block` of disk `drive` to the
// host's faults.json: its reads (or writes) that cover the block complete
// with Unrecovered Read Error (or Write Fault), once or always. The rule is
// {"op": "NvmeIo", "target": "<drive> read|write", "block": n, "count": 1|-1}.
int fail_io(Host& host, const std::string& drive, bool write, uint64_t block, bool always,
            std::string* error = nullptr);

}  // namespace hostsim
