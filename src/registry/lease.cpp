#include "registry/lease.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace quorvan::registry {

namespace {

constexpr std::size_t kMacHexDigits = 32;

std::string leaseMac(std::string_view key, std::int64_t userID, std::string_view label) {
  const std::string data =
      "quorvan lease v1|" + std::to_string(userID) + "|" + std::string(label);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len && out.size() < kMacHexDigits; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string IssueLease(std::string_view key, std::int64_t userID, std::string_view label) {
  return std::string(label) + ":" + leaseMac(key, userID, label);
}

std::string LeasedLabel(std::string_view key, std::int64_t userID, std::string_view lease) {
  // Without a key every lease would verify against the same empty one: none is taken.
  if (key.empty()) return "";
  const auto colon = lease.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const std::string_view label = lease.substr(0, colon);
  const std::string_view mac = lease.substr(colon + 1);
  const std::string want = leaseMac(key, userID, label);
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
    return "";
  }
  return std::string(label);
}

}  // namespace quorvan::registry
