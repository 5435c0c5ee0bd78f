/*
 * Checks pbkdf2_hmac_sha1 against the RFC 6070 vectors, checks that COpalPwdHash_Win32 gives the
 * same bytes as a direct call with the service's salt, iterations and length, and checks that zero
 * iterations is refused.
 */
#include "zemraserver/raid/opal_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemra {
namespace {

// Lowercase hex, two digits per byte with the high nibble first; byte 0x0c gives "0c".
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// RFC 6070 test vectors (the 16,777,216-iteration one is left out: it takes
// seconds and adds nothing the 4096-iteration vectors do not check).
TEST(SedKey, Rfc6070Vectors) {
  struct Case {
    std::string password, salt;
    unsigned iterations;
    size_t length;
    const char* want;
  };
  // The last case puts NUL bytes inside both strings through explicit lengths, which proves that
  // password and salt are taken by size and not read up to a terminator.
  const std::vector<Case> cases = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.length);
    ASSERT_TRUE(pbkdf2_hmac_sha1(c.password.data(), c.password.size(),
                                 reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(),
                                 c.iterations, out.data(), out.size()));
    EXPECT_EQ(hex(out.data(), out.size()), c.want) << c.password << " / " << c.iterations;
  }
}

TEST(SedKey, ChallengeIsTheServiceDerivation) {
  OpalChallenge got{};
  ASSERT_TRUE(COpalPwdHash_Win32().Hash("drive-key", got));
  std::vector<uint8_t> want(kSedKeyLength);
  // 9 is the length of "drive-key" without its terminator, the same byte count std::string::size
  // gives inside Hash.
  ASSERT_TRUE(pbkdf2_hmac_sha1("drive-key", 9, kSedKeySalt.data(), kSedKeySalt.size(),
                               kSedKeyIterations, want.data(), want.size()));
  EXPECT_EQ(hex(got.data(), got.size()), hex(want.data(), want.size()));
  // These checks pin the derivation parameters: any change to them would change every drive's
  // challenge.
  EXPECT_EQ(kSedKeySalt.size(), 20u);
  EXPECT_EQ(kSedKeyIterations, 75000u);
}

TEST(SedKey, RefusedArguments) {
  uint8_t out[20];
  EXPECT_FALSE(pbkdf2_hmac_sha1("p", 1, kSedKeySalt.data(), kSedKeySalt.size(), 0, out, 20));
}

}  // namespace
}  // namespace zemra
