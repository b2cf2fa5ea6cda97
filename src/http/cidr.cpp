/*
 * Turns written addresses into raw bytes and matches them against parsed network lists. Parse and
 * Contains both go through AddressBytes, so an IPv4-mapped IPv6 address, in the list or in the
 * query, is compared as 4 IPv4 bytes. Networks of the other family are skipped.
 */
#include "http/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "http/text.hpp"

namespace quorvan::http {

std::optional<std::vector<unsigned char>> AddressBytes(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  // IPv4 is tried first; buf holds 16 bytes, so either family fits.
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) return std::vector<unsigned char>(buf + 12, buf + 16);
    return std::vector<unsigned char>(buf, buf + 16);
  }
  return std::nullopt;
}

Result<NetList> NetList::Parse(std::string_view list) {
  NetList out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = http::TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty entries, as in "a,,b" or a trailing comma, are skipped rather than rejected.
    if (entry.empty()) continue;
    const auto bad = [&] {
      return Fail("bad entry \"" + std::string(entry) + "\"", ErrorKind::kInvalidArgument);
    };
    const auto slash = entry.find('/');
    auto bytes = AddressBytes(entry.substr(0, slash));
    if (!bytes) return bad();
    Net net{std::move(*bytes), 0};
    const int bits = static_cast<int>(net.bytes.size()) * 8;
    net.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view p = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), net.prefix);
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || net.prefix < 0 ||
          net.prefix > bits) {
        return bad();
      }
    }
    out.nets_.push_back(std::move(net));
  }
  return out;
}

bool NetList::Contains(std::string_view address) const {
  if (nets_.empty()) return false;
  const auto bytes = AddressBytes(address);
  if (!bytes) return false;
  for (const auto& net : nets_) {
    if (net.bytes.size() != bytes->size()) continue;
    int left = net.prefix;
    bool match = true;
    // Compares byte by byte over the prefix. For /12 the first byte is compared whole and the
    // second under mask 0xf0. Host bits in the listed network are masked off on both sides, and /0
    // compares nothing, so it matches every address of that family.
    for (std::size_t i = 0; i < bytes->size() && left > 0 && match; ++i, left -= 8) {
      const unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
      match = ((*bytes)[i] & mask) == (net.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

void NetList::Add(const NetList& other) {
  nets_.insert(nets_.end(), other.nets_.begin(), other.nets_.end());
}

}  // namespace quorvan::http
