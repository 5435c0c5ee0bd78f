/*
 * Tests the TCG codec by comparing what it writes with byte dumps spelled out as hex text: atom
 * header forms, lists and named values, the UID tables, the three command frames with their header
 * fields and padding, and the reading of session and method answers. Answers are built by
 * answer_frame around hand-written payloads, so each length field can be checked against a known
 * size. Malformed atoms, lists and frames must be refused with 0 or false, and a refused answer
 * must leave its status at FAIL. FixedHash gives a challenge that is easy to find in a frame, and
 * FailingHash a derivation that fails.
 */
#include "zemraserver/raid/opal_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/raid/opal_key.h"

namespace zemra {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps only hex digits, so spaces in the expected strings do not matter, then turns each pair
// into a byte. A trailing odd digit is dropped because the loop needs i + 1 < size: "F0 0" gives
// the single byte F0.
Bytes hexb(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes uppercase pairs separated by one space, the form hexb reads. Comparing two such strings
// shows a readable dump when a test fails. An empty input gives "".
std::string hexs(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
std::string hexs(const Bytes& b) { return hexs(b.data(), b.size()); }

// Sizes the buffer from EncodedLength and expects Serialize to fill exactly that much, so every
// encoding check also checks that the two agree.
template <class T>
Bytes encode(const T& v) {
  Bytes out(v.EncodedLength());
  EXPECT_EQ(v.Serialize(out.data(), out.size()), out.size());
  return out;
}

// The bytes start, start+1, ..., wrapping modulo 256.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// A challenge that is easy to recognise in a frame: 0x00, 0x01, ... 0x1F.
class FixedHash : public COpalPwdHash {
 public:
  // Sets each challenge byte to its index, so a 32-byte challenge reads 00 to 1F, the same bytes
  // as seq(32) in the expected frames.
  bool Hash(const std::string&, OpalChallenge& out) const override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return true;
  }
};

class FailingHash : public COpalPwdHash {
 public:
  // Reports that derivation failed, which SetParams has to turn into false.
  bool Hash(const std::string&, OpalChallenge&) const override { return false; }
};

// Reads a 32-bit big-endian header field of a built frame at byte offset off.
uint32_t be32_at(const Bytes& b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) |
         b[off + 3];
}

// ---------------------------------------------------------------------------
// Atoms and values as the service writes them.

TEST(OpalEncoding, AtomForms) {
  struct Case {
    const char* what;
    COpalDataAtom atom;
    std::string want;
  };
  Bytes b15 = seq(15), b16 = seq(16), b32 = seq(32), b33 = seq(33);
  // Expectations follow the header rules: values up to 0x3F are written as the header byte itself,
  // Integer(257, 4) gives 84 and then 00 00 01 01 because 257 is 0x0101, and a short string holds
  // at most 15 bytes (AF), so 16 bytes move to the two-byte D0 10 header.
  std::vector<Case> cases = {
      {"tiny integer", COpalDataAtom(uint8_t{5}), "05"},
      {"largest tiny", COpalDataAtom(uint8_t{0x3F}), "3F"},
      // 0x40 and above would read back as a signed tiny atom or a token.
      {"one byte beyond tiny", COpalDataAtom(uint8_t{0x40}), "81 40"},
      {"4-byte integer", COpalDataAtom::Integer(257, 4), "84 00 00 01 01"},
      {"8-byte integer", COpalDataAtom::Integer(0x0102030405060708ULL, 8),
       "88 01 02 03 04 05 06 07 08"},
      {"UID", COpalDataAtom(ObjectUid(kOpalObjAdmin1)), "A8 00 00 00 09 00 01 00 01"},
      {"15-byte string", COpalDataAtom(b15.data(), 15), "AF " + hexs(b15)},
      {"16-byte string is medium", COpalDataAtom(b16.data(), 16), "D0 10 " + hexs(b16)},
      {"32-byte challenge", COpalDataAtom(b32.data(), 32), "D0 20 " + hexs(b32)},
      {"33 bytes leave it empty", COpalDataAtom(b33.data(), 33), ""},
      {"empty", COpalDataAtom(), ""},
  };
  // Each case checks both the bytes and that EncodedLength equals their count; the two empty atoms
  // give zero for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexs(encode(c.atom)), c.want);
    EXPECT_EQ(c.atom.EncodedLength(), hexb(c.want).size());
  }
  // header() keeps the medium form's whole 16-bit header, while a short atom's header fits in the
  // low byte.
  EXPECT_EQ(COpalDataAtom(b32.data(), 32).header(), 0xD020);
  EXPECT_EQ(COpalDataAtom(ObjectUid(0)).header(), 0xA8);
}

