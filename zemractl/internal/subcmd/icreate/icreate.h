// The icreate command: creation through questions on the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/cli/cli.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::icreate {

std::unique_ptr<cli::Command> NewICreateCmd();
std::unique_ptr<cli::Command> NewICreatePhysicalDriveCmd();

// The dialogue steps. numa_node -1 offers drives of every NUMA node.
Error SelectNVMeDrives(int32_t numa_node, std::vector<std::string>* nqns);
Error SelectRAIDMode(std::string* mode);
Error SelectPhysicalDrives(std::vector<uint32_t>* ids);
Error SelectDriveGroup(::zmapi::DriveGroupAbstract* dg);
Error AskVirtualDriveSize(uint64_t free_bytes, uint64_t* size);

}  // namespace zemractl::icreate
