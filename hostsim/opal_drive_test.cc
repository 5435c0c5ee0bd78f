// The simulated self-encrypting drive, driven with hand-written frames.
#include "hostsim/opal_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"
#include "hostsim/win.h"

namespace hostsim {
namespace {

using namespace win;
using Bytes = std::vector<uint8_t>;

// Collects hex digits two at a time and skips everything else, so spaced byte strings can be
// written as they read; a trailing odd digit is dropped, so "0A 1" gives the single byte 0x0A.
Bytes hexb(const std::string& s) {
  Bytes out;
  std::string d;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) d.push_back(c);
  for (size_t i = 0; i + 1 < d.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
  return out;
}

// 32 bytes as 64 hex digits, distinct from the 32 zero bytes add_opal_drive uses by default, so a
// session with the default PIN would fail.
const std::string kPin = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// ComPacket / Packet / SubPacket with `payload`, padded to 4 bytes.
Bytes frame(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& payload) {
  // Offsets are big-endian: ComPacket length at 16 (36 + padded), TSN at 20, HSN at 24, Packet
  // length at 40 (12 + padded) and SubPacket length at 52 (the unpadded payload size), payload
  // from 56. For a 10-byte payload, padded is 12, the frame is 68 bytes, the ComPacket length is
  // 48 and the Packet length is 24.
  size_t padded = (payload.size() + 3) / 4 * 4;
  Bytes f(56 + padded, 0);
  auto put = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[off + i] = uint8_t(v >> (24 - 8 * i));
  };
  f[4] = uint8_t(comid >> 8);
  f[5] = uint8_t(comid);
  put(16, uint32_t(36 + padded));
  put(20, tsn);
  put(24, hsn);
  put(40, uint32_t(12 + padded));
  put(52, uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 56);
  return f;
}

Bytes start_session(const std::string& challenge_hex) {
  std::string p = "F8 A8 00000000000000FF A8 000000000000FF02 F0 82 0101 A8 0000020500000002 01";
  if (!challenge_hex.empty()) p += " F2 00 D0 20 " + challenge_hex + " F3";
  p += " F2 03 A8 0000000900010001 F3 F1 F9 F0 00 00 00 F1";
  return hexb(p);
}

class OpalDriveTest : public ::testing::Test {
 protected:
  OpalDriveTest() : host_(machine()) {
    // Every later request names the driver instance found here; without the query, instance_ stays
    // 0.
    h_ = CreateFileA(kDriverInterfacePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    // A driver instance for nvme0 (query by NQN).
    Bytes q(384, 0);
    std::string nqn = "nqn.2024-01.io.zemra:sim:nvme0";
    // The query carries the controller's NQN at offset 76 and answers with the instance number at
    // offset 24 of the same buffer.
    std::memcpy(q.data() + 76, nqn.data(), nqn.size());
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h_, 0x42410, q.data(), 384, q.data(), 384, &n, nullptr));
    std::memcpy(&instance_, q.data() + 24, 4);
  }
  ~OpalDriveTest() override { CloseHandle(h_); }
  static json machine() {
    json m = basic_machine();
    add_nvme_drive(m, 0, 128 << 20);
    // No "locked" or "locking_enabled" option is given, so the defaults apply and each test starts
    // with the global range read and write locked.
    add_opal_drive(m, "nvme0", {{"pin", kPin},
                                {"features", json::array({{{"ssc", "opal2"}, {"comid", 0x1000}},
                                                          {{"ssc", "opal1"}, {"comid", 0x0800}}})}});
    return m;
  }
  DWORD send(const Bytes& data, uint16_t comid = 0x1000) {
    // Request layout: instance at 0, protocol 1 at byte 4, ComID at 6 and payload length at 8 in
    // host byte order, payload from 12. Four zero bytes follow the payload.
    Bytes in(12 + data.size() + 4, 0);
    uint32_t len = uint32_t(data.size());
    std::memcpy(in.data(), &instance_, 4);
    in[4] = 1;
    std::memcpy(in.data() + 6, &comid, 2);
    std::memcpy(in.data() + 8, &len, 4);
    std::memcpy(in.data() + 12, data.data(), data.size());
    DWORD n = 0;
    if (!DeviceIoControl(h_, IOCTL_SECURITY_SEND, in.data(), DWORD(in.size()), nullptr, 0, &n, nullptr))
      return GetLastError();
    return 0;
  }
  Bytes recv(uint16_t comid, size_t size = 4096, DWORD* error = nullptr) {
    // Unwritten output bytes keep 0xCC. On failure the error goes to `error` when one is given,
    // and the buffer is still returned.
    Bytes in(16, 0), out(size, 0xCC);
    std::memcpy(in.data(), &instance_, 4);
    in[4] = 1;
    std::memcpy(in.data() + 6, &comid, 2);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h_, IOCTL_SECURITY_RECV, in.data(), 16, out.data(), DWORD(size), &n, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    return out;
  }
  uint32_t be32(const Bytes& b, size_t off) {
    return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
  }
  DWORD internal_io(uint32_t direction) {
    // Request layout: instance at 4, direction at 8 (0 read, 1 write, 2 flush) and a 512-byte
    // length at 32.
    Bytes req(40 + 512, 0), out(512);
    std::memcpy(req.data() + 4, &instance_, 4);
    std::memcpy(req.data() + 8, &direction, 4);
    uint64_t len = 512;
    std::memcpy(req.data() + 32, &len, 8);
    DWORD n = 0;
    if (!DeviceIoControl(h_, 0x4246C, req.data(), DWORD(req.size()), out.data(), 512, &n, nullptr))
      return GetLastError();
    return 0;
  }

