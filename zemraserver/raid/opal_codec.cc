/*
 * Builds and parses the token streams of TCG storage security commands. Atoms, lists, named values
 * and call payloads are each a COpalData that reports its encoded length, serializes into a
 * caller's buffer and parses back, with nesting bounded by a depth counter. A command wraps a call
 * payload addressed by indices into the object and method UID tables. Build asks the command for
 * its payload length, writes the ComPacket, Packet and SubPacket headers, serializes the payload
 * and zero-pads to four bytes. Responses first copy the received frame, then parse a session
 * answer, from which a TSN is taken, or a method answer made of a result list and a status list.
 */
#include "zemraserver/raid/opal_codec.h"

#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "zemraserver/common/log.h"
#include "zemraserver/raid/opal_key.h"

namespace zemra {

namespace {

// The object and authority table of the TCG Core and Opal / Enterprise SSCs,
// by the index the service uses.
const std::map<int, OpalUid> kObjectUids = {
    {0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},   // SMUID
    {1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},   // ThisSP
    {2, {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01}},   // Admin SP
    {3, {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02}},   // Locking SP (Opal)
    {4, {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01}},   // Locking SP (Enterprise)
    {5, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01}},   // Anybody
    {6, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06}},   // SID
    {7, {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01}},   // Admin1 (Locking SP)
    {8, {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01}},   // User1
    {9, {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02}},   // User2
    {10, {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01}},  // PSID
    {11, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01}},  // BandMaster0 (Enterprise)
    {12, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01}},  // EraseMaster (Enterprise)
    {13, {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01}},  // Locking_GlobalRange
    {14, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x01}},  // Locking_Range1
    {15, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x02}},  // Locking_Range2
    {16, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x03}},  // Locking_Range3
    {17, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x04}},  // Locking_Range4
    {18, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x00}},  // ACE Locking_GlobalRange Set_RdLocked
    {19, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x00}},  // ACE Locking_GlobalRange Set_WrLocked
    {20, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01}},  // ACE Locking_Range1 Set_RdLocked
    {21, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01}},  // ACE Locking_Range1 Set_WrLocked
    {22, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x00}},  // ACE MBRControl Admins_Set
    {23, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x01}},  // ACE MBRControl Set_DoneToDOR
    {24, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xFC, 0x00}},  // ACE DataStore Get_All
    {25, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xFC, 0x01}},  // ACE DataStore Set_All
    {26, {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01}},  // MBRControl
    {27, {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00}},  // MBR table
    {28, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02}},  // C_PIN_MSID
    {29, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01}},  // C_PIN_SID
    {30, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01}},  // C_PIN_Admin1
    {31, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x03, 0x00, 0x01}},  // C_PIN_User1
    {32, {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00}},  // Locking table
    {33, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}},  // Authority table
    {34, {0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00}},  // DataStore table
};

// Method UIDs by the index the service passes; MethodUid looks them up with at(), so an unknown
// index throws std::out_of_range, as ObjectUid does for the object table.
const std::map<int, OpalUid> kMethodUids = {
    {0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01}},   // Properties
    {1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02}},   // StartSession
    {2, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02}},   // Revert
    {3, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03}},   // Activate
    {4, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08}},   // Next
    {5, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D}},   // GetACL
    {6, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10}},   // GenKey
    {7, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11}},   // RevertSP
    {8, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16}},   // Get (Opal)
    {9, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C}},   // Authenticate
    {10, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01}},  // Random
    {11, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06}},  // Get (Enterprise)
    {12, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17}},  // Set (Opal)
    {13, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07}},  // Set (Enterprise)
    {14, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C}},  // Authenticate (Enterprise)
    {15, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03}},  // Erase (Enterprise)
};

