// Builders of machine descriptions (machine.json), for the tool and tests
// (in zemra_hostsim_testing, which the programs do not link).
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

// Adds NVMe drive number `index` bound to the kernel driver: an NVMe
// controller (hostsim/storage.h, add_nvme_controller with "driver": "zemra")
// with id and disk "nvme<index>", its sparse backing file
// "disks/nvme<index>.img" of `size` bytes, serial "SIM<index, 8 digits>",
// model "Zemra Simulated NVMe", firmware "1.0" and NQN (subnqn)
// "nqn.2024-01.io.zemra:sim:nvme<index>". Answers the disk id.
std::string add_nvme_drive(json& machine, int index, uint64_t size);

}  // namespace hostsim
