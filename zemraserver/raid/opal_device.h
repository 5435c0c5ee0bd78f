// One self-encrypting drive as the SED unlock sees it: the transport of the
// TCG security protocol through the kernel driver's security send / receive
// requests, Level 0 discovery, and the session that unlocks the global
// locking range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemraserver/platform/handle.h"
#include "zemraserver/raid/opal_key.h"

namespace zemra {

#pragma pack(push, 1)
// Input of IOCTL_SECURITY_SEND: this header, the data, then 4 zero bytes.
struct SecuritySendRequest {
  uint32_t driver_instance;
  uint8_t protocol;
  uint8_t reserved;
  uint16_t comid;
  uint32_t length;  // bytes of data that follow
  // uint8_t data[length]; uint8_t trailer[4];
};
static_assert(sizeof(SecuritySendRequest) == 12);
inline constexpr uint32_t kSecuritySendOverhead = 16;

// Input of IOCTL_SECURITY_RECV; the output is the caller's buffer.
struct SecurityRecvRequest {
  uint32_t driver_instance;
  uint8_t protocol;
  uint8_t reserved;
  uint16_t comid;
  uint32_t reserved1;
  uint32_t reserved2;
};
static_assert(sizeof(SecurityRecvRequest) == 16);
#pragma pack(pop)

// Security protocol 1 carries the TCG ComPackets and Level 0 discovery.
inline constexpr uint8_t kTcgProtocol = 1;
inline constexpr uint16_t kLevel0ComId = 1;
inline constexpr uint32_t kLevel0Size = 2048;
inline constexpr uint32_t kOpalIoSize = 4096;
// The host session number of the unlock session.
inline constexpr uint32_t kUnlockHsn = 257;
// The pause between sending a ComPacket and reading its answer.
inline constexpr unsigned kOpalAnswerWaitMs = 50;

// Windows error codes the unlock answers.
inline constexpr uint32_t kErrDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
inline constexpr uint32_t kErrSessionRefused = 1380;      // the session was refused
inline constexpr uint32_t kErrInternalError = 1359;       // the Set refused
inline constexpr uint32_t kErrNotSupported = 50;          // ERROR_NOT_SUPPORTED
inline constexpr uint32_t kErrGenFailure = 31;            // ERROR_GEN_FAILURE

// Level 0 discovery feature codes.
inline constexpr uint16_t kFeatureTper = 0x0001;
inline constexpr uint16_t kFeatureLocking = 0x0002;
inline constexpr uint16_t kFeatureGeometry = 0x0003;
inline constexpr uint16_t kFeatureEnterprise = 0x0100;
inline constexpr uint16_t kFeatureOpal1 = 0x0200;
inline constexpr uint16_t kFeatureSingleUser = 0x0201;
inline constexpr uint16_t kFeatureDataStore = 0x0202;
inline constexpr uint16_t kFeatureOpal2 = 0x0203;
// Locking feature flags.
inline constexpr uint8_t kLockingEnabled = 0x02;
inline constexpr uint8_t kLockingLocked = 0x04;

// Transport of the security protocol. Results are Windows error codes.
class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual uint32_t Open() = 0;
  virtual void Close() = 0;
  virtual uint32_t AtaTrustedSend(uint8_t protocol, uint16_t comid, const uint8_t* data,
                                  uint32_t size) = 0;
  virtual uint32_t ScsiSecurityProtocolOut(uint8_t protocol, uint16_t comid, const uint8_t* data,
                                           uint32_t size) = 0;
  virtual uint32_t IfSend(uint8_t protocol, uint16_t comid, const uint8_t* data,
                          uint32_t size) = 0;
  virtual uint32_t AtaTrustedReceive(uint8_t protocol, uint16_t comid, uint8_t* data,
                                     uint32_t size) = 0;
  virtual uint32_t ScsiSecurityProtocolIn(uint8_t protocol, uint16_t comid, uint8_t* data,
                                          uint32_t size) = 0;
  virtual uint32_t IfRecv(uint8_t protocol, uint16_t comid, uint8_t* data, uint32_t size) = 0;
};

