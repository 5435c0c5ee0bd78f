// Unlocking self-encrypting drives at bring-up: Level 0 discovery and the
// unlock of the global locking range through the kernel driver's
// security-protocol requests.
#pragma once

#include <memory>
#include <string>

#include "zemraserver/platform/handle.h"

namespace zemra {

// 0 with `locked` set from the Locking feature, or -13 when discovery failed.
// When `unsupported` is given, a drive that refuses the security protocol
// itself (it is no self-encrypting drive) sets it and is logged as a warning
// instead of an error; the result is still -13.
int sed_query_locked(const std::shared_ptr<ZemraHandle>& kernel, int instance, bool* locked,
                     bool* unsupported = nullptr);
// As sed_query_locked for a drive that may not speak the security protocol
// at all (no key is known for it): a failed discovery is logged at debug
// level only. 0 with `locked` set, or -13.
int sed_probe_locked(const std::shared_ptr<ZemraHandle>& kernel, int instance, bool* locked);
// 0 when the drive was unlocked or was not locked; -13 on failure.
int sed_unlock(const std::shared_ptr<ZemraHandle>& kernel, int instance, const std::string& key);

}  // namespace zemra
