/*
 * Wraps OpenSSL and libxcrypt for the store's secrets. Random bytes and digests are rendered as
 * lowercase hex by one shared helper, while HMAC returns raw bytes. Comparison runs in constant
 * time once the lengths match. Bcrypt hashing first generates a salt, then hashes with its own
 * crypt_data buffer, so calls share no state. RandomPasswordHash feeds RandomHex output into
 * BcryptHash.
 */
#include "store/crypto.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvan::store {

namespace {

// Each byte becomes two characters, high nibble first; 0xA5 becomes "a5".
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

Result<std::string> RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // On failure, the earliest queued OpenSSL error is rendered into the message.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(std::string("random: ") + buf);
  }
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly first because CRYPTO_memcmp compares a single length for both
  // inputs.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> BcryptHash(std::string_view secret) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null entropy source makes libxcrypt draw the salt from the system's secure source.
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  // A fresh zeroed crypt_data for each call keeps concurrent hashes from sharing scratch state.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string input(secret);
  const char* out = crypt_r(input.c_str(), salt, data.get());
  // libxcrypt reports failure either as a null result or as a string starting with '*'; both are
  // turned into an error.
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(out);
}

Result<std::string> RandomPasswordHash() {
  auto secret = RandomHex(24);
  if (!secret) return secret;
  return BcryptHash(*secret);
}

}  // namespace quorvan::store
