// Operations that change a running host the way the machine itself would:
// each is one atomic change of the shared state plus the events Windows would
// broadcast for it. zemra-hostsim's verbs call these; in-process tests call
// them directly. Each answers 0 or a negative errno value with `error` (when
// given) saying why. They come with zemra_hostsim_testing, which the
// programs do not link; disk_pulled and disk_pulls, which the host's own
// devices ask, are the host's (disk_presence.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/host.h"

namespace hostsim {

// Pulls disk `id` (machine.json "disks"): its devices entries, and for an
// NVMe disk its controller's, are no longer present; handles already open on
// it fail every request with ERROR_DEVICE_NOT_CONNECTED (1167), as does the
// kernel driver's internal I/O to it; the removal of each interface that was
// present is broadcast, and for a controller bound to the kernel driver the
// driver raises its device event 1 (removed) with the NQN. -ENOENT for an
// unknown disk, -EALREADY when it is already pulled.
int pull_disk(Host& host, const std::string& id, std::string* error = nullptr);
// Puts a pulled disk back: as it was before the pull, with the arrival of
// each interface that comes back and, for a bound controller, the driver's
// event 0 (added). -ENOENT, or -EALREADY when it is not pulled.
int insert_disk(Host& host, const std::string& id, std::string* error = nullptr);
// The shared state of the pulled disks.
inline constexpr const char* kPulledState = "pulled";
// True while disk `id` is pulled (cheap: one look at a small shared state).
bool disk_pulled(Host& host, const std::string& id);
// How often disk `id` was pulled: a handle opened before the last pull stays
// dead after the disk is back, as on Windows.
uint64_t disk_pulls(Host& host, const std::string& id);

// Broadcasts a power event (PBT_* type, e.g. 4 suspend, 7 resume from
// suspend) with its data.
int power_event(Host& host, uint32_t type, uint32_t data = 0);

// A power cycle: what was written to a file or disk and not flushed since
// is lost (durability.h); the state that does not outlive a power cycle is
// cleared: the kernel driver's instances, groups, virtual drives and events
// (module "driver"), the self-encrypting drives' lock state, unlocks and
// sessions ("opal": a drive set to lock at power-on is locked again) and PCI
// configuration writes ("pci"); changes that wait for a reboot (a GPU's
// driver model) take effect. Pulled disks stay pulled.
int reboot(Host& host);
// The power goes away and comes back: to the machine the same as a reboot
// (journalled as PowerCut).
int power_cut(Host& host);

}  // namespace hostsim