  ScopedHost host_;
  HANDLE h_;
  uint32_t instance_ = 0;
};

TEST_F(OpalDriveTest, Level0Discovery) {
  // ComID 1 answers Level 0 discovery rather than a session.
  Bytes d = recv(1, 2048);
  // The header length excludes its own 4 bytes, so the answer ends at len + 4.
  uint32_t len = be32(d, 0);
  ASSERT_GT(len, 44u);
  EXPECT_EQ(d[len + 4], 0);  // zero after the last descriptor
  // Descriptors in ascending feature order: TPer, Locking, Geometry, Opal 1, Opal 2.
  std::vector<std::pair<uint16_t, Bytes>> found;
  // Descriptors start after the 48-byte header; each has a 4-byte header whose byte 3 gives the
  // body length, so the walk steps 4 plus that length.
  for (size_t off = 48; off + 4 <= len + 4; off += 4 + d[off + 3])
    found.push_back({uint16_t((d[off] << 8) | d[off + 1]), Bytes(d.begin() + off + 4, d.begin() + off + 4 + d[off + 3])});
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].first, 0x0001);
  EXPECT_EQ(found[1].first, 0x0002);
  EXPECT_EQ(found[1].second[0], 0x0F);  // supported, enabled, locked, encrypting
  EXPECT_EQ(found[3].first, 0x0200);
  EXPECT_EQ(found[3].second[0], 0x08);
  EXPECT_EQ(found[4].first, 0x0203);
  EXPECT_EQ(found[4].second[0], 0x10);
  EXPECT_EQ(found[4].second[1], 0x00);
  // A smaller buffer gets the first bytes of the same answer.
  Bytes small = recv(1, 64);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), d.begin()));
}

