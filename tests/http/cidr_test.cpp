/*
 * Tests NetList, which parses a comma-separated list of IPv4 and IPv6 networks and answers whether
 * an address falls in any of them. It also checks that one bad entry fails the whole parse with an
 * invalid-argument error that names it.
 */
#include "http/cidr.hpp"

#include <gtest/gtest.h>

namespace quorvan::http {
namespace {

TEST(NetList, ParseAndContains) {
  struct Case {
    std::string list, address;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},  // a bare address is itself alone
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits beyond the prefix do not matter
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never match each other
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // a mapped IPv4 is that IPv4
      {"2001:db8::/32", "2001:DB8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8:0:1::/63", "2001:db8:0:1:ffff::", true},
      {"2001:db8:0:2::/63", "2001:db8:0:1::", false},
      {" 10.0.0.0/8 , 2001:db8::/32 ", "2001:db8::5", true},
      {"10.0.0.0/8", "not an address", false},
      {"10.0.0.0/8", "10.0.0.1:80", false},
      {"", "10.0.0.1", false},
  };
  // A /25 keeps the top bit of the last octet, so hosts 0 to 127 match and 128 does not. A /63
  // ignores only the last bit of the fourth group, so a network starting at group 2 covers groups
  // 2 and 3 but not 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " ∋ " + c.address);
    auto nets = NetList::Parse(c.list);
    ASSERT_TRUE(nets.has_value()) << nets.error().Message();
    EXPECT_EQ(nets->Contains(c.address), c.contains);
  }
}

TEST(NetList, BadEntries) {
  const std::string bad[] = {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/-1",
                             "10.0.0.0/8x", "10.0.0/8",      "host.example", "10.0.0.0/8/8",
                             "::ffff:10.0.0.0/104", "1.2.3.4 5"};
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    // A valid entry leads each list, so the failure must come from the bad one, and the message
    // quotes that entry exactly as written.
    auto nets = NetList::Parse("192.0.2.0/24," + entry);
    ASSERT_FALSE(nets.has_value());
    EXPECT_EQ(nets.error().Message(), "bad entry \"" + entry + "\"");
    EXPECT_TRUE(nets.error().Is(ErrorKind::kInvalidArgument));
  }
}

}  // namespace
}  // namespace quorvan::http
