/*
 * Runs Level 0 discovery through a CZemraOpalDevice made fresh for each call on the kernel handle
 * and instance, then either reports the Locking feature's state or unlocks the global range with
 * the key. No state is kept between calls, so each call repeats discovery. Every failure returns
 * -13 after logging the code the device reported.
 */
#include "zemraserver/raid/sed_unlock.h"

#include "zemraserver/common/log.h"
#include "zemraserver/raid/opal_device.h"

namespace zemra {

namespace {

// ERROR_NOT_SUPPORTED: the kernel driver's answer for a drive that does not
// offer security send / receive at all.
bool protocol_refused(uint32_t transport_error) { return transport_error == 50; }

}  // namespace

int sed_query_locked(const std::shared_ptr<ZemraHandle>& kernel, int instance, bool* locked,
                     bool* unsupported) {
  // Cleared first, so a caller reading them after a -13 sees not locked and not unsupported.
  if (locked) *locked = false;
  if (unsupported) *unsupported = false;
  CZemraOpalDevice dev(kernel, instance);
  uint32_t r = dev.Discovery0();
  // The refusal is singled out only when `unsupported` was passed; otherwise code 50 falls through
  // to the error log below.
  if (r && unsupported && protocol_refused(r)) {
    log()->warn("Try SED Discovery0 failed({}): instance {} does not support the security protocol",
                r, instance);
    *unsupported = true;
    return -13;
  }
  if (r) {
    log()->error("Try SED Discovery0 failed({})", r);
    return -13;
  }
  if (locked) *locked = dev.IsLocked();
  return 0;
}

int sed_probe_locked(const std::shared_ptr<ZemraHandle>& kernel, int instance, bool* locked) {
  if (locked) *locked = false;
  CZemraOpalDevice dev(kernel, instance);
  uint32_t r = dev.Discovery0();
  if (r) {
    log()->debug("SED discovery of instance {} not answered ({})", instance, r);
    return -13;
  }
  if (locked) *locked = dev.IsLocked();
  return 0;
}

int sed_unlock(const std::shared_ptr<ZemraHandle>& kernel, int instance, const std::string& key) {
  CZemraOpalDevice dev(kernel, instance);
  uint32_t r = dev.Discovery0();
  if (r) {
    log()->error("Try SED Discovery0 failed({})", r);
    return -13;
  }
  // A drive that discovery reports as unlocked gets no session and the key is never used.
  if (!dev.IsLocked()) return 0;
  r = dev.UnlockGlobalRange(key);
  if (r) {
    log()->error("UnlockGlobalRange failed({}) ({})", r, dev.status());
    return -13;
  }
  return 0;
}

}  // namespace zemra