// Each Serialize is offered one byte less than it needs: the 32-byte medium atom needs 34 and gets
// 33, the three-byte list gets 2. Both must answer 0, and the 0xCC fill must come back untouched.
TEST(OpalEncoding, ValuesDoNotWriteIntoSmallBuffers) {
  Bytes b32 = seq(32);
  COpalDataAtom atom(b32.data(), 32);
  COpalList list;
  list.Add(COpalDataAtom(uint8_t{5}));
  EXPECT_EQ(hexs(encode(list)), "F0 05 F1");
  EXPECT_EQ(list.EncodedLength(), 3u);
  Bytes buf(40, 0xCC);
  EXPECT_EQ(atom.Serialize(buf.data(), 33), 0u);
  EXPECT_EQ(list.Serialize(buf.data(), 2), 0u);
  EXPECT_EQ(buf, Bytes(40, 0xCC));
}

TEST(OpalEncoding, NamedValues) {
  COpalNamePair pair(COpalDataAtom(uint8_t{3}), COpalDataAtom(ObjectUid(kOpalObjAdmin1)));
  // Start-name token, one-byte name, nine-byte UID atom and end-name token: 1 + 1 + 9 + 1 = 12
  // bytes.
  EXPECT_EQ(hexs(encode(pair)), "F2 03 A8 00 00 00 09 00 01 00 01 F3");
  EXPECT_EQ(pair.EncodedLength(), 12u);
  // Without a name only the value is written.
  COpalNamePair bare(COpalDataAtom(), COpalDataAtom(uint8_t{7}));
  EXPECT_EQ(hexs(encode(bare)), "07");
}

// The entries the service uses are checked together with both ends of each table: the last index
// loads, and one past it throws std::out_of_range.
TEST(OpalEncoding, UidTables) {
  EXPECT_EQ(hexs(ObjectUid(kOpalObjSmuid).data(), 8), "00 00 00 00 00 00 00 FF");
  EXPECT_EQ(hexs(ObjectUid(kOpalObjLockingSp).data(), 8), "00 00 02 05 00 00 00 02");
  EXPECT_EQ(hexs(ObjectUid(kOpalObjAdmin1).data(), 8), "00 00 00 09 00 01 00 01");
  EXPECT_EQ(hexs(ObjectUid(kOpalObjGlobalRange).data(), 8), "00 00 08 02 00 00 00 01");
  EXPECT_EQ(hexs(MethodUid(kOpalMethodStartSession).data(), 8), "00 00 00 00 00 00 FF 02");
  EXPECT_EQ(hexs(MethodUid(kOpalMethodSet).data(), 8), "00 00 00 06 00 00 00 17");
  EXPECT_NO_THROW(ObjectUid(kOpalObjectCount - 1));
  EXPECT_NO_THROW(MethodUid(kOpalMethodCount - 1));
  EXPECT_THROW(ObjectUid(kOpalObjectCount), std::out_of_range);
  EXPECT_THROW(MethodUid(kOpalMethodCount), std::out_of_range);
}

// ---------------------------------------------------------------------------
// Frames.

TEST(OpalFrames, EndSessionGolden) {
  // The arguments are HSN 0x1001, TSN 0x2002 and ComID 0x1000. The Packet header carries the TSN
  // before the HSN. The total of 60 is 56 header bytes plus the one-byte payload padded to 4. The
  // ComPacket length 0x28 = 40 = 24 + 12 + 4, the Packet length 0x10 = 16 = 12 + 4, and the
  // SubPacket length of 1 counts the payload without its padding.
  CCmdEndSession cmd(0x1001, 0x2002, 0x1000);
  Bytes buf(4096, 0);
  ASSERT_EQ(Build(cmd, buf.data(), buf.size()), 60u);
  Bytes want = hexb(
      "00000000 1000 0000 00000000 00000000 00000028"                   // ComPacket
      "00002002 00001001 00000000 0000 0000 00000000 00000010"          // Packet: TSN, HSN
      "000000000000 0000 00000001"                                      // SubPacket
      "FA 000000");                                                     // token, padding
  EXPECT_EQ(hexs(buf.data(), 60), hexs(want));
  EXPECT_EQ(cmd.pad(), 3u);
  EXPECT_EQ(cmd.PayloadLength(), 1u);
  // Too small a buffer: nothing.
  Bytes small(59, 0xCC);
  // 59 bytes is one short of the 60-byte frame, so Build answers 0.
  EXPECT_EQ(Build(cmd, small.data(), small.size()), 0u);
}

