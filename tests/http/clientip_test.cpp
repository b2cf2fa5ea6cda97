#include "http/clientip.hpp"

#include <gtest/gtest.h>

namespace quorvan::http {
namespace {

TEST(ClientIP, ForwardedForOnlyFromDeclaredProxies) {
  auto trusted = TrustedProxies::Parse(" 10.0.0.0/8, 192.168.1.5 ,::1, fd00::/8");
  ASSERT_TRUE(trusted.has_value());
  struct Case {
    std::string remote, forwarded, want;
  };
  const Case cases[] = {
      {"203.0.113.9:5555", "1.2.3.4", "203.0.113.9"},      // not a proxy: header ignored
      {"10.1.2.3:80", " 1.2.3.4 , 10.1.2.3", "1.2.3.4"},    // proxies skipped, trimmed
      // The client writes what it likes on the left; the proxy appends what it saw.
      {"10.1.2.3:80", "6.6.6.6, 1.2.3.4", "1.2.3.4"},
      {"10.1.2.3:80", "6.6.6.6, 1.2.3.4, 10.9.9.9", "1.2.3.4"},
      {"10.1.2.3:80", "10.0.0.7, 10.0.0.8", "10.0.0.7"},    // all proxies: the earliest
      {"10.1.2.3:80", "6.6.6.6, not-an-address", "10.1.2.3"},  // unparsable: the peer
      {"10.1.2.3:80", "6.6.6.6, 1.2.3.4:5678", "10.1.2.3"},    // a port is not an address
      {"10.1.2.3:80", "6.6.6.6, ", "10.1.2.3"},
      {"10.1.2.3:80", "1.2.3.4, 2001:DB8::0:1", "2001:db8::1"},  // in its one written form
      {"10.1.2.3:80", "::ffff:1.2.3.4", "1.2.3.4"},
      {"192.168.1.5:1", "5.6.7.8", "5.6.7.8"},
      {"192.168.1.6:1", "5.6.7.8", "192.168.1.6"},
      {"[::1]:443", "9.9.9.9", "9.9.9.9"},
      {"[fd12::1]:443", "9.9.9.9", "9.9.9.9"},
      {"[::ffff:10.0.0.1]:80", "7.7.7.7", "7.7.7.7"},
      {"10.1.2.3:80", "", "10.1.2.3"},
      {"203.0.113.9", "1.2.3.4", "203.0.113.9"},           // no port: the whole address
      {"unix-socket", "1.2.3.4", "unix-socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " / " + c.forwarded);
    EXPECT_EQ(clientAddress(c.remote, c.forwarded, *trusted), c.want);
  }
  auto none = TrustedProxies::Parse("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(clientAddress("127.0.0.1:9", "1.2.3.4", *none), "127.0.0.1");
  for (const char* bad : {"10.0.0.0/33", "nope", "1.2.3.4/", "::1/129"}) {
    SCOPED_TRACE(bad);
    auto parsed = TrustedProxies::Parse(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), "TRUSTED_PROXIES: bad entry \"" + std::string(bad) + "\"");
  }
}

TEST(ClientIP, LimiterKeysIPv6ByItsSlash64) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // an IPv4 client on a dual-stack socket
      {"unix-socket", "unix-socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(limiterKey(c.address), c.want);
  }
}

}  // namespace
}  // namespace quorvan::http
