// The TCG Storage encoding the SED unlock speaks: token values (atoms, lists,
// named values, the method status and the call payload), the ComPacket /
// Packet / SubPacket frame, the three commands the service sends
// (StartSession, Set on the global locking range, EndSession), the two
// answers it reads, and the UID tables of the objects and methods involved.
//
// Only what those messages need; not a general TCG library. Protocol fields
// are big-endian. Serialize and Parse take a buffer with its size and answer
// the bytes written or consumed, 0 when the buffer is too small or does not
// hold the expected token; a parser never reads past the size it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zemra {

class COpalPwdHash;

using OpalUid = std::array<uint8_t, 8>;

// Entries of the object/authority table (35) and the method table (16) that
// the service uses.
inline constexpr int kOpalObjSmuid = 0;          // session manager
inline constexpr int kOpalObjLockingSp = 3;      // Locking SP (Opal)
inline constexpr int kOpalObjAdmin1 = 7;         // Admin1 of the Locking SP
inline constexpr int kOpalObjGlobalRange = 13;   // Locking_GlobalRange
inline constexpr int kOpalMethodStartSession = 1;
inline constexpr int kOpalMethodSet = 12;
inline constexpr int kOpalObjectCount = 35;
inline constexpr int kOpalMethodCount = 16;

// The UID of a table entry; throws std::out_of_range for an unknown index.
const OpalUid& ObjectUid(int index);
const OpalUid& MethodUid(int index);

// Tokens of the data stream.
inline constexpr uint8_t kTokStartList = 0xF0;
inline constexpr uint8_t kTokEndList = 0xF1;
inline constexpr uint8_t kTokStartName = 0xF2;
inline constexpr uint8_t kTokEndName = 0xF3;
inline constexpr uint8_t kTokCall = 0xF8;
inline constexpr uint8_t kTokEndOfData = 0xF9;
inline constexpr uint8_t kTokEndOfSession = 0xFA;

// TCG method status values the service names.
inline constexpr uint32_t kOpalStatusSuccess = 0x00;
inline constexpr uint32_t kOpalStatusFail = 0x3F;

// Atoms hold at most this many data bytes.
inline constexpr size_t kOpalMaxAtom = 32;
// Lists and named values nest at most this deep in an answer.
inline constexpr int kOpalMaxDepth = 16;

class COpalData {
 public:
  virtual ~COpalData() = default;
  virtual size_t Serialize(uint8_t* buf, size_t size) const = 0;
  virtual size_t Parse(const uint8_t* buf, size_t size) = 0;
  virtual size_t EncodedLength() const = 0;
  virtual void Clear() = 0;
  // Parse at nesting depth `depth` (bounded by kOpalMaxDepth).
  virtual size_t ParseAt(const uint8_t* buf, size_t size, int depth) = 0;
};

// A deep copy of any value by its dynamic type.
std::unique_ptr<COpalData> Clone(const COpalData& value);

// One atom: an unsigned integer (kept little-endian) or a byte string, with
// its 16-bit header (0 empty, 0x80 + n integer, 0xA0 + n short string,
// 0xD000 + n medium string). The data is wiped when the atom is cleared or
// destroyed, since a challenge travels in one.
class COpalDataAtom : public COpalData {
 public:
  COpalDataAtom() = default;
  explicit COpalDataAtom(const OpalUid& uid);
  // 1 to 32 bytes; any other length leaves the atom empty.
  COpalDataAtom(const uint8_t* bytes, size_t n);
  // A one-byte unsigned integer.
  explicit COpalDataAtom(uint8_t value);
  // An unsigned integer of `width` bytes (1 to 8).
  static COpalDataAtom Integer(uint64_t value, int width);

  COpalDataAtom(const COpalDataAtom& o);
  COpalDataAtom& operator=(const COpalDataAtom& o);
  ~COpalDataAtom() override;

  size_t Serialize(uint8_t* buf, size_t size) const override;
  size_t Parse(const uint8_t* buf, size_t size) override;
  size_t EncodedLength() const override;
  void Clear() override;