TEST(OpalFrames, StartSessionWithKey) {
  // The 91 payload bytes are: call token 1, two UIDs 9 + 9, list start 1, HSN 5, SP 9, write flag
  // 1, challenge pair 4 + 32 + 1, authority pair 12, and the closing tokens with the status list
  // 7. Padding them to 92 gives 148 in total, a ComPacket length of 128 (148 - 20) and a Packet
  // length of 104 (128 - 24).
  CCmdStartSession cmd(0x1000);
  ASSERT_TRUE(cmd.SetParams(257, kOpalObjLockingSp, kOpalObjAdmin1, true, "key", FixedHash()));
  Bytes buf(4096, 0xCC);
  ASSERT_EQ(Build(cmd, buf.data(), buf.size()), 148u);
  EXPECT_EQ(cmd.PayloadLength(), 91u);
  EXPECT_EQ(cmd.pad(), 1u);
  EXPECT_EQ(be32_at(buf, 16), 128u);  // ComPacket length
  // StartSession travels outside a session, so the frame's TSN and HSN are 0 even though 257 is
  // passed; 257 shows up only as the parameter 84 00000101.
  EXPECT_EQ(be32_at(buf, 20), 0u);    // TSN
  EXPECT_EQ(be32_at(buf, 24), 0u);    // HSN
  EXPECT_EQ(be32_at(buf, 40), 104u);  // Packet length
  EXPECT_EQ(be32_at(buf, 52), 91u);   // SubPacket length
  // The challenge goes in a named value with name 00 and the authority in one with name 03. The
  // trailing 00 is the single padding byte.
  Bytes want = hexb(
      "F8 A8 00000000000000FF A8 000000000000FF02"
      "F0 84 00000101 A8 0000020500000002 01"
      "F2 00 D0 20" + hexs(seq(32)) + " F3"
      "F2 03 A8 0000000900010001 F3"
      "F1 F9 F0 00 00 00 F1 00");
  EXPECT_EQ(hexs(buf.data() + 56, 92), hexs(want));
  // Every header byte not named above is zero.
  for (size_t off : {0, 1, 2, 3, 6, 7, 8, 12, 28, 32, 34, 36, 44, 48, 50})
    EXPECT_EQ(buf[off], 0) << off;
}

TEST(OpalFrames, StartSessionWithoutKeyAndWithRealDerivation) {
  // Without a key the 37-byte challenge pair is left out: 91 - 37 = 54 bytes, padded to 56, for a
  // total of 112. Bytes 4 and 5 hold the ComID big-endian.
  CCmdStartSession bare(0x07FE);
  ASSERT_TRUE(bare.SetParams(257, kOpalObjLockingSp, kOpalObjAdmin1, true, ""));
  Bytes buf(4096, 0);
  EXPECT_EQ(Build(bare, buf.data(), buf.size()), 112u);  // 56 + 54, padded
  EXPECT_EQ(bare.PayloadLength(), 54u);
  EXPECT_EQ(buf[4], 0x07);
  EXPECT_EQ(buf[5], 0xFE);

  CCmdStartSession keyed(0x1000);
  ASSERT_TRUE(keyed.SetParams(257, kOpalObjLockingSp, kOpalObjAdmin1, true, "secret"));
  ASSERT_EQ(Build(keyed, buf.data(), buf.size()), 148u);
  OpalChallenge want{};
  // The SetParams overload without a hash has to produce the same challenge as COpalPwdHash_Win32.
  // The challenge starts at offset 95: 56 header bytes plus the 39 parameter bytes that come
  // before it.
  ASSERT_TRUE(COpalPwdHash_Win32().Hash("secret", want));
  // F8, two UIDs, F0, HSN, SP, write flag, F2 00 D0 20: the challenge.
  EXPECT_EQ(0, std::memcmp(buf.data() + 56 + 1 + 9 + 9 + 1 + 5 + 9 + 1 + 4, want.data(), 32));

  CCmdStartSession failed(0x1000);
  // A failed derivation makes SetParams answer false, so no frame is built with a missing
  // challenge.
  EXPECT_FALSE(failed.SetParams(257, kOpalObjLockingSp, kOpalObjAdmin1, true, "k", FailingHash()));
}

