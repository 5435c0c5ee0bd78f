/*
 * Simulates a self-encrypting drive behind the security send and receive driver ioctls.
 * security_send checks the request, parses the ComPacket, tokenizes its subpacket and handles
 * StartSession, Set on the global range, or EndSession. It then stores the framed answer as hex
 * under the drive's state entry "answers" for that ComID. security_recv returns Level 0 discovery
 * for ComID 1, or takes out the stored answer. Each drive's lock flags, next TSN and open session
 * are kept in the host state named kStateName and created with power-on values when first needed.
 * The "answers" modes in the drive's "sed" entry change replies, and opal_locked and
 * opal_io_refusal read the lock state without changing it.
 */
#include "hostsim/opal_drive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <vector>

#include "hostsim/driver.h"
#include "hostsim/machine_index.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"
#include "hostsim/bytes.h"

namespace hostsim {

using namespace win;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kStateName = kOpalState;

// TCG values the drive knows.
const Bytes kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSessionUid = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kSyncSessionUid = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Bytes kOpalLockingSpUid = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
const Bytes kEnterpriseLockingSpUid = {0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01};
const Bytes kAdmin1Uid = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
const Bytes kGlobalRangeUid = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
const Bytes kSetUid = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

enum Status : uint8_t {
  kSuccess = 0x00,
  kNotAuthorized = 0x01,
  kInvalidParameter = 0x0C,
};


// ---------------------------------------------------------------------------
// The drive's reader: a token stream, then values.

struct Value {
  // A kNamed value always holds two items, the name and then the value, as read_value builds it.
  enum Kind { kUint, kBytes, kList, kNamed } kind = kUint;
  uint64_t num = 0;
  Bytes bytes;
  std::vector<Value> items;  // list elements; a named value: {name, value}
};

enum class Tok { kStartList, kEndList, kStartName, kEndName, kCall, kEod, kEos, kUint, kBytes };

struct Token {
  Token(Tok k) : kind(k) {}
  Tok kind;
  uint64_t num = 0;
  Bytes bytes;
};

// Splits `n` bytes into tokens; nullopt on a cut or unknown atom.
std::optional<std::vector<Token>> tokenize(const uint8_t* p, size_t n) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < n) {
    // Control tokens take one byte each, and 0xFF adds no token at all.
    uint8_t t = p[i];
    Token tok(Tok::kUint);
    size_t head = 0, len = 0;
    bool bytes = false;
    switch (t) {
      case 0xF0: out.emplace_back(Tok::kStartList); ++i; continue;
      case 0xF1: out.emplace_back(Tok::kEndList); ++i; continue;
      case 0xF2: out.emplace_back(Tok::kStartName); ++i; continue;
      case 0xF3: out.emplace_back(Tok::kEndName); ++i; continue;
      case 0xF8: out.emplace_back(Tok::kCall); ++i; continue;
      case 0xF9: out.emplace_back(Tok::kEod); ++i; continue;
      case 0xFA: out.emplace_back(Tok::kEos); ++i; continue;
      case 0xFF: ++i; continue;  // empty atom
      default: break;
    }
    // A tiny atom's value is t & 0x3F, so 0x05 and 0x45 both read as 5.
    if (t < 0x80) {  // tiny
      tok.num = t & 0x3F;
      out.push_back(tok);
      ++i;
      continue;
    }
    // Bit 0x20 marks bytes and the low 4 bits give the length. Example: 0xA8 is an 8-byte bytes
    // atom and 0x82 a 2-byte integer.
    if (t < 0xC0) {  // short: 10BSLLLL
      bytes = t & 0x20;
      head = 1;
      len = t & 0x0F;
    } else if (t < 0xE0) {  // medium: 110BSLLL LLLLLLLL
      if (i + 1 >= n) return std::nullopt;
      bytes = t & 0x10;
      head = 2;
      len = (size_t(t & 0x07) << 8) | p[i + 1];
    } else if (t < 0xE4) {  // long: 111000BS + 3 length bytes
      if (i + 3 >= n) return std::nullopt;
      bytes = t & 0x02;
      head = 4;
      len = (size_t(p[i + 1]) << 16) | (size_t(p[i + 2]) << 8) | p[i + 3];
    } else {
      return std::nullopt;
    }
    if (i + head + len > n) return std::nullopt;
    const uint8_t* d = p + i + head;
    if (bytes) {
      tok.kind = Tok::kBytes;
      tok.bytes.assign(d, d + len);
    } else {
      // Integers longer than 8 bytes would not fit in `num`.
      if (len > 8) return std::nullopt;
      for (size_t k = 0; k < len; ++k) tok.num = (tok.num << 8) | d[k];
    }
    out.push_back(std::move(tok));
    i += head + len;
  }
  return out;
}