// Big-endian writers and reader for the fixed-offset header fields; callers must ensure the 2 or 4
// bytes are in range.
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A value of an answer by its first token: list, named value or atom.
std::unique_ptr<COpalData> new_value_for(uint8_t token) {
  // Only the first byte decides the node type; anything that is neither a list nor a name start
  // goes to the atom parser, which itself rejects other tokens.
  if (token == kTokStartList) return std::make_unique<COpalList>();
  if (token == kTokStartName) return std::make_unique<COpalNamePair>();
  return std::make_unique<COpalDataAtom>();
}

}  // namespace

// Both lookups throw std::out_of_range for an index missing from the table, and so does the
// COpalCommand constructor that calls them.
const OpalUid& ObjectUid(int index) { return kObjectUids.at(index); }
const OpalUid& MethodUid(int index) { return kMethodUids.at(index); }

// Deep copy through the base type. COpalMethodStatus is tested before COpalList because it parses
// through COpalList::ParseAt, so a list cast would match it first and the copy would lose its
// status. An unrecognised type yields nullptr.
std::unique_ptr<COpalData> Clone(const COpalData& value) {
  if (auto* s = dynamic_cast<const COpalMethodStatus*>(&value))
    return std::make_unique<COpalMethodStatus>(*s);
  if (auto* a = dynamic_cast<const COpalDataAtom*>(&value))
    return std::make_unique<COpalDataAtom>(*a);
  if (auto* l = dynamic_cast<const COpalList*>(&value)) return std::make_unique<COpalList>(*l);
  if (auto* n = dynamic_cast<const COpalNamePair*>(&value))
    return std::make_unique<COpalNamePair>(*n);
  if (auto* p = dynamic_cast<const COpalCmdPayload*>(&value))
    return std::make_unique<COpalCmdPayload>(*p);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Atom.

COpalDataAtom::COpalDataAtom(const OpalUid& uid) { set(false, uid.data(), uid.size()); }

// A null pointer, zero length or more than kOpalMaxAtom bytes leaves the atom empty, so it encodes
// to zero bytes and its parents skip it.
COpalDataAtom::COpalDataAtom(const uint8_t* bytes, size_t n) {
  if (bytes && n >= 1 && n <= kOpalMaxAtom) set(false, bytes, n);
}

// A one-byte integer; values below 0x40 encode as a single tiny-atom byte, so
// COpalDataAtom(uint8_t{0}) is written as one byte.
COpalDataAtom::COpalDataAtom(uint8_t value) { set(true, &value, 1); }

COpalDataAtom COpalDataAtom::Integer(uint64_t value, int width) {
  COpalDataAtom a;
  if (width < 1 || width > 8) return a;
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(value >> (8 * i));
  a.set(true, le, static_cast<size_t>(width));
  return a;
}

COpalDataAtom::COpalDataAtom(const COpalDataAtom& o)
    : COpalData(), header_(o.header_), len_(o.len_) {
  std::memcpy(data_, o.data_, sizeof data_);
}

COpalDataAtom& COpalDataAtom::operator=(const COpalDataAtom& o) {
  if (this != &o) {
    Clear();
    header_ = o.header_;
    len_ = o.len_;
    std::memcpy(data_, o.data_, sizeof data_);
  }
  return *this;
}

// Storage is wiped on destruction because atoms carry the hashed host challenge.
COpalDataAtom::~COpalDataAtom() { wipe_secret(data_, sizeof data_); }

// Every write clears first, so a rejected length leaves an empty atom instead of stale bytes. For
// byte strings, header_ is 0xA0 + n below 16 bytes and 0xD000 + n from 16 up; for integers it is
// 0x80 + n.
void COpalDataAtom::set(bool integer, const uint8_t* bytes, size_t n) {
  Clear();
  if (n < 1 || n > kOpalMaxAtom) return;
  std::memcpy(data_, bytes, n);
  len_ = static_cast<uint8_t>(n);
  if (integer)
    header_ = static_cast<uint16_t>(0x80 + n);
  else
    header_ = static_cast<uint16_t>(n < 16 ? 0xA0 + n : 0xD000 + n);
}

void COpalDataAtom::Clear() {
  wipe_secret(data_, sizeof data_);
  header_ = 0;
  len_ = 0;
}

// Rebuilds the value from the little-endian storage; byte strings and atoms longer than 8 bytes
// give nullopt.
std::optional<uint64_t> COpalDataAtom::uint_value() const {
  if (!is_integer() || len_ > 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < len_; ++i) v |= uint64_t(data_[i]) << (8 * i);
  return v;
}

// Must match exactly what Serialize writes, since lists, named values and Build compare the two.
// An integer of one byte below 0x40 costs 1 byte. Other atoms cost 1 header byte below 16 bytes of
// data, otherwise 2; a 4-byte integer costs 5.
size_t COpalDataAtom::EncodedLength() const {
  if (empty()) return 0;
  if (is_integer()) {
    if (len_ == 1 && data_[0] < 0x40) return 1;  // tiny atom
    return (len_ < 16 ? 1 : 2) + len_;           // short or medium integer
  }
  return (len_ < 16 ? 1 : 2) + len_;             // short or medium byte string
}

// Returns 0 without writing when the atom is empty or the buffer is too small, so callers can
// check the result against EncodedLength.
size_t COpalDataAtom::Serialize(uint8_t* buf, size_t size) const {
  size_t n = EncodedLength();
  if (n == 0 || !buf || size < n) return 0;
  size_t pos = 0;
  if (is_integer()) {
    if (n == 1) {
      buf[0] = data_[0];
      return 1;
    }
    if (len_ < 16) {
      buf[pos++] = uint8_t(0x80 + len_);
    } else {
      // The medium header byte carries no length bits here because len_ is a uint8_t, so the
      // second byte holds the whole length.
      buf[pos++] = 0xC0;
      buf[pos++] = len_;
    }
    // Storage is little-endian, so the bytes are reversed to put the most significant first on the
    // wire.
    for (size_t i = 0; i < len_; ++i) buf[pos++] = data_[len_ - 1 - i];  // big-endian
    return pos;
  }
  if (len_ < 16) {
    buf[pos++] = uint8_t(0xA0 + len_);
  } else {
    buf[pos++] = 0xD0;
    buf[pos++] = len_;
  }
  std::memcpy(buf + pos, data_, len_);
  return pos + len_;
}

size_t COpalDataAtom::Parse(const uint8_t* buf, size_t size) { return ParseAt(buf, size, 0); }

// Accepts tiny, short, medium and long unsigned integers and byte strings, and returns the bytes
// consumed or 0. The depth argument is unused because an atom cannot nest.
size_t COpalDataAtom::ParseAt(const uint8_t* buf, size_t size, int) {
  Clear();
  if (!buf || size < 1) return 0;
  const uint8_t t = buf[0];
  bool integer = false;
  size_t head = 0, n = 0;
  // Every tiny atom, including those with bit 0x40 set, is stored as a one-byte unsigned integer
  // holding the whole token byte.
  if (t <= 0x7F) {  // tiny atom
    set(true, &t, 1);
    return 1;
  } else if (t >= 0x81 && t <= 0x8F) {  // short unsigned integer
    integer = true;
    head = 1;
    n = t & 0x0F;
  } else if (t >= 0xA1 && t <= 0xAF) {  // short byte string
    head = 1;
    n = t & 0x0F;
  } else if ((t & 0xF8) == 0xC0 || (t & 0xF8) == 0xD0) {  // medium, unsigned or bytes
    if (size < 2) return 0;
    integer = (t & 0x10) == 0;
    head = 2;
    n = (size_t(t & 0x07) << 8) | buf[1];
  } else if (t == 0xE0 || t == 0xE2) {  // long, unsigned or bytes
    if (size < 4) return 0;
    integer = t == 0xE0;
    head = 4;
    n = (size_t(buf[1]) << 16) | (size_t(buf[2]) << 8) | buf[3];
  } else {
    return 0;  // a token, a signed or continued atom, the empty atom
  }
  // Lengths above kOpalMaxAtom are refused rather than truncated. Writing the test as size - head
  // < n keeps the sum head + n from overflowing.
  if (n < 1 || n > kOpalMaxAtom) return 0;
  if (size < head || size - head < n) return 0;
  if (integer) {
    uint8_t le[kOpalMaxAtom];
    // Reverses the big-endian wire bytes into the little-endian order that uint_value and
    // Serialize expect.
    for (size_t i = 0; i < n; ++i) le[i] = buf[head + n - 1 - i];
    set(true, le, n);
  } else {
    set(false, buf + head, n);
  }
  return head + n;
}

// ---------------------------------------------------------------------------
// List.

COpalList::COpalList(const COpalList& o) : COpalData() {
  // Deep copy: each element is cloned, so the copies share no nodes.
  for (const auto& v : o.items_) items_.push_back(zemra::Clone(*v));
}

COpalList& COpalList::operator=(const COpalList& o) {
  if (this != &o) {
    // Clones into a temporary first, so items_ is replaced only after every element has been
    // copied.
    std::vector<std::unique_ptr<COpalData>> copy;
    for (const auto& v : o.items_) copy.push_back(zemra::Clone(*v));
    items_ = std::move(copy);
  }
  return *this;
}

// The 2 counts the start and end list tokens. Empty atoms add 0 and are left out of the output.
size_t COpalList::EncodedLength() const {
  size_t n = 2;
  for (const auto& v : items_) n += v->EncodedLength();
  return n;
}

size_t COpalList::Serialize(uint8_t* buf, size_t size) const {
  size_t n = EncodedLength();
  if (!buf || size < n) return 0;
  size_t pos = 0;
  buf[pos++] = kTokStartList;
  for (const auto& v : items_) {
    size_t want = v->EncodedLength();
    // Elements with a zero length are skipped without writing. A short write from any element
    // fails the whole list.
    if (want && v->Serialize(buf + pos, size - pos) != want) return 0;
    pos += want;
  }
  buf[pos++] = kTokEndList;
  return pos;
}

size_t COpalList::Parse(const uint8_t* buf, size_t size) { return ParseAt(buf, size, 0); }

// Returns the bytes consumed through the end-list token. Each nested value is parsed one level
// deeper, and a list at kOpalMaxDepth is refused, which bounds recursion on hostile input.
size_t COpalList::ParseAt(const uint8_t* buf, size_t size, int depth) {
  Clear();
  if (!buf || size < 1 || buf[0] != kTokStartList || depth >= kOpalMaxDepth) return 0;
  size_t pos = 1;
  while (pos < size) {
    if (buf[pos] == kTokEndList) return pos + 1;
    auto v = new_value_for(buf[pos]);
    size_t n = v->ParseAt(buf + pos, size - pos, depth + 1);
    if (n == 0) break;
    items_.push_back(std::move(v));
    pos += n;
  }
  Clear();  // an element refused, or no end token before the end of the data
  return 0;
}

void COpalList::Clear() { items_.clear(); }

// ---------------------------------------------------------------------------
// Named value.

COpalNamePair::COpalNamePair(COpalDataAtom name, std::unique_ptr<COpalData> value)
    : name_(std::move(name)), value_(std::move(value)) {}

// The value is cloned, so the copy owns its own node; a null value stays null.
COpalNamePair::COpalNamePair(const COpalNamePair& o)
    : COpalData(), name_(o.name_), value_(o.value_ ? zemra::Clone(*o.value_) : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& o) {
  if (this != &o) {
    name_ = o.name_;
    value_ = o.value_ ? zemra::Clone(*o.value_) : nullptr;
  }
  return *this;
}

// An empty name drops the name tokens and encodes the value alone. A named value with name 7 and a
// tiny value takes 2 + 1 + 1 = 4 bytes.
size_t COpalNamePair::EncodedLength() const {
  size_t v = value_ ? value_->EncodedLength() : 0;
  size_t nm = name_.EncodedLength();
  return nm ? 2 + nm + v : v;
}

size_t COpalNamePair::Serialize(uint8_t* buf, size_t size) const {
  size_t total = EncodedLength();
  // A pair with nothing to encode writes nothing and reports 0, the same as a failure.
  if (!buf || size < total || total == 0) return 0;
  size_t pos = 0;
  size_t nm = name_.EncodedLength();
  if (nm) {
    buf[pos++] = kTokStartName;
    pos += name_.Serialize(buf + pos, size - pos);
  }
  if (value_) {
    size_t want = value_->EncodedLength();
    if (want && value_->Serialize(buf + pos, size - pos) != want) return 0;
    pos += want;
  }
  if (nm) buf[pos++] = kTokEndName;
  return pos;
}

size_t COpalNamePair::Parse(const uint8_t* buf, size_t size) { return ParseAt(buf, size, 0); }

// Expects a start-name token, an atom name and one value, then an end-name token. A name with no
// byte after it, or an end token before any value, is rejected.
size_t COpalNamePair::ParseAt(const uint8_t* buf, size_t size, int depth) {
  Clear();
  if (!buf || size < 1 || buf[0] != kTokStartName || depth >= kOpalMaxDepth) return 0;
  size_t pos = 1;
  while (pos < size) {
    if (buf[pos] == kTokEndName) {
      if (!value_) break;  // a named value without a name and value
      return pos + 1;
    }
    // The name goes through the atom parser, so a list or named value in name position is refused.
    size_t n = name_.ParseAt(buf + pos, size - pos, depth + 1);
    if (n == 0) break;
    pos += n;
    if (pos >= size) break;
    auto v = new_value_for(buf[pos]);
    n = v->ParseAt(buf + pos, size - pos, depth + 1);
    if (n == 0) break;
    value_ = std::move(v);  // a later value replaces an earlier one
    pos += n;
  }
  Clear();
  return 0;
}

void COpalNamePair::Clear() {
  name_.Clear();
  value_.reset();
}

// ---------------------------------------------------------------------------
// Method status.

COpalMethodStatus::COpalMethodStatus() {
  // A fresh status is a list of three zero atoms; COpalCmdPayload::Clear relies on this to restore
  // its trailing status list.
  Add(COpalDataAtom(uint8_t{0}));
  Add(COpalDataAtom(uint8_t{0}));
  Add(COpalDataAtom(uint8_t{0}));
}

// status_ is preset to kOpalStatusFail and only replaced on success. It then takes the byte right
// after the start-list token, which is the status code when the first element is a tiny atom: F0
// 00 00 00 F1 gives 0.
size_t COpalMethodStatus::Parse(const uint8_t* buf, size_t size) {
  status_ = kOpalStatusFail;
  size_t n = COpalList::ParseAt(buf, size, 0);
  if (n >= 2) status_ = buf[1];
  return n;
}

// ---------------------------------------------------------------------------
// Call payload.

COpalCmdPayload::COpalCmdPayload(const OpalUid& invoking, const OpalUid& method)
    : invoking_(invoking), method_(method) {}

// The 2 counts the call token and the end-of-data token written between the parameters and the
// status list.
size_t COpalCmdPayload::EncodedLength() const {
  return 2 + invoking_.EncodedLength() + method_.EncodedLength() + params_.EncodedLength() +
         status_.EncodedLength();
}

// The part writes are not checked one by one; the final comparison with EncodedLength turns any
// short write into 0.
size_t COpalCmdPayload::Serialize(uint8_t* buf, size_t size) const {
  size_t total = EncodedLength();
  if (!buf || size < total) return 0;
  size_t pos = 0;
  buf[pos++] = kTokCall;
  pos += invoking_.Serialize(buf + pos, size - pos);
  pos += method_.Serialize(buf + pos, size - pos);
  pos += params_.Serialize(buf + pos, size - pos);
  buf[pos++] = kTokEndOfData;
  pos += status_.Serialize(buf + pos, size - pos);
  return pos == total ? pos : 0;
}

size_t COpalCmdPayload::Parse(const uint8_t* buf, size_t size) { return ParseAt(buf, size, 0); }

// Reads, in order, the call token, invoking UID, method UID, parameter list, end-of-data token and
// status list. Any failure clears all parts so no half-parsed call remains.
size_t COpalCmdPayload::ParseAt(const uint8_t* buf, size_t size, int depth) {
  Clear();
  if (!buf || size < 1 || buf[0] != kTokCall) return 0;
  size_t pos = 1;
  size_t n = invoking_.ParseAt(buf + pos, size - pos, depth + 1);
  if (n == 0) return 0;
  pos += n;
  if ((n = method_.ParseAt(buf + pos, size - pos, depth + 1)) == 0) {
    Clear();
    return 0;
  }
  pos += n;
  if ((n = params_.ParseAt(buf + pos, size - pos, depth + 1)) == 0) {
    Clear();
    return 0;
  }
  pos += n;
  if (pos >= size || buf[pos] != kTokEndOfData) {
    Clear();
    return 0;
  }
  ++pos;
  // The status list is parsed through COpalMethodStatus::Parse, so its status code is captured
  // here too.
  if ((n = status_.Parse(buf + pos, size - pos)) == 0) {
    Clear();
    return 0;
  }
  return pos + n;
}

// Resets the status to the default three-zero list instead of emptying it, so a cleared payload
// still serializes a status list.
void COpalCmdPayload::Clear() {
  invoking_.Clear();
  method_.Clear();
  params_.Clear();
  status_ = COpalMethodStatus();
}

// ---------------------------------------------------------------------------
// Commands and the frame.

COpalCommand::COpalCommand(uint16_t comid, uint32_t hsn, uint32_t tsn, int invoking, int method)
    : comid_(comid),
      hsn_(hsn),
      tsn_(tsn),
      invoking_(invoking),
      method_(method),
      payload_(ObjectUid(invoking), MethodUid(method)) {}

// Virtual hooks used by Build; subclasses such as CCmdEndSession replace the call payload with a
// bare token.
size_t COpalCommand::SerializePayload(uint8_t* buf, size_t size) const {
  return payload_.Serialize(buf, size);
}

// Writes pad_ zeros, which Build sets before calling this, so the buffer must have room for pad_
// bytes.
size_t COpalCommand::ZeroPad(uint8_t* buf) const {
  std::memset(buf, 0, pad_);
  return pad_;
}

size_t COpalCommand::PayloadLength() const { return payload_.EncodedLength(); }

// Rounds headers plus payload up to a multiple of 4. A 66-byte frame becomes 68, with pad_ = 2.
// The payload length is needed before any write because the ComPacket, Packet and SubPacket length
// fields all depend on it.
size_t Build(COpalCommand& cmd, uint8_t* buf, size_t size) {
  const size_t p = cmd.PayloadLength();
  const size_t total = (kOpalHeadersSize + p + 3) & ~size_t{3};
  // The ComPacket length field is 32 bits, so larger frames are refused instead of being
  // truncated.
  if (!buf || size < total || total - kOpalComPacketHeader > std::numeric_limits<uint32_t>::max())
    return 0;
  cmd.pad_ = total - kOpalHeadersSize - p;
  cmd.total_ = total;
  // Fields not written below, such as reserved bytes, stay zero.
  std::memset(buf, 0, kOpalHeadersSize);
  put_be16(buf + 4, cmd.comid_);                                        // ComID
  put_be32(buf + 16, static_cast<uint32_t>(total - kOpalComPacketHeader));  // ComPacket length
  put_be32(buf + 20, cmd.tsn_);
  put_be32(buf + 24, cmd.hsn_);
  put_be32(buf + 40, static_cast<uint32_t>(total - 44));  // Packet length: 12 + P, padded
  put_be32(buf + 52, static_cast<uint32_t>(p));           // SubPacket length
  // PayloadLength and SerializePayload must agree, or the headers would describe a length other
  // than the bytes written, so a mismatch fails the build.
  if (cmd.SerializePayload(buf + kOpalHeadersSize, size - kOpalHeadersSize) != p) return 0;
  uint8_t* pad = buf + kOpalHeadersSize + p;
  size_t written = cmd.ZeroPad(pad);
  // Fills the padding that a ZeroPad override left unwritten, so the padding is zero for every
  // command type.
  if (written < cmd.pad_) std::memset(pad + written, 0, cmd.pad_ - written);
  return total;
}

CCmdStartSession::CCmdStartSession(uint16_t comid)
    : COpalCommand(comid, 0, 0, kOpalObjSmuid, kOpalMethodStartSession) {}

// Parameters go in order: the HSN as a 4-byte integer, the SP UID, and the write flag. With a
// non-empty key, named value 0 follows, holding the key's hash. Named value 3 with the authority
// UID comes last. If hashing fails, the parameters are cleared and false is returned, so the
// command should not be built.
bool CCmdStartSession::SetParams(uint32_t hsn, int sp_index, int authority_index, bool write,
                                 const std::string& key, const COpalPwdHash& hash) {
  COpalList& params = payload_.params();
  params.Clear();
  params.Add(COpalDataAtom::Integer(hsn, 4));
  params.Add(COpalDataAtom(ObjectUid(sp_index)));
  params.Add(COpalDataAtom(uint8_t{write ? uint8_t{1} : uint8_t{0}}));
  if (!key.empty()) {
    OpalChallenge challenge{};
    if (!hash.Hash(key, challenge)) {
      params.Clear();
      return false;
    }
    params.Add(COpalNamePair(COpalDataAtom(uint8_t{0}),  // HostChallenge
                             COpalDataAtom(challenge.data(), challenge.size())));
    // The challenge has already been copied into the atom; the local copy is wiped so it does not
    // stay on the stack.
    wipe_secret(challenge.data(), challenge.size());
  }
  params.Add(COpalNamePair(COpalDataAtom(uint8_t{3}),  // HostSigningAuthority
                           COpalDataAtom(ObjectUid(authority_index))));
  return true;
}

bool CCmdStartSession::SetParams(uint32_t hsn, int sp_index, int authority_index, bool write,
                                 const std::string& key) {
  // Uses a default-constructed COpalPwdHash_Win32 as the hash.
  return SetParams(hsn, sp_index, authority_index, write, key, COpalPwdHash_Win32());
}

CLockGlobalRange::CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid)
    : COpalCommand(comid, hsn, tsn, kOpalObjGlobalRange, kOpalMethodSet) {}