TEST(OpalFrames, SetOnGlobalRange) {
  // The arguments are HSN 257, TSN 0x1001 and ComID 0x1000. The call targets the global range UID
  // with the Set method. SetValues(false, true) appears as a named value 01 that holds a list of
  // the pairs 07 -> 00 and 08 -> 01.
  CLockGlobalRange cmd(257, 0x1001, 0x1000);
  cmd.SetValues(false, true);
  Bytes buf(4096, 0);
  size_t total = Build(cmd, buf.data(), buf.size());
  Bytes want = hexb(
      "F8 A8 0000080200000001 A8 0000000600000017"
      "F0 F2 01 F0 F2 07 00 F3 F2 08 01 F3 F1 F3 F1"
      "F9 F0 00 00 00 F1");
  // The expected total is 56 plus the payload, rounded up to a multiple of 4. Inside a session the
  // TSN and HSN are written into the Packet header at offsets 20 and 24.
  ASSERT_EQ(total, (56 + want.size() + 3) / 4 * 4);
  EXPECT_EQ(hexs(buf.data() + 56, want.size()), hexs(want));
  EXPECT_EQ(be32_at(buf, 20), 0x1001u);
  EXPECT_EQ(be32_at(buf, 24), 257u);
}

// ---------------------------------------------------------------------------
// Reading answers.

// A frame around `payload` as a drive would answer it.
Bytes answer_frame(const Bytes& payload, uint32_t tsn = 0, uint32_t hsn = 0) {
  // Follows the frame layout: the ComPacket length is 24 + 12 + padded (the Packet and SubPacket
  // headers plus the padded payload), the Packet length is 12 + padded, and the SubPacket length
  // is the unpadded payload size. Byte 4 makes the ComID 0x1000.
  size_t padded = (payload.size() + 3) / 4 * 4;
  Bytes f(56 + padded, 0);
  auto put = [&](size_t off, uint32_t v) {
    f[off] = uint8_t(v >> 24);
    f[off + 1] = uint8_t(v >> 16);
    f[off + 2] = uint8_t(v >> 8);
    f[off + 3] = uint8_t(v);
  };
  f[4] = 0x10;
  put(16, uint32_t(36 + padded));
  put(20, tsn);
  put(24, hsn);
  put(40, uint32_t(12 + padded));
  put(52, uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 56);
  return f;
}

Bytes sync_session(const std::string& params, const std::string& status = "F0 00 00 00 F1") {
  // A call from the session manager UID with a parameter list, end of data and a status list. The
  // default all-zero status list means success.
  return hexb("F8 A8 00000000000000FF A8 000000000000FF03 F0 " + params + " F1 F9 " + status);
}

