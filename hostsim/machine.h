// Builders of machine descriptions (machine.json), for the tool and tests.
#pragma once

#include <cstdint>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

// Paths of the kernel driver's interfaces in basic_machine().
inline constexpr const char* kDriverInterfacePath =
    "\\\\?\\root#zemra#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
inline constexpr const char* kVnvmeInterfacePath =
    "\\\\?\\root#zemraworx_virtual-nvme#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";

// A machine with the kernel driver (main interface and virtual NVMe
// adapter), `cpus` processors and no drives.
json basic_machine(int cpus = 8);

// Adds NVMe drive number `index`: a disk "nvme<index>" with its sparse
// backing file "disks/nvme<index>.img" of `size` bytes, and an NVMe
// subsystem (NQN "nqn.2024-01.io.zemra:sim:nvme<index>") with one
// controller bound to the kernel driver and namespace 1 on that disk.
// Answers the disk id.
std::string add_nvme_drive(json& machine, int index, uint64_t size);

}  // namespace hostsim