// One value at tokens[i]; advances i. nullopt when malformed.
std::optional<Value> read_value(const std::vector<Token>& t, size_t& i, int depth = 0) {
  // The depth limit caps recursion on deeply nested lists.
  if (i >= t.size() || depth > 32) return std::nullopt;
  const Token& k = t[i];
  Value v;
  switch (k.kind) {
    case Tok::kUint: v.kind = Value::kUint; v.num = k.num; ++i; return v;
    case Tok::kBytes: v.kind = Value::kBytes; v.bytes = k.bytes; ++i; return v;
    case Tok::kStartList:
      v.kind = Value::kList;
      ++i;
      // A list with no EndList token makes the whole value fail.
      while (i < t.size() && t[i].kind != Tok::kEndList) {
        auto e = read_value(t, i, depth + 1);
        if (!e) return std::nullopt;
        v.items.push_back(std::move(*e));
      }
      if (i >= t.size()) return std::nullopt;
      ++i;
      return v;
    case Tok::kStartName: {
      v.kind = Value::kNamed;
      ++i;
      auto name = read_value(t, i, depth + 1);
      if (!name) return std::nullopt;
      auto val = read_value(t, i, depth + 1);
      if (!val) return std::nullopt;
      if (i >= t.size() || t[i].kind != Tok::kEndName) return std::nullopt;
      ++i;
      v.items.push_back(std::move(*name));
      v.items.push_back(std::move(*val));
      return v;
    }
    default: return std::nullopt;
  }
}

struct Call {
  Bytes invoking, method;
  Value params;
};

// A method call: call, invoking UID, method UID, parameters, end of data,
// status list.
std::optional<Call> read_call(const std::vector<Token>& t) {
  // A call needs at least the call token, two UIDs and a parameter token.
  if (t.size() < 4 || t[0].kind != Tok::kCall || t[1].kind != Tok::kBytes ||
      t[2].kind != Tok::kBytes)
    return std::nullopt;
  Call c{t[1].bytes, t[2].bytes, {}};
  size_t i = 3;
  auto params = read_value(t, i);
  if (!params || params->kind != Value::kList) return std::nullopt;
  c.params = std::move(*params);
  if (i >= t.size() || t[i].kind != Tok::kEod) return std::nullopt;
  ++i;
  auto status = read_value(t, i);
  // The status list must be the last token. Its contents are not checked.
  if (!status || status->kind != Value::kList || i != t.size()) return std::nullopt;
  return c;
}

// ---------------------------------------------------------------------------
// The drive's writer.

