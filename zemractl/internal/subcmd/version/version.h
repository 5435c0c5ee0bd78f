// The version command: the client, service and kernel driver versions.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::version {

std::unique_ptr<cli::Command> NewVersionCmd();

}  // namespace zemractl::version

#include <string>

#include "zemractl/internal/zmoutput/json.h"

namespace zemractl::version {

struct VersionResult {
  std::string ZemraCtlVersion;
  std::string ZemraServerVersion;
  std::string ZemraKernelDriverVersion;
};

zmoutput::Json ToJson(const VersionResult& v);
void PrintVersionResult(const cli::Command& cmd, const VersionResult& v);

}  // namespace zemractl::version