// The parameters become one named value 1 holding a list of two named values, 7 and 8, each set to
// 1 or 0 by the matching flag.
void CLockGlobalRange::SetValues(bool read_locked, bool write_locked) {
  COpalList values;
  values.Add(COpalNamePair(COpalDataAtom(uint8_t{7}),  // ReadLocked
                           COpalDataAtom(uint8_t{read_locked ? uint8_t{1} : uint8_t{0}})));
  values.Add(COpalNamePair(COpalDataAtom(uint8_t{8}),  // WriteLocked
                           COpalDataAtom(uint8_t{write_locked ? uint8_t{1} : uint8_t{0}})));
  COpalList& params = payload_.params();
  params.Clear();
  params.Add(COpalNamePair(COpalDataAtom(uint8_t{1}), std::move(values)));  // Values
}

CCmdEndSession::CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid)
    : COpalCommand(comid, hsn, tsn, kOpalObjSmuid, kOpalMethodStartSession) {}

// The payload is a single end-of-session token rather than a call, so PayloadLength is 1. Build
// therefore rounds up and pads: with the rest of the frame a multiple of 4, 1 byte becomes 4 and
// pad_ is 3.
size_t CCmdEndSession::SerializePayload(uint8_t* buf, size_t size) const {
  if (!buf || size < 1) return 0;
  buf[0] = kTokEndOfSession;
  return 1;
}