struct Writer {
  Bytes out;
  Writer& tok(uint8_t t) {
    out.push_back(t);
    return *this;
  }
  Writer& uint(uint64_t v) {
    // Values under 0x40 become tiny atoms. Larger ones become short atoms with the fewest
    // big-endian bytes, e.g. 0x1001 becomes 0x82 0x10 0x01.
    if (v < 0x40) return tok(uint8_t(v));
    Bytes be;
    while (v) {
      be.insert(be.begin(), uint8_t(v));
      v >>= 8;
    }
    out.push_back(uint8_t(0x80 | be.size()));
    out.insert(out.end(), be.begin(), be.end());
    return *this;
  }
  Writer& bytes(const Bytes& b) {
    // Under 16 bytes a short atom is used, otherwise a medium one, e.g. 40 bytes becomes 0xD0
    // 0x28.
    if (b.size() < 16) {
      out.push_back(uint8_t(0xA0 | b.size()));
    } else {
      out.push_back(uint8_t(0xD0 | (b.size() >> 8)));
      out.push_back(uint8_t(b.size()));
    }
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Writer& raw(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  // Writes EndOfData and then the status list (s, 0, 0).
  Writer& status(uint8_t s) { return tok(0xF9).tok(0xF0).uint(s).uint(0).uint(0).tok(0xF1); }
};

// ComPacket / Packet / SubPacket around `payload`.
Bytes frame(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  // Payload starts at 56 and is padded to a multiple of 4. Example: a 10-byte payload gives a
  // 68-byte frame with ComPacket length 48, packet length 24 and subpacket length 10.
  size_t padded = (payload.size() + 3) & ~size_t{3};
  Bytes f(56 + padded, 0);
  put_be16(f, 4, comid);
  put_be32(f, 16, uint32_t(36 + padded));
  put_be32(f, 20, tsn);
  put_be32(f, 24, hsn);
  put_be32(f, 40, uint32_t(12 + padded));
  put_be32(f, 52, uint32_t(payload.size()));
  std::memcpy(f.data() + 56, payload.data(), payload.size());
  return f;
}

// A ComPacket with nothing in it.
Bytes empty_compacket(uint16_t comid) {
  // Only the ComID is set, and every length is zero.
  Bytes f(20, 0);
  put_be16(f, 4, comid);
  return f;
}

// The answer's misbehaviour applied to a whole frame.
Bytes misframe(Bytes f, const std::string& mode) {
  // Empty ComPackets have no payload to change.
  if (f.size() < 56) return f;
  size_t payload = get_be32(f.data() + 52);
  // "truncated" zeroes the second half of the payload and the padding, "oversized" and
  // "undersized" rewrite the ComPacket length, and "no_end" rebuilds the frame without the last
  // payload byte. Any other mode leaves the frame as it is.
  if (mode == "truncated") {
    for (size_t i = 56 + payload / 2; i < f.size(); ++i) f[i] = 0;
  } else if (mode == "oversized") {
    put_be32(f, 16, 0x10000);
  } else if (mode == "undersized") {
    put_be32(f, 16, 8);
  } else if (mode == "no_end" && payload > 0) {
    Bytes p(f.begin() + 56, f.begin() + 56 + long(payload) - 1);
    f = frame(get_be16(f.data() + 4), get_be32(f.data() + 20), get_be32(f.data() + 24), p);
  }
  return f;
}

// ---------------------------------------------------------------------------
// The drive.

struct Drive {
  json ctrl;  // machine.json controller entry
  json sed;   // its "sed"
  std::string id;
};

uint16_t feature_code(const json& f) {
  // A numeric "code" takes precedence over the "ssc" name, and an unknown name gives 0.
  if (f.contains("code") && f["code"].is_number()) return f["code"].get<uint16_t>();
  std::string s = f.value("ssc", std::string());
  if (s == "enterprise") return 0x0100;
  if (s == "opal1") return 0x0200;
  if (s == "opal2") return 0x0203;
  return 0;
}

bool has_opal(const json& sed) {
  for (const auto& f : sed.value("features", json::array()))
    if (feature_code(f) == 0x0200 || feature_code(f) == 0x0203) return true;
  return false;
}

bool valid_comid(const json& sed, uint16_t comid) {
  // A ComID is valid only if some described feature carries it.
  for (const auto& f : sed.value("features", json::array()))
    if (f.value("comid", 0) == comid) return true;
  return false;
}

std::string answer_mode(const json& sed, const char* step) {
  return sed.value("answers", json::object()).value(step, std::string());
}

// The drive's state entry, at power-on when absent.
json& drive_state(json& st, const Drive& d) {
  json& e = st[d.id];
  // The entry is built when missing or when it lacks "read_locked". A drive starts locked only
  // when both "locking_enabled" and "locked" are true, and both default to true. TSNs start at
  // 0x1001.
  if (!e.is_object() || !e.contains("read_locked")) {
    bool locked = d.sed.value("locking_enabled", true) && d.sed.value("locked", true);
    e = {{"read_locked", locked}, {"write_locked", locked}, {"next_tsn", 0x1001},
         {"session", nullptr}, {"answers", json::object()}};
  }
  return e;
}

// The controller entry of the running machine, without copying it.
const json* controller_entry(const json& m, const std::string& id) {
  auto it = m.find("nvme_controllers");
  if (it == m.end() || !it->is_array()) return nullptr;
  for (const auto& c : *it) {
    auto i = c.find("id");
    if (i != c.end() && i->is_string() && i->get_ref<const std::string&>() == id) return &c;
  }
  return nullptr;
}

// The drive's state as it is now, without changing anything.
json current_state(Host& host, const Drive& d) {
  // Falls back to the power-on values but does not store them.
  auto st = host.state_view(kStateName);
  if (st->is_object() && st->contains(d.id) && (*st)[d.id].contains("read_locked"))
    return (*st)[d.id];
  json tmp = json::object();
  return drive_state(tmp, d);
}

uint8_t locking_flags(const Drive& d, const json& e) {
  // An explicit "locking_flags" replaces the computed byte. Otherwise 0x02 follows
  // "locking_enabled", and 0x04 is set while either direction is locked.
  if (d.sed.contains("locking_flags")) return d.sed["locking_flags"].get<uint8_t>();
  uint8_t f = 0x01 | 0x08;  // supported, media encryption
  if (d.sed.value("locking_enabled", true)) f |= 0x02;
  if (e.value("read_locked", false) || e.value("write_locked", false)) f |= 0x04;
  return f;
}

Bytes discovery(const Drive& d, const json& e) {
  // The first 4 bytes give the length of what follows them. Each descriptor is a big-endian code,
  // the version in the high nibble, a one-byte length, then the data. TPer and Locking descriptors
  // always come first and Geometry only with an Opal feature, followed by the SSC descriptors
  // sorted by code, then ComID.
  Bytes b(48, 0);
  put_be32(b, 4, 1);  // version 0.1 of the data structure
  auto add = [&](uint16_t code, uint8_t version, Bytes data) {
    b.push_back(uint8_t(code >> 8));
    b.push_back(uint8_t(code));
    b.push_back(uint8_t(version << 4));
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  Bytes tper(12, 0);
  tper[0] = 0x11;  // sync, streaming
  add(0x0001, 1, tper);
  Bytes locking(12, 0);
  locking[0] = locking_flags(d, e);
  add(0x0002, 1, locking);
  if (has_opal(d.sed)) {
    Bytes geo(28, 0);
    geo[0] = 1;
    Bytes tmp(4);
    put_be32(tmp, 0, 512);
    std::copy(tmp.begin(), tmp.end(), geo.begin() + 8);
    add(0x0003, 1, geo);
  }
  // SSC descriptors in ascending code order.
  std::vector<std::pair<uint16_t, uint16_t>> ssc;
  for (const auto& f : d.sed.value("features", json::array()))
    ssc.emplace_back(feature_code(f), f.value("comid", uint16_t{0}));
  std::sort(ssc.begin(), ssc.end());
  for (auto [code, comid] : ssc) {
    Bytes data(16, 0);
    put_be16(data, 0, comid);
    put_be16(data, 2, 1);  // one ComID
    // The opal2 descriptor uses version 2 and also carries the admin and user counts.
    if (code == 0x0203) {
      put_be16(data, 5, 4);  // Locking SP admins
      put_be16(data, 7, 8);  // Locking SP users
    }
    add(code, code == 0x0203 ? 2 : 1, data);
  }
  // "oversized" fills a 2048-byte buffer, ends with a descriptor whose length runs past the end,
  // and sets the header length to 0xFFFFFFFF.
  if (answer_mode(d.sed, "discovery") == "oversized") {
    // Unknown descriptors up to the end of a 2048-byte buffer, the last cut.
    while (b.size() + 4 + 60 <= 2048) add(0xC001, 1, Bytes(60, 0xEE));
    b.push_back(0xC0);
    b.push_back(0x02);
    b.push_back(0x10);
    b.push_back(0xFF);  // claims 255 bytes that are not there
    while (b.size() < 2048) b.push_back(0xEE);
    put_be32(b, 0, 0xFFFFFFFF);
  } else {
    put_be32(b, 0, uint32_t(b.size() - 4));
  }
  return b;
}

// Handles one ComPacket sent to `comid`; answers what the next receive on
// that ComID returns and fills `info` for the journal.
Bytes handle_compacket(const Drive& d, json& e, uint16_t comid, const uint8_t* data, size_t n,
                       json& info) {
  // Records the reason, and the answer becomes an empty ComPacket.
  auto drop = [&](const char* why) {
    info["dropped"] = why;
    return empty_compacket(comid);
  };
  if (n < 56) return drop("short ComPacket");
  uint32_t com_len = get_be32(data + 16);
  uint32_t tsn = get_be32(data + 20), hsn = get_be32(data + 24);
  uint32_t pkt_len = get_be32(data + 40), sub_len = get_be32(data + 52);
  info["comid"] = get_be16(data + 4);
  info["compacket_length"] = com_len;
  info["tsn"] = tsn;
  info["hsn"] = hsn;
  info["packet_length"] = pkt_len;
  info["subpacket_length"] = sub_len;
  if (get_be16(data + 4) != comid) return drop("ComID of the ComPacket differs");
  // Lengths must nest within the received bytes, and the sums use 64 bits so they cannot wrap.
  // Example: the 68-byte frame above passes, since 48 + 20 = 68, 24 + 24 = 48 and 10 + 12 ≤ 24.
  if (uint64_t(com_len) + 20 > n || uint64_t(pkt_len) + 24 > com_len || uint64_t(sub_len) + 12 > pkt_len)
    return drop("lengths");
  // Only the subpacket's stated length is tokenized, so the padding is ignored.
  auto toks = tokenize(data + 56, sub_len);
  if (!toks) return drop("tokens");
  json& session = e["session"];

  // End of session.
  if (toks->size() == 1 && (*toks)[0].kind == Tok::kEos) {
    info["message"] = "EndSession";
    // Only the open session's TSN/HSN pair can be ended. The reply is a lone EndOfSession token
    // framed with that pair.
    if (session.is_null() || session["tsn"] != tsn || session["hsn"] != hsn)
      return drop("no such session");
    session = nullptr;
    Bytes f = frame(comid, tsn, hsn, Writer().tok(0xFA).out);
    std::string mode = answer_mode(d.sed, "end_session");
    // Even with no reply, the session has already been closed.
    if (mode == "silent") return empty_compacket(comid);
    return misframe(f, mode);
  }

  auto call = read_call(*toks);
  if (!call) return drop("not a method call");
  const Value& params = call->params;

  if (call->invoking == kSmUid) {
    info["message"] = call->method == kStartSessionUid ? "StartSession" : "session manager";
    // Session manager calls must carry TSN and HSN 0.
    if (tsn != 0 || hsn != 0) return drop("session manager call inside a session");
    if (call->method != kStartSessionUid) return drop("session manager method");
    std::string mode = answer_mode(d.sed, "start_session");
    uint8_t status = kSuccess;
    uint64_t host_sn = 0;
    bool write = false, admin1 = false;
    const auto& it = params.items;
    // Expected parameters are the host session number, the SP UID as bytes and a write flag. After
    // them come optional named values: name 0 is the challenge and name 3 is the authority.
    if (it.size() < 3 || it[0].kind != Value::kUint || it[1].kind != Value::kBytes ||
        it[2].kind != Value::kUint) {
      status = kInvalidParameter;
    } else {
      host_sn = it[0].num;
      write = it[2].num != 0;
      info["hsn_param"] = host_sn;
      info["write"] = write;
      const Bytes& sp = it[1].bytes;
      // When an Opal feature is described the Opal Locking SP is required, otherwise the
      // Enterprise one.
      bool sp_ok = has_opal(d.sed) ? sp == kOpalLockingSpUid : sp == kEnterpriseLockingSpUid;
      info["sp"] = sp == kOpalLockingSpUid ? "LockingSP" : hex(sp.data(), sp.size());
      std::optional<Bytes> challenge, authority;
      for (size_t k = 3; k < it.size(); ++k) {
        if (it[k].kind != Value::kNamed || it[k].items[0].kind != Value::kUint) continue;
        uint64_t name = it[k].items[0].num;
        if (name == 0 && it[k].items[1].kind == Value::kBytes) challenge = it[k].items[1].bytes;
        if (name == 3 && it[k].items[1].kind == Value::kBytes) authority = it[k].items[1].bytes;
      }
      info["challenge"] = challenge.has_value();  // never its bytes
      if (challenge) info["challenge_length"] = challenge->size();
      if (authority) info["authority"] = *authority == kAdmin1Uid ? "Admin1" : "other";
      // Without an authority the session opens with admin1 false. With one, it must be Admin1 and
      // the challenge must equal the configured pin's bytes, and an empty pin refuses every
      // challenge.
      if (!sp_ok) {
        status = kInvalidParameter;
      } else if (authority) {
        Bytes pin = from_hex(d.sed.value("pin", std::string()));
        if (*authority != kAdmin1Uid || !challenge || pin.empty() || *challenge != pin)
          status = kNotAuthorized;
        else
          admin1 = true;
      }
    }
    Writer w;
    // The reply is a SyncSession call, carrying the host number and the new TSN only on success.
    w.tok(0xF8).bytes(kSmUid).bytes(kSyncSessionUid).tok(0xF0);
    if (status == kSuccess) {
      // A successful start replaces any open session. TSNs count up from 0x1001.
      uint32_t new_tsn = e.value("next_tsn", 0x1001u);
      e["next_tsn"] = new_tsn + 1;
      session = {{"hsn", host_sn}, {"tsn", new_tsn}, {"write", write}, {"admin1", admin1}};
      info["new_tsn"] = new_tsn;
      w.uint(host_sn);
      // "long_atom" puts a 40-byte atom before the TSN. "wide_tsn" writes the TSN as a 9-byte
      // integer atom padded with leading zeros.
      if (mode == "long_atom") w.bytes(Bytes(40, 0x5A));
      if (mode == "wide_tsn")
        w.raw({0x89, 0, 0, 0, 0, 0, uint8_t(new_tsn >> 24), uint8_t(new_tsn >> 16),
               uint8_t(new_tsn >> 8), uint8_t(new_tsn)});
      else
        w.uint(new_tsn);
    }
    w.tok(0xF1).status(status);
    info["status"] = status;
    if (mode == "silent") return empty_compacket(comid);
    // Session manager replies are framed with TSN and HSN 0.
    return misframe(frame(comid, 0, 0, w.out), mode);
  }

  // A method inside a session.
  if (session.is_null() || session["tsn"] != tsn || session["hsn"] != hsn)
    return drop("no such session");
  // Later calls need the session's exact TSN/HSN pair.
  std::string mode = answer_mode(d.sed, "set");
  uint8_t status = kSuccess;
  // Named parameter 1 must hold a list of named columns whose values are 0 or 1, and columns 7 and
  // 8 set the read and write lock. Other named parameters are ignored.
  if (call->invoking == kGlobalRangeUid && call->method == kSetUid) {
    info["message"] = "Set";
    std::optional<bool> rd, wr;
    bool bad = false;
    for (const auto& p : params.items) {
      if (p.kind != Value::kNamed || p.items[0].kind != Value::kUint || p.items[0].num != 1)
        continue;
      if (p.items[1].kind != Value::kList) {
        bad = true;
        continue;
      }
      for (const auto& col : p.items[1].items) {
        if (col.kind != Value::kNamed || col.items[0].kind != Value::kUint ||
            col.items[1].kind != Value::kUint || col.items[1].num > 1) {
          bad = true;
          continue;
        }
        if (col.items[0].num == 7) rd = col.items[1].num != 0;
        if (col.items[0].num == 8) wr = col.items[1].num != 0;
      }
    }
    // Malformed values take precedence over authorization. A "refuse" mode, or a session without
    // Admin1 or write access, changes nothing.
    if (bad) {
      status = kInvalidParameter;
    } else if (mode == "refuse" || !session.value("admin1", false) ||
               !session.value("write", false)) {
      status = kNotAuthorized;
    } else {
      if (rd) e["read_locked"] = *rd;
      if (wr) e["write_locked"] = *wr;
    }
    // The requested values are journaled even when refused.
    if (rd) info["read_locked"] = *rd;
    if (wr) info["write_locked"] = *wr;
  } else {
    info["message"] = "method";
    status = kInvalidParameter;
  }
  info["status"] = status;
  Writer w;
  w.tok(0xF0);
  // The reply is an empty result list and a status, framed with the session's pair.
  if (mode == "long_atom") w.bytes(Bytes(40, 0x5A));
  w.tok(0xF1).status(status);
  if (mode == "silent") return empty_compacket(comid);
  return misframe(frame(comid, tsn, hsn, w.out), mode);
}

// The self-encrypting drive behind a driver instance, or the error that
// refuses the request.
uint32_t find_drive(DriverRequest& r, uint32_t instance, Drive& d) {
  // An unknown instance gives invalid parameter, and no controller or no "sed" gives not
  // supported. A controller that is missing or not bound gives device not connected.
  auto st = r.host.state_view("driver");
  auto key = std::to_string(instance);
  if (!st->contains("instances") || !(*st)["instances"].contains(key)) return ERROR_INVALID_PARAMETER;
  const json& inst = (*st)["instances"][key];
  if (!inst.contains("controller")) return ERROR_NOT_SUPPORTED;
  auto m = r.host.view();
  d.id = inst["controller"].get<std::string>();
  d.ctrl = find_controller(*m, d.id);
  if (d.ctrl.is_null() || !controller_is_bound(*m, d.ctrl)) return ERROR_DEVICE_NOT_CONNECTED;
  if (!d.ctrl.contains("sed") || !d.ctrl["sed"].is_object()) return ERROR_NOT_SUPPORTED;
  d.sed = d.ctrl["sed"];
  return 0;
}

uint32_t security_send(DriverRequest& r) {
  // The request is an instance at 0, the protocol at 4, the ComID at 6, the length at 8 and the
  // data from 12. Only protocol 1 on a described ComID is accepted.
  if (r.in_size < 16) return ERROR_INVALID_PARAMETER;
  uint32_t instance = get<uint32_t>(r.in, 0);
  uint8_t protocol = static_cast<const uint8_t*>(r.in)[4];
  uint16_t comid = get<uint16_t>(r.in, 6);
  uint32_t length = get<uint32_t>(r.in, 8);
  r.detail = {{"instance", instance}, {"protocol", protocol}, {"comid", comid}, {"length", length}};
  if (length > r.in_size - 16) return ERROR_INVALID_PARAMETER;
  Drive d;
  if (uint32_t e = find_drive(r, instance, d)) return e;
  r.detail["controller"] = d.id;
  if (protocol != 1 || !valid_comid(d.sed, comid)) return ERROR_INVALID_PARAMETER;
  const uint8_t* data = static_cast<const uint8_t*>(r.in) + 12;
  json info = json::object();
  // The session change and the stored answer are committed in one state update. The answer
  // replaces any unread earlier one for this ComID.
  r.host.update_state(kStateName, [&](json& st) {
    json& e = drive_state(st, d);
    Bytes answer = handle_compacket(d, e, comid, data, length, info);
    e["answers"][std::to_string(comid)] = hex(answer.data(), answer.size(), answer.size());
  });
  r.detail["tcg"] = info;
  return 0;
}

uint32_t security_recv(DriverRequest& r) {
  if (r.in_size < 16) return ERROR_INVALID_PARAMETER;
  uint32_t instance = get<uint32_t>(r.in, 0);
  uint8_t protocol = static_cast<const uint8_t*>(r.in)[4];
  uint16_t comid = get<uint16_t>(r.in, 6);
  r.detail = {{"instance", instance}, {"protocol", protocol}, {"comid", comid},
              {"length", r.out_size}};
  Drive d;
  if (uint32_t e = find_drive(r, instance, d)) return e;
  r.detail["controller"] = d.id;
  if (protocol != 1) return ERROR_INVALID_PARAMETER;
  Bytes answer;
  // ComID 1 always answers discovery, and it need not be a described feature.
  if (comid == 1) {
    r.detail["message"] = "Level0Discovery";
    // Done inside an update because drive_state may create the power-on entry.
    r.host.update_state(kStateName, [&](json& st) { answer = discovery(d, drive_state(st, d)); });
  } else if (valid_comid(d.sed, comid)) {
    r.host.update_state(kStateName, [&](json& st) {
      json& e = drive_state(st, d);
      auto key = std::to_string(comid);
      // A stored answer is returned once. After that the ComID answers an empty ComPacket.
      if (e["answers"].contains(key)) {
        answer = from_hex(e["answers"][key].get<std::string>());
        e["answers"].erase(key);
      } else {
        answer = empty_compacket(comid);
      }
    });
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  // The buffer is zero-filled and the answer cut to fit, and the whole buffer size is reported as
  // returned.
  if (r.out_size) std::memset(r.out, 0, r.out_size);
  size_t n = std::min<size_t>(answer.size(), r.out_size);
  if (n) std::memcpy(r.out, answer.data(), n);
  *r.returned = r.out_size;
  return 0;
}

}  // namespace

json& add_opal_drive(json& machine, const std::string& controller_id, json opts) {
  // Adds a "sed" with the defaults shown. Each key in `opts` replaces the default key whole, so
  // "features" is replaced rather than merged. Also sets bit 0 of "oacs", and throws when no
  // controller has the id.
  for (auto& c : machine["nvme_controllers"]) {
    if (c.value("id", std::string()) != controller_id) continue;
    json sed = {{"features", json::array({{{"ssc", "opal2"}, {"comid", 0x1000}}})},
                {"locking_enabled", true},
                {"locked", true},
                {"pin", std::string(64, '0')},
                {"answers", json::object()}};
    for (auto& [k, v] : opts.items()) sed[k] = v;
    c["sed"] = sed;
    c["oacs"] = c.value("oacs", 0) | 1;
    // The returned reference points into `machine` and stays valid only while its controller array
    // is unchanged.
    return c["sed"];
  }
  throw std::runtime_error("add_opal_drive: no controller " + controller_id);
}

bool opal_locked(Host& host, const std::string& controller_id) {
  auto m = host.view();
  const json* c = controller_entry(*m, controller_id);
  if (!c || !c->contains("sed")) return false;
  // A drive that has not been used yet reports its configured power-on lock.
  json e = current_state(host, Drive{*c, (*c)["sed"], controller_id});
  return e.value("read_locked", false) || e.value("write_locked", false);
}

uint32_t opal_io_refusal(Host& host, const std::string& controller_id, uint32_t direction) {
  // Direction 0 is read and 1 is write. Any other direction, an empty id, an unknown controller or
  // no "sed" means no refusal.
  if (controller_id.empty() || direction > 1) return 0;
  auto index = machine_index(host);
  const json* c = index->controller(controller_id);
  if (!c) return 0;
  auto sed = c->find("sed");
  if (sed == c->end() || !sed->is_object()) return 0;
  json e = current_state(host, Drive{json(), *sed, controller_id});
  bool locked = direction == 0 ? e.value("read_locked", false) : e.value("write_locked", false);
  return locked ? ERROR_ACCESS_DENIED : 0;
}

void register_opal() {
  add_driver_ioctl(IOCTL_SECURITY_SEND, security_send);
  add_driver_ioctl(IOCTL_SECURITY_RECV, security_recv);
}

}  // namespace hostsim
