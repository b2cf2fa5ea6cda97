/*
 * Builds and checks the signed pending-phone cookie. pendingValue joins the phone and its expiry,
 * encodes that payload in base64url and appends signPending's hex HMAC. readPending reverses each
 * step and turns down a value that fails decoding, the signature, the expiry or phone
 * normalization. The codec is strict, so each byte string decodes from one accepted form only.
 * readPending returns the payload's digest so the caller can mark that payload spent.
 */
#include "web/pending.hpp"

#include <charconv>
#include <cstdint>

#include "phone/phone.hpp"
#include "store/crypto.hpp"

namespace quorvan::web {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// This inverts kAlphabet. Any other character, '=' padding included, gives -1, so padded or
// standard-base64 text fails to decode.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// duration_cast truncates toward zero, dropping any fraction of a second.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string pendingCookieKey(std::string_view secret) {
  // A fixed label keyed with the secret yields a key used for the cookie alone.
  return store::HMACSHA256(secret, "quorvan pending-phone cookie v1");
}

std::string signPending(std::string_view key, std::string_view payload) {
  const std::string mac = store::HMACSHA256(key, payload);
  const std::size_t len = mac.size();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // Each MAC byte becomes two lowercase hex digits, high nibble first.
  for (std::size_t i = 0; i < len; ++i) {
    const auto b = static_cast<unsigned char>(mac[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string base64URLEncode(std::string_view data) {
  std::string out;
  // This reserves ceil(4n/3) characters: 5 bytes give (20+2)/3 = 7, that is 4 for the first three
  // bytes and 3 for the last two.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    // Three bytes form 24 bits, which are written as four 6-bit letters, highest bits first.
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One byte left over gives 2 letters (12 bits, the last 4 zero). Two bytes give 3 letters (18
  // bits, the last 2 zero).
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  // Only a length of 1 mod 4 is refused here: a lone last letter carries 6 bits, too few for a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Once 8 bits have built up, the top 8 of them form the next byte. Higher bits that shift out
    // of acc are already written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last byte are zero in every encoding; a text with others set
  // would be a second spelling of the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string pendingValue(std::string_view key, std::string_view phone,
                         std::chrono::system_clock::time_point now) {
  // The expiry is written as whole Unix seconds, lifetime added to now, after a single '|'.
  const std::string payload =
      std::string(phone) + "|" + std::to_string(unixSeconds(now + kPendingLifetime));
  return base64URLEncode(payload) + "." + signPending(key, payload);
}

std::optional<std::string> parsePending(std::string_view key, std::string_view value,
                                        std::chrono::system_clock::time_point now) {
  auto read = readPending(key, value, now);
  if (!read) return std::nullopt;
  return std::move(read->phone);
}

std::optional<pendingPhoneValue> readPending(std::string_view key, std::string_view value,
                                             std::chrono::system_clock::time_point now) {
  // An absent or empty cookie reads as no pending phone.
  if (value.empty()) return std::nullopt;
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = base64URLDecode(value.substr(0, dot));
  if (!payload) return std::nullopt;
  // A second dot stays in the signature piece, which then cannot match.
  if (!store::ConstantTimeEqual(signPending(key, *payload), value.substr(dot + 1))) {
    return std::nullopt;
  }
  // The first '|' splits the payload. Everything after it must be the expiry number.
  const auto bar = payload->find('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string_view expiry = std::string_view(*payload).substr(bar + 1);
  // from_chars refuses a leading '+', so one is dropped first.
  if (expiry.starts_with('+')) expiry.remove_prefix(1);
  std::int64_t until = 0;
  const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), until);
  // An empty expiry, trailing text or an out-of-range number all fail.
  if (ec != std::errc() || end != expiry.data() + expiry.size() || expiry.empty()) {
    return std::nullopt;
  }
  // The value still reads as valid during its expiry second itself, when until equals now.
  if (until < unixSeconds(now)) return std::nullopt;
  // Even a correctly signed phone must still normalize, or the value is refused.
  auto phone = phone::Normalize(std::string_view(*payload).substr(0, bar));
  if (!phone) return std::nullopt;
  // The payload, not the value: one payload has several base64 spellings, all signed alike.
  return pendingPhoneValue{std::move(*phone), store::Sha256Hex(*payload),
                           std::chrono::system_clock::time_point(std::chrono::seconds(until))};
}

}  // namespace quorvan::web