// Writes nothing; Build zeros the padding itself when ZeroPad returns fewer than pad_ bytes.
size_t CCmdEndSession::ZeroPad(uint8_t*) const { return 0; }

size_t CCmdEndSession::PayloadLength() const { return 1; }

// ---------------------------------------------------------------------------
// Answers.

COpalResponse::~COpalResponse() {
  // The copied frame can hold secrets from the device, so it is wiped before being freed.
  if (!frame_.empty()) wipe_secret(frame_.data(), frame_.size());
}

// The frame size comes from the ComPacket length at offset 16 plus the ComPacket header, computed
// in 64 bits so the sum cannot wrap. Frames shorter than all headers, or longer than the data
// received, are refused. Bytes past the frame are not copied. On success it returns
// kOpalHeadersSize, the offset where the payload starts.
size_t COpalResponse::ParseHeaders(const uint8_t* buf, size_t size) {
  frame_.clear();
  if (!buf || size < kOpalComPacketHeader) return 0;
  const uint64_t total = uint64_t(be32(buf + 16)) + kOpalComPacketHeader;
  if (total < kOpalHeadersSize || total > size) return 0;
  frame_.assign(buf, buf + total);
  return kOpalHeadersSize;
}

// parsed_ is reset first, so a failed parse never leaves an earlier success visible.
bool COpalSessionResp::Parse(const uint8_t* buf, size_t size) {
  parsed_ = false;
  payload_.Clear();
  if (ParseHeaders(buf, size) == 0) return false;
  parsed_ = payload_.Parse(payload(), payload_size()) != 0;
  return parsed_;
}

