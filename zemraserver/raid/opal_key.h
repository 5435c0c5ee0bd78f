// Derivation of a self-encrypting drive's host challenge from the key text
// kept in the configuration store: PBKDF2 with HMAC-SHA-1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zemra {

// The fixed salt of the derivation. It must equal the salt used when the
// drives' Admin1 PINs were set (provisioning happens outside this system):
// changing it makes every provisioned drive refuse its key. This is the one
// place it is defined.
inline constexpr std::array<uint8_t, 20> kSedKeySalt = {
    'Z', 'e', 'm', 'r', 'a', 'O', 'p', 'a', 'l', 'K',
    'e', 'y', 'S', 'a', 'l', 't', '2', '0', '2', '4'};
inline constexpr unsigned kSedKeyIterations = 75000;
inline constexpr size_t kSedKeyLength = 32;

// PBKDF2-HMAC-SHA1 (RFC 8018) of `password_len` bytes (no terminator; NUL
// bytes are part of the password). False when the library refuses.
bool pbkdf2_hmac_sha1(const void* password, size_t password_len, const uint8_t* salt,
                      size_t salt_len, unsigned iterations, uint8_t* out, size_t out_len);

// Wipes secret bytes so that the compiler cannot drop the store.
void wipe_secret(void* p, size_t n);

using OpalChallenge = std::array<uint8_t, kSedKeyLength>;

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // The 32-byte challenge of `key`; false when it cannot be derived.
  virtual bool Hash(const std::string& key, OpalChallenge& out) const = 0;
};

// The service's derivation: the key text's bytes, kSedKeySalt,
// kSedKeyIterations, kSedKeyLength bytes.
class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  bool Hash(const std::string& key, OpalChallenge& out) const override;
};

}  // namespace zemra