TEST(OpalAnswers, SessionAnswerGivesTheTsn) {
  struct Case {
    const char* what;
    std::string params;
    uint32_t want;
  };
  // With the HSN 257 (0x0101) ignored, the last remaining integer is the TSN, whether it comes
  // first or last. An HSN repeated gives 0. Per these cases, a one-byte string counts as its byte,
  // and a value above 32 bits is passed over, so the earlier 0x1001 stands.
  std::vector<Case> cases = {
      {"HSN then TSN", "84 00000101 84 00001001", 0x1001},
      {"short forms", "82 0101 82 1001", 0x1001},
      {"TSN equal to the HSN", "82 0101 82 0101", 0},
      {"TSN before the HSN", "84 00001001 84 00000101", 0x1001},
      {"a tiny TSN", "82 0101 05", 5},
      {"a one-byte string counts as its byte", "82 0101 A1 07", 7},
      {"byte strings are skipped", "82 0101 84 00001001 A3 414243", 0x1001},
      {"lists and named values are skipped", "82 0101 84 00001001 F0 01 F1 F2 01 02 F3", 0x1001},
      {"a 5-byte integer keeps its value", "82 0101 85 0000001001", 0x1001},
      {"a value beyond 32 bits is no TSN", "82 0101 84 00001001 88 0000000100000000", 0x1001},
      {"no parameters", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = answer_frame(sync_session(c.params));
    COpalSessionResp resp;
    ASSERT_TRUE(resp.Parse(f.data(), f.size()));
    EXPECT_EQ(resp.Status(), 0u);
    auto tsn = resp.GetTsn(257);
    ASSERT_TRUE(tsn.has_value());
    EXPECT_EQ(*tsn, c.want);
  }
}

TEST(OpalAnswers, WideIntegerInTheSessionAnswerIsRefused) {
  testing::LogCapture logs;
  // Both parameters are integers wider than 8 bytes. Parse still succeeds; only GetTsn answers
  // empty and logs the error.
  for (std::string wide : {std::string("89 000000000000001001"), "C0 10 " + hexs(seq(16))}) {
    Bytes f = answer_frame(sync_session("82 0101 " + wide));
    COpalSessionResp resp;
    ASSERT_TRUE(resp.Parse(f.data(), f.size())) << wide;
    EXPECT_FALSE(resp.GetTsn(257).has_value()) << wide;
  }
  EXPECT_TRUE(logs.has(spdlog::level::err, "Unsupported ATOM type!!!"));
}

TEST(OpalAnswers, MethodStatus) {
  struct Case {
    const char* what;
    std::string payload;
    bool parsed;
    uint32_t status;
  };
  // The status is the byte after the status list's start token. If the result list, end of data,
  // status list or its end token is missing, Parse refuses the answer and Status stays at 63,
  // which is kOpalStatusFail (0x3F).
  std::vector<Case> cases = {
      {"success", "F0 F1 F9 F0 00 00 00 F1", true, 0},
      {"not authorized", "F0 F1 F9 F0 01 00 00 F1", true, 1},
      {"results before the status", "F0 01 A2 4142 F1 F9 F0 00 00 00 F1", true, 0},
      {"no end of data", "F0 F1 F0 00 00 00 F1", false, 63},
      {"end of data without a status list", "F0 F1 F9", false, 63},
      {"status list without its end", "F0 F1 F9 F0 00 00 00", false, 63},
      {"no result list", "F9 F0 00 00 00 F1", false, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = answer_frame(hexb(c.payload), 0x1001, 257);
    COpalMethodResp resp;
    EXPECT_EQ(resp.Parse(f.data(), f.size()), c.parsed);
    EXPECT_EQ(resp.Status(), c.status);
  }
}

// Malformed input, each parsed from a buffer of exactly its own size so that
// the sanitizer build catches any read past it.
TEST(OpalAnswers, MalformedValuesAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t want;  // bytes consumed; 0 refused
  };
  // The loop runs kOpalMaxDepth + 1 times, so "nested" opens 17 lists, one more than allowed.
  // Removing one "F0 " and one "F1 " gives exactly 16 levels, which are accepted and consume 2 *
  // 16 bytes.
  std::string nested, closing;
  for (int i = 0; i <= kOpalMaxDepth; ++i) {
    nested += "F0 ";
    closing += "F1 ";
  }
  // Medium and long strings are accepted only up to kOpalMaxAtom (32) bytes. A medium header with
  // the high length bits set, or a long length of 0xFFFFFF, is refused before any data is read.
  // The signed, continued, zero-length and empty-token forms are refused as well.
  std::vector<Case> atoms = {
      {"empty input", "", 0},
      {"short integer cut", "84 0000 01", 0},
      {"short string cut", "A8 00 01 02", 0},
      {"medium header cut", "D0", 0},
      {"medium string of 32", "D0 20 " + hexs(seq(32)), 34},
      {"medium string of 33", "D0 21 " + hexs(seq(33)), 0},
      {"medium length high bits", "D1 00 " + hexs(seq(32)), 0},
      {"medium string cut", "D0 20 " + hexs(seq(31)), 0},
      {"long string of 4", "E2 000004 01020304", 8},
      {"long string of 33", "E2 000021 " + hexs(seq(33)), 0},
      {"long string of 16M", "E2 FFFFFF 00", 0},
      {"long header cut", "E2 0000", 0},
      {"signed short atom", "91 01", 0},
      {"continued string", "B1 01", 0},
      {"zero-length integer", "80", 0},
      {"empty atom token", "FF", 0},
      {"a token where an atom belongs", "F1", 0},
  };
  for (const auto& c : atoms) {
    SCOPED_TRACE(c.what);
    Bytes b = hexb(c.bytes);
    COpalDataAtom a;
    // Empty input passes nullptr with size 0, so the parser must check the size before it touches
    // the buffer.
    EXPECT_EQ(a.Parse(b.empty() ? nullptr : b.data(), b.size()), c.want);
  }
  std::vector<Case> lists = {
      {"no end token", "F0 01 02", 0},
      {"only the start", "F0", 0},
      {"nested list without the outer end", "F0 F0 F1", 0},
      {"named value without its end", "F0 F2 01 02 F1", 0},
      {"named value without a value", "F0 F2 01 F3 F1", 0},
      {"empty named value", "F0 F2 F3 F1", 0},
      {"an element refused", "F0 84 00 F1", 0},
      {"nesting too deep", nested + closing, 0},
      {"nesting at the limit", nested.substr(3) + closing.substr(3),
       size_t(2 * kOpalMaxDepth)},
      {"later value replaces an earlier one", "F0 F2 01 02 01 03 F3 F1", 8},
      {"not a list", "05", 0},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.what);
    Bytes b = hexb(c.bytes);
    COpalList l;
    EXPECT_EQ(l.Parse(b.data(), b.size()), c.want);
    // A refused list keeps no elements it read before failing.
    if (c.want == 0) {
      EXPECT_EQ(l.count(), 0u);
    }
  }
}

