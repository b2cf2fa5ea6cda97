/*
 * Table tests for two parsers in the web layer. clientAddress picks the client IP from the peer
 * address and a forwarded-for header, using a TrustedProxies list. ParseAddress accepts a single
 * email address. Each case runs under SCOPED_TRACE, so a failure names its input.
 */
#include "web/clientip.hpp"

#include <gtest/gtest.h>

#include "web/address.hpp"

namespace quorvan::web {
namespace {

TEST(ClientIP, ForwardedForOnlyFromDeclaredProxies) {
  auto trusted = TrustedProxies::Parse(" 10.0.0.0/8, 192.168.1.5 ,::1, fd00::/8");
  ASSERT_TRUE(trusted.has_value());
  struct Case {
    std::string remote, forwarded, want;
  };
  const Case cases[] = {
      {"203.0.113.9:5555", "1.2.3.4", "203.0.113.9"},      // not a proxy: header ignored
      {"10.1.2.3:80", " 1.2.3.4 , 10.1.2.3", "1.2.3.4"},    // proxy: first entry, trimmed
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
  // An empty list parses without error and trusts no peer, so here the header is ignored and only
  // the port is dropped.
  auto none = TrustedProxies::Parse("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(clientAddress("127.0.0.1:9", "1.2.3.4", *none), "127.0.0.1");
  // Each of these fails to parse: a prefix past 32 or 128 bits, a slash with nothing after it, or
  // text that is no address. The error message quotes the entry exactly as given.
  for (const char* bad : {"10.0.0.0/33", "nope", "1.2.3.4/", "::1/129"}) {
    SCOPED_TRACE(bad);
    auto parsed = TrustedProxies::Parse(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), "TRUSTED_PROXIES: bad entry \"" + std::string(bad) + "\"");
  }
}

// Display names, quoted local parts and bracketed domain literals are accepted, and only the bare
// address is kept. Lists, an unclosed angle bracket and an embedded CR LF followed by another
// header are refused.
TEST(Address, OneRFC5322Address) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
  };
  const Case cases[] = {
      {"sara@example.com", true, "sara@example.com"},
      {"Sara K <sara@example.com>", true, "sara@example.com"},
      {"\"Sara, K.\" <s.k+tag@mail.example.com>", true, "s.k+tag@mail.example.com"},
      {"سارا <sara@example.com>", true, "sara@example.com"},
      {"\"odd local\"@example.com", true, "\"odd local\"@example.com"},
      {"u@[192.0.2.1]", true, "u@[192.0.2.1]"},
      {"sara", false, ""},
      {"sara@", false, ""},
      {"@example.com", false, ""},
      {"a..b@example.com", false, ""},
      {"a@b@c", false, ""},
      {"x@example.com, y@example.com", false, ""},
      {"Sara <sara@example.com", false, ""},
      {"sara@example.com\r\nBcc: v@x.y", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->Address, c.address);
    }
  }
}

}  // namespace
}  // namespace quorvan::web