// The transport through the kernel driver's IOCTL_SECURITY_SEND / RECV on
// the shared driver handle, addressing the drive by its driver instance. The
// handle is borrowed: Close never closes it. Every request on an invoker that
// is not connected answers 1167. The ATA and SCSI forms would need a device
// opened by path, which this system never does; they answer 50.
class COpalWinInvoker : public COpalInvoker {
 public:
  COpalWinInvoker(std::shared_ptr<ZemraHandle> kernel, uint32_t instance);
  ~COpalWinInvoker() override { Close(); }
  uint32_t Open() override;
  void Close() override;
  uint32_t AtaTrustedSend(uint8_t protocol, uint16_t comid, const uint8_t* data,
                          uint32_t size) override;
  uint32_t ScsiSecurityProtocolOut(uint8_t protocol, uint16_t comid, const uint8_t* data,
                                   uint32_t size) override;
  uint32_t IfSend(uint8_t protocol, uint16_t comid, const uint8_t* data, uint32_t size) override;
  uint32_t AtaTrustedReceive(uint8_t protocol, uint16_t comid, uint8_t* data,
                             uint32_t size) override;
  uint32_t ScsiSecurityProtocolIn(uint8_t protocol, uint16_t comid, uint8_t* data,
                                  uint32_t size) override;
  uint32_t IfRecv(uint8_t protocol, uint16_t comid, uint8_t* data, uint32_t size) override;
  bool connected() const { return connected_; }

 private:
  std::shared_ptr<ZemraHandle> handle_;
  uint32_t instance_;
  std::string path_;  // a device opened by path; not used here
  bool borrowed_ = true;
  bool connected_ = false;
};

// The pause before an answer is read. Tests replace it (a null hook restores
// the real sleep); answers the previous hook.
using OpalWaitHook = void (*)(unsigned milliseconds);
OpalWaitHook set_opal_wait_hook(OpalWaitHook hook);

// One drive for one operation; made on the stack, dropped afterwards.
class CZemraOpalDevice {
 public:
  CZemraOpalDevice(const std::shared_ptr<ZemraHandle>& kernel, int instance);
  virtual ~CZemraOpalDevice();
  CZemraOpalDevice(const CZemraOpalDevice&) = delete;
  CZemraOpalDevice& operator=(const CZemraOpalDevice&) = delete;

  // Level 0 discovery; the transport's result.
  uint32_t Discovery0();
  // Reads the feature descriptors of a Level 0 answer of `size` bytes; the
  // walk stays inside both the header's length and `size`.
  void ParseLevel0(const uint8_t* buf, size_t size);
  bool IsLocked() const;
  uint16_t BaseComId() const;
  // A session on the SP `sp_index` as Admin1 with the challenge of `key`:
  // the transport's result; the method status is in status().
  uint32_t StartSession(uint32_t* tsn, uint32_t hsn, int sp_index, bool write,
                        const std::string& key);
  // Unlocks the global range: 0, the transport's result, 1380 when the
  // session was refused or 1359 when the Set was.
  uint32_t UnlockGlobalRange(const std::string& key);
  void EndSession(uint32_t hsn, uint32_t tsn);

  uint32_t status() const { return status_; }
  uint16_t ssc() const { return ssc_; }
  int instance() const { return instance_; }
  const std::vector<uint8_t>& locking() const { return locking_; }

 private:
  // Sends a built frame of kOpalIoSize bytes, waits and reads the answer
  // into the same buffer.
  uint32_t exchange(uint8_t* buf, bool* sent);

  uint32_t status_ = 63;
  std::vector<uint8_t> tper_;
  std::vector<uint8_t> locking_;
  std::vector<uint8_t> geometry_;
  std::vector<uint8_t> ssc_enterprise_;
  std::vector<uint8_t> ssc_opal1_;
  std::vector<uint8_t> ssc_opal2_;
  std::vector<uint8_t> single_user_;  // kept, never read
  std::vector<uint8_t> datastore_;    // kept, never read
  uint16_t ssc_ = 0;
  int instance_;
  std::unique_ptr<COpalInvoker> invoker_;
  COpalPwdHash_Win32 hash_;
};

}  // namespace zemra
