/*
 * Derives a drive's host challenge with OpenSSL's PBKDF2-HMAC-SHA1 and erases secret bytes;
 * COpalPwdHash_Win32::Hash passes the key text's bytes through pbkdf2_hmac_sha1 with the fixed
 * salt, iteration count and output length.
 */
#include "zemraserver/raid/opal_key.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zemra {

bool pbkdf2_hmac_sha1(const void* password, size_t password_len, const uint8_t* salt,
                      size_t salt_len, unsigned iterations, uint8_t* out, size_t out_len) {
  // OpenSSL takes these sizes as int, so anything above INT_MAX is refused rather than truncated;
  // zero iterations is refused as well.
  if (password_len > INT_MAX || salt_len > INT_MAX || out_len > INT_MAX || iterations == 0 ||
      iterations > INT_MAX)
    return false;
  // OpenSSL wants a non-null pointer even for an empty password.
  static const char kEmpty = 0;
  const char* pw = password_len ? static_cast<const char*>(password) : &kEmpty;
  return PKCS5_PBKDF2_HMAC_SHA1(pw, static_cast<int>(password_len), salt,
                                static_cast<int>(salt_len), static_cast<int>(iterations),
                                static_cast<int>(out_len), out) == 1;
}

void wipe_secret(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

bool COpalPwdHash_Win32::Hash(const std::string& key, OpalChallenge& out) const {
  bool ok = pbkdf2_hmac_sha1(key.data(), key.size(), kSedKeySalt.data(), kSedKeySalt.size(),
                             kSedKeyIterations, out.data(), out.size());
  // A failed derivation leaves no partial challenge in the caller's buffer.
  if (!ok) wipe_secret(out.data(), out.size());
  return ok;
}

}  // namespace zemra