  uint16_t header() const { return header_; }
  bool empty() const { return header_ == 0; }
  bool is_integer() const { return header_ >= 0x81 && header_ <= 0xA0; }
  bool is_bytes() const { return !empty() && !is_integer(); }
  size_t size() const { return len_; }
  const uint8_t* data() const { return data_; }
  // The value of an integer of at most 8 bytes.
  std::optional<uint64_t> uint_value() const;

  size_t ParseAt(const uint8_t* buf, size_t size, int depth) override;

 private:
  void set(bool integer, const uint8_t* bytes, size_t n);
  uint16_t header_ = 0;
  uint8_t len_ = 0;
  uint8_t data_[kOpalMaxAtom] = {};
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& o);
  COpalList& operator=(const COpalList& o);
  ~COpalList() override = default;

  size_t Serialize(uint8_t* buf, size_t size) const override;
  size_t Parse(const uint8_t* buf, size_t size) override;
  size_t EncodedLength() const override;
  void Clear() override;

  void Add(std::unique_ptr<COpalData> value) { items_.push_back(std::move(value)); }
  template <class T>
  void Add(T value) {
    items_.push_back(std::make_unique<T>(std::move(value)));
  }
  size_t count() const { return items_.size(); }
  const COpalData& at(size_t i) const { return *items_.at(i); }
  size_t ParseAt(const uint8_t* buf, size_t size, int depth) override;

 private:
  std::vector<std::unique_ptr<COpalData>> items_;
};

// A named value {name: value}; a pair with an empty name writes its value
// alone.
class COpalNamePair : public COpalData {
 public:
  COpalNamePair() = default;
  COpalNamePair(COpalDataAtom name, std::unique_ptr<COpalData> value);
  template <class T>
  COpalNamePair(COpalDataAtom name, T value)
      : COpalNamePair(std::move(name), std::unique_ptr<COpalData>(std::make_unique<T>(std::move(value)))) {}
  COpalNamePair(const COpalNamePair& o);
  COpalNamePair& operator=(const COpalNamePair& o);
  ~COpalNamePair() override = default;

  size_t Serialize(uint8_t* buf, size_t size) const override;
  size_t Parse(const uint8_t* buf, size_t size) override;
  size_t EncodedLength() const override;
  void Clear() override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }
  size_t ParseAt(const uint8_t* buf, size_t size, int depth) override;

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// The method status list: built as [0, 0, 0]; after Parse its status is the
// byte that follows the list's start token. FAIL until a list was parsed.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();
  size_t Parse(const uint8_t* buf, size_t size) override;
  uint32_t status() const { return status_; }

 private:
  uint32_t status_ = kOpalStatusFail;
};

// A method call: call token, invoking UID, method UID, parameter list, end of
// data, status list.
class COpalCmdPayload : public COpalData {
 public:
  COpalCmdPayload() = default;
  COpalCmdPayload(const OpalUid& invoking, const OpalUid& method);
  COpalCmdPayload(const COpalCmdPayload& o) = default;
  COpalCmdPayload& operator=(const COpalCmdPayload& o) = default;

  size_t Serialize(uint8_t* buf, size_t size) const override;
  size_t Parse(const uint8_t* buf, size_t size) override;
  size_t EncodedLength() const override;
  void Clear() override;

  COpalList& params() { return params_; }
  const COpalList& params() const { return params_; }
  const COpalDataAtom& invoking() const { return invoking_; }
  const COpalDataAtom& method() const { return method_; }
  const COpalMethodStatus& method_status() const { return status_; }
  size_t ParseAt(const uint8_t* buf, size_t size, int depth) override;

 private:
  COpalDataAtom invoking_;
  COpalDataAtom method_;
  COpalList params_;
  COpalMethodStatus status_;
};

// Offsets of the frame.
inline constexpr size_t kOpalHeadersSize = 56;     // ComPacket 20 + Packet 24 + SubPacket 12
inline constexpr size_t kOpalComPacketHeader = 20;

