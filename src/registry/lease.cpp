/*
 * Signs and checks labels bound to an account: both sides compute the same HMAC over the account
 * and label, IssueLease appends it, LeasedLabel recomputes and compares it.
 */
#include "registry/lease.hpp"

#include <openssl/crypto.h>

#include "store/crypto.hpp"

namespace quorvan::registry {

namespace {

constexpr std::size_t kMacHexDigits = 32;

std::string leaseMac(std::string_view key, std::int64_t userID, std::string_view label) {
  const std::string data =
      "quorvan lease v1|" + std::to_string(userID) + "|" + std::string(label);
  const std::string mac = store::HMACSHA256(key, data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 MAC bytes are hex-encoded, giving 32 digits.
  for (std::size_t i = 0; i < mac.size() && out.size() < kMacHexDigits; ++i) {
    const auto b = static_cast<unsigned char>(mac[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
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
  // The last colon splits label from MAC, and a colon at position 0 means an empty label.
  const auto colon = lease.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const std::string_view label = lease.substr(0, colon);
  const std::string_view mac = lease.substr(colon + 1);
  const std::string want = leaseMac(key, userID, label);
  // Lengths are compared first so the constant-time comparison reads equal-sized buffers.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
    return "";
  }
  return std::string(label);
}

}  // namespace quorvan::registry