// Scans the top-level atoms of the answer's parameters. Integers of up to 32 bits and one-byte
// strings are read as numbers, and the last one that differs from hsn becomes the TSN. With
// parameters [0x69, 0x1001] and hsn 0x69, the result is 0x1001. It returns 0 if no value
// qualifies, and nullopt for an integer wider than 8 bytes.
std::optional<uint32_t> COpalSessionResp::GetTsn(uint32_t hsn) const {
  uint32_t tsn = 0;
  const COpalList& params = payload_.params();
  for (size_t i = 0; i < params.count(); ++i) {
    auto* atom = dynamic_cast<const COpalDataAtom*>(&params.at(i));
    if (!atom) continue;  // lists and named values carry no session number
    uint64_t v = 0;
    if (atom->is_integer()) {
      if (atom->size() > 8) {
        log()->error("Unsupported ATOM type!!!");
        return std::nullopt;
      }
      v = *atom->uint_value();
      // Values over 32 bits are skipped rather than truncated into a wrong session number.
      if (v > std::numeric_limits<uint32_t>::max()) continue;  // cannot be a TSN
    } else if (atom->size() == 1) {
      v = atom->data()[0];
    } else {
      continue;  // byte strings
    }
    if (v != hsn) tsn = static_cast<uint32_t>(v);
  }
  return tsn;
}

// Both parts are reset first, so a failed parse leaves no data from an earlier answer. The payload
// must be a result list, then the end-of-data token, then a status list; success depends on the
// status list parsing.
bool COpalMethodResp::Parse(const uint8_t* buf, size_t size) {
  result_.Clear();
  status_ = COpalMethodStatus();
  if (ParseHeaders(buf, size) == 0) return false;
  const uint8_t* p = payload();
  const size_t n = payload_size();
  size_t pos = result_.Parse(p, n);
  if (pos == 0) return false;
  if (pos < n && p[pos] == kTokEndOfData) {
    ++pos;
    return status_.Parse(p + pos, n - pos) != 0;
  }
  result_.Clear();  // no status list: the status stays FAIL
  return false;
}

}  // namespace zemra
