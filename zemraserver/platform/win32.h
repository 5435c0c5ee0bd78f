// The Windows interface of the service and the client: every Windows type,
// constant and call their code uses comes through this header, as
// `zemra::win::...`, together with the two calls a program makes of its
// machine (OpenMachine at start, ProcessorBrand).
//
// This header is one of the platform seam, with gpu_libs.h (the GPU's
// libraries) and device_rt.h / device_rt.cc (the device runtime); nothing
// else of the service, the GPU engine or the client names the platform
// (scripts/check-seam keeps it so), and the programs link the platform as
// zemra_host_platform (platform/CMakeLists.txt). On this platform the calls
// are answered by the simulated host (hostsim/), whose Win32-shaped headers
// are mapped here; a build against the real system headers replaces this
// file alone. Headers name the types as `win::...`; only source files may
// open the namespace (`using namespace win;`).
#pragma once

#include "hostsim/win.h"
#include "hostsim/win_cfgmgr.h"
#include "hostsim/win_clock.h"
#include "hostsim/win_devinst.h"
#include "hostsim/win_find.h"
#include "hostsim/win_machine.h"
#include "hostsim/win_notify.h"
#include "hostsim/win_rawdisk.h"
#include "hostsim/win_registry.h"
#include "hostsim/win_service.h"
#include "hostsim/win_setupapi.h"
#include "hostsim/win_shell.h"
#include "hostsim/win_storage.h"
#include "hostsim/win_wmi.h"

namespace zemra {
namespace win = hostsim::win;
}  // namespace zemra
