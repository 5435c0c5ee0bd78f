/*
 * Runs the SED unlock over a kernel handle. COpalWinInvoker sends and receives security protocol
 * data through ioctls that carry a small request header. CZemraOpalDevice reads level 0 discovery
 * to learn the SSC, its base ComID and the locking flags, then builds StartSession, Set on the
 * global range and EndSession with the codec and passes each through exchange. Open must have
 * marked the invoker connected, or every request answers kErrDeviceNotConnected. Without a parsed
 * discovery BaseComId is 0. The codec's method status from the last answer is kept in status_,
 * separate from the transport error each call returns.
 */
#include "zemraserver/raid/opal_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/exec.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/raid/opal_codec.h"

namespace zemra {

namespace {

// Lets the answer wait be replaced by a hook; set_opal_wait_hook swaps it atomically and returns
// the previous one so that a caller can put it back.
std::atomic<OpalWaitHook> g_wait_hook{nullptr};

// When a hook is set it receives the wait length instead of the process sleeping.
void answer_wait() {
  if (auto hook = g_wait_hook.load()) {
    hook(kOpalAnswerWaitMs);
    return;
  }
  os_msleep(static_cast<int>(kOpalAnswerWaitMs));
}

// Level 0 discovery fields are big-endian.
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A zeroed I/O buffer that is wiped when it goes (a StartSession frame
// carries the challenge).
class IoBuffer {
 public:
  explicit IoBuffer(size_t n) : bytes_(n, 0) {}
  // The destructor wipes the buffer, so a frame holding the challenge is cleared on every return
  // path.
  ~IoBuffer() { wipe(); }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  uint8_t* data() { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  void wipe() { wipe_secret(bytes_.data(), bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// Success answers 0. A failure that reports error code 0 still becomes kErrGenFailure, so a failed
// ioctl can never look like success.
uint32_t ioctl_result(BOOL ok, uint32_t error) {
  if (ok) return 0;
  return error ? error : kErrGenFailure;
}

}  // namespace

OpalWaitHook set_opal_wait_hook(OpalWaitHook hook) { return g_wait_hook.exchange(hook); }

// ---------------------------------------------------------------------------
// Transport.

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<ZemraHandle> kernel, uint32_t instance)
    : handle_(std::move(kernel)), instance_(instance) {}

uint32_t COpalWinInvoker::Open() {
  HANDLE h = handle_ ? handle_->NativeHandle() : nullptr;
  // connected_ is set only when borrowed_ is true and a valid native handle is present; otherwise
  // every request answers kErrDeviceNotConnected.
  if (!borrowed_ || !h || h == win::INVALID_HANDLE_VALUE) return 6;  // ERROR_INVALID_HANDLE
  connected_ = true;
  return 0;
}

void COpalWinInvoker::Close() {
  // The kernel handle is borrowed: its holders close it.
  connected_ = false;
}

// The ATA and SCSI paths only answer not supported (when connected); requests reach the driver
// through IfSend and IfRecv alone.
uint32_t COpalWinInvoker::AtaTrustedSend(uint8_t, uint16_t, const uint8_t*, uint32_t) {
  return connected_ ? kErrNotSupported : kErrDeviceNotConnected;
}

uint32_t COpalWinInvoker::ScsiSecurityProtocolOut(uint8_t, uint16_t, const uint8_t*, uint32_t) {
  return connected_ ? kErrNotSupported : kErrDeviceNotConnected;
}

uint32_t COpalWinInvoker::AtaTrustedReceive(uint8_t, uint16_t, uint8_t*, uint32_t) {
  return connected_ ? kErrNotSupported : kErrDeviceNotConnected;
}

uint32_t COpalWinInvoker::ScsiSecurityProtocolIn(uint8_t, uint16_t, uint8_t*, uint32_t) {
  return connected_ ? kErrNotSupported : kErrDeviceNotConnected;
}

uint32_t COpalWinInvoker::IfSend(uint8_t protocol, uint16_t comid, const uint8_t* data,
                                 uint32_t size) {
  if (!connected_) return kErrDeviceNotConnected;
  // The bound keeps size plus kSecuritySendOverhead from wrapping around in 32 bits.
  if (!data || size > std::numeric_limits<uint32_t>::max() - kSecuritySendOverhead)
    return 87;  // ERROR_INVALID_PARAMETER
  // The request is the SecuritySendRequest header followed by the data. size is widened to size_t
  // before the overhead is added. The IoBuffer wipes the copied challenge when it goes.
  IoBuffer req(size_t{size} + kSecuritySendOverhead);
  SecuritySendRequest head{instance_, protocol, 0, comid, size};
  std::memcpy(req.data(), &head, sizeof head);
  std::memcpy(req.data() + sizeof head, data, size);
  uint32_t returned = 0, error = 0;
  BOOL ok = zemra_ioctl(handle_->NativeHandle(), IOCTL_SECURITY_SEND, req.data(), req.size(),
                        nullptr, 0, &returned, &error);
  return ioctl_result(ok, error);
}

uint32_t COpalWinInvoker::IfRecv(uint8_t protocol, uint16_t comid, uint8_t* data, uint32_t size) {
  if (!connected_) return kErrDeviceNotConnected;
  if (!data) return 87;
  // Only the header is sent; the drive's answer is written straight into data, up to size bytes.
  // The returned count is not checked.
  SecurityRecvRequest req{instance_, protocol, 0, comid, 0, 0};
  uint32_t returned = 0, error = 0;
  BOOL ok = zemra_ioctl(handle_->NativeHandle(), IOCTL_SECURITY_RECV, &req, sizeof req, data,
                        size, &returned, &error);
  return ioctl_result(ok, error);
}

// ---------------------------------------------------------------------------
// Device.

CZemraOpalDevice::CZemraOpalDevice(const std::shared_ptr<ZemraHandle>& kernel, int instance)
    : instance_(instance),
      invoker_(std::make_unique<COpalWinInvoker>(kernel, static_cast<uint32_t>(instance))) {
  invoker_->Open();  // not connected: every request answers 1167
}

CZemraOpalDevice::~CZemraOpalDevice() { invoker_->Close(); }

// When IfRecv fails, the earlier discovery results are kept, because ParseLevel0 is not reached.
uint32_t CZemraOpalDevice::Discovery0() {
  IoBuffer buf(kLevel0Size);
  uint32_t r = invoker_->IfRecv(kTcgProtocol, kLevel0ComId, buf.data(), buf.size());
  if (r) return r;
  ParseLevel0(buf.data(), buf.size());
  log()->debug("SED discovery of instance {}: ssc 0x{:04x}, base ComID {}, locking flags 0x{:02x}",
               instance_, ssc_, BaseComId(), locking_.empty() ? 0 : locking_[0]);
  return 0;
}

void CZemraOpalDevice::ParseLevel0(const uint8_t* buf, size_t size) {
  // Every descriptor and ssc_ are reset first, so a feature missing from this answer does not
  // survive from an earlier one.
  for (auto* v : {&tper_, &locking_, &geometry_, &ssc_enterprise_, &ssc_opal1_, &ssc_opal2_,
                  &single_user_, &datastore_})
    v->clear();
  ssc_ = 0;
  constexpr size_t kHeader = 48;
  if (!buf || size < kHeader) return;
  // The header's first field counts the bytes after itself.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(size, uint64_t(be32(buf)) + 4));
  size_t off = kHeader;
  // Each descriptor is a 2-byte feature code, a byte that is not read, a 1-byte length and its
  // data; one of length 16 at offset 48 puts the next at 68.
  while (off + 4 <= end) {
    const uint16_t code = be16(buf + off);
    const size_t len = buf[off + 3];
    if (len == 0 || off + 4 + len > end) break;  // the end of the list, or a cut descriptor
    std::vector<uint8_t> data(buf + off + 4, buf + off + 4 + len);
    switch (code) {
      case kFeatureTper: tper_ = std::move(data); break;
      case kFeatureLocking: locking_ = std::move(data); break;
      case kFeatureGeometry: geometry_ = std::move(data); break;
      case kFeatureEnterprise: ssc_enterprise_ = std::move(data); break;
      case kFeatureOpal1: ssc_opal1_ = std::move(data); break;
      case kFeatureOpal2: ssc_opal2_ = std::move(data); break;
      case kFeatureSingleUser: single_user_ = std::move(data); break;
      case kFeatureDataStore: datastore_ = std::move(data); break;
      default: break;
    }
    // Of the three SSC feature codes, the numerically largest one seen wins, whatever their order
    // in the list.
    if ((code == kFeatureEnterprise || code == kFeatureOpal1 || code == kFeatureOpal2) &&
        code > ssc_)
      ssc_ = code;
    off += 4 + len;
  }
}

// The first two bytes of the chosen SSC descriptor. With no SSC, or a descriptor shorter than 2
// bytes, the answer is 0.
uint16_t CZemraOpalDevice::BaseComId() const {
  const std::vector<uint8_t>* d = nullptr;
  if (ssc_ == kFeatureEnterprise) d = &ssc_enterprise_;
  if (ssc_ == kFeatureOpal1) d = &ssc_opal1_;
  if (ssc_ == kFeatureOpal2) d = &ssc_opal2_;
  if (!d || d->size() < 2) return 0;
  return be16(d->data());
}

// Both the enabled and the locked bits must be set. Without an SSC or a locking descriptor the
// drive counts as not locked.
bool CZemraOpalDevice::IsLocked() const {
  if (ssc_ != kFeatureEnterprise && ssc_ != kFeatureOpal1 && ssc_ != kFeatureOpal2) return false;
  if (locking_.empty()) return false;
  const uint8_t want = kLockingEnabled | kLockingLocked;
  return (locking_[0] & want) == want;
}

// Always moves the full kOpalIoSize buffer. The buffer is wiped right after the send, whether or
// not it succeeded, and the answer is then received into it. *sent tells the caller whether the
// send went through.
uint32_t CZemraOpalDevice::exchange(uint8_t* buf, bool* sent) {
  const uint16_t comid = BaseComId();
  *sent = false;
  uint32_t r = invoker_->IfSend(kTcgProtocol, comid, buf, kOpalIoSize);
  wipe_secret(buf, kOpalIoSize);
  if (r) return r;
  *sent = true;
  answer_wait();
  return invoker_->IfRecv(kTcgProtocol, comid, buf, kOpalIoSize);
}

// The return value is only the transport error. The drive's verdict goes to status_: a refused
// answer leaves Status at FAIL, and a successful answer without a usable TSN is turned into FAIL.
uint32_t CZemraOpalDevice::StartSession(uint32_t* tsn, uint32_t hsn, int sp_index, bool write,
                                        const std::string& key) {
  *tsn = 0;
  CCmdStartSession cmd(BaseComId());
  if (!cmd.SetParams(hsn, sp_index, kOpalObjAdmin1, write, key, hash_)) return kErrGenFailure;
  IoBuffer buf(kOpalIoSize);
  if (Build(cmd, buf.data(), buf.size()) == 0) return kErrGenFailure;
  // After Build the challenge remains only in buf, which exchange wipes once it is sent.
  cmd.payload().Clear();  // drops the challenge
  bool sent = false;
  uint32_t r = exchange(buf.data(), &sent);
  if (r) return r;
  COpalSessionResp resp;
  resp.Parse(buf.data(), buf.size());
  status_ = resp.Status();
  if (status_ == kOpalStatusSuccess) {
    auto t = resp.GetTsn(hsn);
    if (t) {
      *tsn = *t;
    } else {
      status_ = kOpalStatusFail;
    }
  }
  return 0;
}

// A transport error from StartSession returns at once, with no session to end. A refused session
// answers kErrSessionRefused. Otherwise Set runs, and EndSession follows whatever Set gave, while
// r keeps Set's result.
uint32_t CZemraOpalDevice::UnlockGlobalRange(const std::string& key) {
  uint32_t tsn = 0;
  uint32_t r = StartSession(&tsn, kUnlockHsn, kOpalObjLockingSp, true, key);
  if (r) return r;                             // no session to end
  if (status_ != kOpalStatusSuccess) return kErrSessionRefused;
  CLockGlobalRange cmd(kUnlockHsn, tsn, BaseComId());
  // Clears both ReadLocked and WriteLocked.
  cmd.SetValues(false, false);
  IoBuffer buf(kOpalIoSize);
  if (Build(cmd, buf.data(), buf.size()) == 0) {
    r = kErrGenFailure;
  } else {
    bool sent = false;
    r = exchange(buf.data(), &sent);
    if (r == 0) {
      COpalMethodResp resp;
      resp.Parse(buf.data(), buf.size());
      status_ = resp.Status();
      if (status_ != kOpalStatusSuccess) r = kErrInternalError;
    }
  }
  EndSession(kUnlockHsn, tsn);
  return r;
}

// Failures are ignored: the caller's result is already settled.
void CZemraOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
  CCmdEndSession cmd(hsn, tsn, BaseComId());
  IoBuffer buf(kOpalIoSize);
  if (Build(cmd, buf.data(), buf.size()) == 0) return;
  bool sent = false;
  exchange(buf.data(), &sent);  // the answer is not examined
}

}  // namespace zemra
