// The machine a program runs on: which one it is, and its processor.
//
// A program chooses its machine once, at start: OpenMachine() opens the host
// folder that ZEMRA_HOST names, and every later call of the process is
// answered by that host. (Tests make a host current in-process instead.)
#pragma once

#include <string>

namespace hostsim::win {

// Opens the machine named by ZEMRA_HOST. Empty when it is open, else why it
// cannot be: ZEMRA_HOST not set, not a folder, no machine.json in it, or a
// host folder that cannot be opened.
std::string OpenMachine();

// The processor's brand string (CPUID leaves 0x80000002-0x80000004): the
// machine description's "cpu" "brand" when it has one, else the brand of the
// processor the host runs on; empty when the processor has none.
std::string ProcessorBrand();

}  // namespace hostsim::win