TEST_F(OpalDriveTest, SessionUnlocksTheGlobalRange) {
  EXPECT_EQ(internal_io(0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(internal_io(1), ERROR_ACCESS_DENIED);
  // A flush is allowed while the range is locked; only reads and writes are refused.
  EXPECT_EQ(internal_io(2), 0u);  // a flush touches no locked data

  // StartSession must travel with TSN and HSN 0.
  ASSERT_EQ(send(frame(0x1000, 0, 0, start_session(kPin))), 0u);
  Bytes a = recv(0x1000);
  // SyncSession with the host's HSN (2-byte form) and the new TSN.
  Bytes want = hexb("F8 A8 00000000000000FF A8 000000000000FF03 F0 82 0101 82 1001 F1 F9 F0 00 00 00 F1");
  ASSERT_EQ(be32(a, 52), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), a.begin() + 56));
  EXPECT_EQ(be32(a, 20), 0u);
  // The ComPacket length leaves out the first 20 bytes of the frame, so adding 20 gives the padded
  // frame size.
  EXPECT_EQ(be32(a, 16) + 20, 56 + (want.size() + 3) / 4 * 4);
  EXPECT_EQ(be32(a, 40), 12 + (want.size() + 3) / 4 * 4);
  // Read once: the next receive finds an empty ComPacket.
  Bytes again = recv(0x1000);
  EXPECT_EQ(be32(again, 16), 0u);

  // A Set outside the session is dropped; inside it unlocks.
  Bytes set = hexb("F8 A8 0000080200000001 A8 0000000600000017 F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1");
  // TSN 0x1002 is not the open session's 0x1001, so the drive drops the Set: the receive finds an
  // empty ComPacket and the range stays locked.
  ASSERT_EQ(send(frame(0x1000, 0x1002, 257, set)), 0u);
  EXPECT_EQ(be32(recv(0x1000), 16), 0u);
  EXPECT_TRUE(opal_locked(*host_, "nvme0"));
  ASSERT_EQ(send(frame(0x1000, 0x1001, 257, set)), 0u);
  Bytes r = recv(0x1000);
  // The answer echoes the session's TSN and the host's HSN.
  EXPECT_EQ(be32(r, 20), 0x1001u);
  EXPECT_EQ(be32(r, 24), 257u);
  Bytes ok = hexb("F0 F1 F9 F0 00 00 00 F1");
  EXPECT_TRUE(std::equal(ok.begin(), ok.end(), r.begin() + 56));
  EXPECT_FALSE(opal_locked(*host_, "nvme0"));
  EXPECT_EQ(internal_io(0), 0u);
  EXPECT_EQ(internal_io(1), 0u);

  // Another process of the machine sees the unlocked drive; a power cycle
  // locks it again.
  auto other = Host::open(host_.dir());
  EXPECT_FALSE(opal_locked(*other, "nvme0"));
  opal_power_cycle(*other, "nvme0");
  EXPECT_TRUE(opal_locked(*host_, "nvme0"));
}

TEST_F(OpalDriveTest, WrongChallengeAndMalformedRequests) {
  // A 32-byte challenge of 0xFF bytes, not the PIN.
  ASSERT_EQ(send(frame(0x1000, 0, 0, start_session(std::string(64, 'f')))), 0u);
  Bytes a = recv(0x1000);
  Bytes want = hexb("F8 A8 00000000000000FF A8 000000000000FF03 F0 F1 F9 F0 01 00 00 F1");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), a.begin() + 56));
  // No challenge for Admin1: refused the same way.
  ASSERT_EQ(send(frame(0x1000, 0, 0, start_session(""))), 0u);
  // Byte 23 of the payload is the one that is 0x01 in the previous answer.
  EXPECT_EQ(recv(0x1000)[56 + 23], 0x01);
  // StartSession inside a session's numbers is dropped.
  ASSERT_EQ(send(frame(0x1000, 5, 6, start_session(kPin))), 0u);
  EXPECT_EQ(be32(recv(0x1000), 16), 0u);
  // A ComPacket whose lengths run past the data is dropped.
  Bytes bad = frame(0x1000, 0, 0, start_session(kPin));
  // Setting the low byte of the ComPacket length (offsets 16 to 19) makes it claim more data than
  // was sent.
  bad[19] = 0xFF;
  ASSERT_EQ(send(bad), 0u);
  EXPECT_EQ(be32(recv(0x1000), 16), 0u);
  // Requests the drive refuses outright.
  EXPECT_EQ(send(frame(0x2000, 0, 0, start_session(kPin)), 0x2000), ERROR_INVALID_PARAMETER);
  DWORD e = 0;
  recv(0x2000, 4096, &e);
  EXPECT_EQ(e, ERROR_INVALID_PARAMETER);
  // None of the failed attempts above unlocked the range.
  EXPECT_TRUE(opal_locked(*host_, "nvme0"));
  // The journal never carries the challenge in its decoded form.
  for (const auto& j : host_->journal().entries("DeviceIoControl"))
    if (j.contains("decoded")) {
      // The PIN's hex text must not appear anywhere in the journal's decoded form of any
      // DeviceIoControl entry.
      EXPECT_EQ(j["decoded"].dump().find(kPin), std::string::npos);
    }
}

}  // namespace
}  // namespace hostsim