// One message: its frame fields and payload.
class COpalCommand {
 public:
  COpalCommand(uint16_t comid, uint32_t hsn, uint32_t tsn, int invoking, int method);
  virtual size_t SerializePayload(uint8_t* buf, size_t size) const;
  virtual size_t ZeroPad(uint8_t* buf) const;
  virtual size_t PayloadLength() const;
  virtual ~COpalCommand() = default;

  uint16_t comid() const { return comid_; }
  uint32_t hsn() const { return hsn_; }
  uint32_t tsn() const { return tsn_; }
  COpalCmdPayload& payload() { return payload_; }
  size_t pad() const { return pad_; }
  size_t total() const { return total_; }

 protected:
  friend size_t Build(COpalCommand& cmd, uint8_t* buf, size_t size);
  uint16_t comid_;
  uint32_t hsn_;
  uint32_t tsn_;
  int invoking_;
  int method_;
  COpalCmdPayload payload_;
  size_t pad_ = 0;
  size_t total_ = 0;
};

// Writes the frame of `cmd` into `buf`: headers, payload, padding. Answers
// the total (56 + payload rounded up to a multiple of 4), 0 when it does not
// fit.
size_t Build(COpalCommand& cmd, uint8_t* buf, size_t size);

// SMUID.StartSession, sent outside a session (TSN and HSN 0 in the frame).
class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t comid);
  // Parameters: HostSessionID `hsn`, the SP, the write flag, the host
  // challenge derived from `key` with `hash` when the key is not empty, and
  // the signing authority. False when the key cannot be derived.
  bool SetParams(uint32_t hsn, int sp_index, int authority_index, bool write,
                 const std::string& key, const COpalPwdHash& hash);
  bool SetParams(uint32_t hsn, int sp_index, int authority_index, bool write,
                 const std::string& key);
};

// Locking_GlobalRange.Set of ReadLocked and WriteLocked, inside a session.
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid);
  void SetValues(bool read_locked, bool write_locked);
};

// The end of a session: the single end-of-session token, no call.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid);
  size_t SerializePayload(uint8_t* buf, size_t size) const override;
  size_t ZeroPad(uint8_t* buf) const override;
  size_t PayloadLength() const override;
};

// An answer read back from the drive. It keeps its own copy of the frame.
class COpalResponse {
 public:
  virtual ~COpalResponse();
  // Copies the frame (ComPacket length + 20 bytes) out of the `size` bytes
  // received and answers the payload offset (56); 0 when the ComPacket
  // length is smaller than the headers or larger than what was received.
  virtual size_t ParseHeaders(const uint8_t* buf, size_t size);
  virtual uint32_t Status() const = 0;
  // ParseHeaders and the payload; false when either is refused.
  virtual bool Parse(const uint8_t* buf, size_t size) = 0;

 protected:
  const uint8_t* payload() const { return frame_.data() + kOpalHeadersSize; }
  size_t payload_size() const { return frame_.size() - kOpalHeadersSize; }
  std::vector<uint8_t> frame_;
};

// The session manager's SyncSession answer to StartSession.
class COpalSessionResp : public COpalResponse {
 public:
  bool Parse(const uint8_t* buf, size_t size) override;
  uint32_t Status() const override { return parsed_ ? payload_.method_status().status() : kOpalStatusFail; }
  // The TSN among the answer's parameters: the last integer that differs
  // from `hsn` (0 when none does). Elements that are not integers are
  // skipped. Empty (after logging "Unsupported ATOM type!!!") when an
  // integer is wider than 8 bytes.
  std::optional<uint32_t> GetTsn(uint32_t hsn) const;
  const COpalCmdPayload& call() const { return payload_; }

 private:
  COpalCmdPayload payload_;
  bool parsed_ = false;
};

// The answer to a method call inside a session: a result list, then the end
// of data and the status list.
class COpalMethodResp : public COpalResponse {
 public:
  bool Parse(const uint8_t* buf, size_t size) override;
  uint32_t Status() const override { return status_.status(); }
  const COpalList& result() const { return result_; }

 private:
  COpalList result_;
  COpalMethodStatus status_;
};

}  // namespace zemra
