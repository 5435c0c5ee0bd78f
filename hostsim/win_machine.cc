/*
 * Checks that the folder named by the kHostEnv environment variable exists, holds machine.json and
 * opens as the current Host, and returns the reason as text when any step fails. Also gives a
 * processor brand string, taken from the current host's "cpu" "brand" when the description has
 * one, else read from the real processor through CPUID.
 */
#include "hostsim/win_machine.h"

#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "hostsim/host.h"

namespace hostsim::win {

std::string OpenMachine() {
  namespace fs = std::filesystem;
  const char* env = std::getenv(kHostEnv);
  if (!env || !*env)
    return std::string(kHostEnv) +
           " is not set: it must name the simulated host folder (made by zemra-hostsim create)";
  const std::string named = std::string(kHostEnv) + " names " + env;
  std::error_code ec;
  if (!fs::is_directory(env, ec)) return named + ", which is not a folder";
  if (!fs::exists(fs::path(env) / "machine.json", ec))
    return named + ", which holds no simulated host (no machine.json)";
  try {
    if (!Host::current()) return named + ", which cannot be opened";
  } catch (const std::exception& e) {
    return named + ", which cannot be opened: " + e.what();
  }
  return "";
}

std::string ProcessorBrand() {
  if (auto host = Host::current()) {
    auto m = host->view();
    if (m->contains("cpu") && (*m)["cpu"].contains("brand"))
      return (*m)["cpu"]["brand"].get<std::string>();
  }
  // Three leaves give 16 bytes each, 48 in all; the 49th byte stays zero, and strnlen cuts at the
  // first NUL so a shorter brand keeps no padding.
  char brand[49] = {};
  unsigned regs[12] = {};
  for (unsigned i = 0; i < 3; ++i) {
    if (!__get_cpuid(0x80000002 + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2],
                     &regs[4 * i + 3]))
      return {};
  }
  std::memcpy(brand, regs, 48);
  return std::string(brand, strnlen(brand, 48));
}

}  // namespace hostsim::win
