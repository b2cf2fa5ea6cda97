#pragma once
// Lists of IPv4 and IPv6 networks ("10.0.0.0/8", "2001:db8::/32", or a bare address for that
// address alone), as operators and tunnel owners write them, and the test whether an address
// lies in one of them. An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
// Pure values, safe to share between threads once built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::http {

// The bytes of an IPv4 (4) or IPv6 (16) address; nullopt for anything else.
std::optional<std::vector<unsigned char>> AddressBytes(std::string_view text);

class NetList {
 public:
  // Comma-separated entries, blanks around them ignored; "" is the empty list. The first entry
  // that is not an address or network fails with "bad entry \"…\"" (kind kInvalidArgument).
  static Result<NetList> Parse(std::string_view list);
  // Whether `address` (an IP address in any written form) lies in one of the networks.
  bool Contains(std::string_view address) const;
  bool Empty() const { return nets_.empty(); }
  // Appends the networks of `other`.
  void Add(const NetList& other);

 private:
  struct Net {
    std::vector<unsigned char> bytes;  // 4 or 16
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

}  // namespace quorvan::http
