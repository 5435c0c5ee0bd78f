// The Windows interface of the service: every Windows type, constant and call
// the service's code uses comes through this header, as `zemra::win::...`.
//
// On this platform the calls are answered by the simulated host (hostsim/),
// whose Win32-shaped headers are mapped here. A build against the real
// system headers replaces this file alone. Headers name the types as
// `win::...`; only source files may open the namespace (`using namespace win;`).
#pragma once

#include "hostsim/win.h"
#include "hostsim/win_cfgmgr.h"
#include "hostsim/win_clock.h"
#include "hostsim/win_devinst.h"
#include "hostsim/win_find.h"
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