TEST(OpalAnswers, MalformedFramesAreRefused) {
  Bytes good = answer_frame(sync_session("82 0101 82 1001"));
  struct Case {
    const char* what;
    Bytes frame;
    bool method_answer_too = true;
  };
  // Rewrites the ComPacket length at offsets 16 to 19. 35 is below the 36 bytes of the Packet and
  // SubPacket headers. good.size() - 19 asks for one byte more than was received, since a frame
  // holds 20 + length bytes.
  auto with_length = [&](uint32_t len) {
    Bytes f = good;
    f[16] = uint8_t(len >> 24);
    f[17] = uint8_t(len >> 16);
    f[18] = uint8_t(len >> 8);
    f[19] = uint8_t(len);
    return f;
  };
  Bytes truncated = good;
  // The payload is zeroed after its first 20 bytes, so its tokens stop partway through.
  std::fill(truncated.begin() + 56 + 20, truncated.end(), 0);
  Bytes cut(good.begin(), good.begin() + 19);
  // "No call token" is checked only against the session answer, because that shape is a valid
  // method answer. D0 28 announces a 40-byte atom, over the 32-byte limit.
  std::vector<Case> cases = {
      {"shorter than a ComPacket header", cut},
      {"ComPacket length below the headers", with_length(35)},
      {"ComPacket length beyond the bytes received", with_length(uint32_t(good.size() - 19))},
      {"ComPacket length near 4 GiB", with_length(0xFFFFFFF0)},
      {"payload half lost", truncated},
      {"missing end tokens", answer_frame(hexb("F8 A8 00000000000000FF A8 000000000000FF03 F0 82 0101"))},
      {"no call token", answer_frame(hexb("F0 F1 F9 F0 00 00 00 F1")), false},
      {"long atom in the parameters", answer_frame(sync_session("82 0101 D0 28 " + hexs(seq(40))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    COpalSessionResp s;
    EXPECT_FALSE(s.Parse(c.frame.data(), c.frame.size()));
    EXPECT_EQ(s.Status(), kOpalStatusFail);
    if (!c.method_answer_too) continue;
    COpalMethodResp m;
    EXPECT_FALSE(m.Parse(c.frame.data(), c.frame.size()));
    EXPECT_EQ(m.Status(), kOpalStatusFail);
  }
  // The length is taken from the answer, not from the buffer.
  Bytes padded = good;
  // The 0xEE tail is ignored because the frame length comes from the ComPacket length field, not
  // from the buffer size.
  padded.resize(4096, 0xEE);
  COpalSessionResp s;
  EXPECT_TRUE(s.Parse(padded.data(), padded.size()));
  EXPECT_EQ(s.GetTsn(257).value_or(0), 0x1001u);
}

}  // namespace
}  // namespace zemra
