/*
 * These tests cover the access gate. AccessRules turns a registration's basic-auth and allow-IP
 * settings into an optional rule set, or an error naming a bad entry. AppliedAccess lists the
 * kinds of rule in effect. AccessRefusal yields no response when a request passes and the refusal
 * response when it does not. headOf turns raw request text into a parsed header.
 */
#include "server/access_gate.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace quorvan::server {
namespace {

namespace bhttp = boost::beast::http;

// Parses a request head with Beast; a parse error fails the current test but still returns
// whatever header was parsed.
bhttp::request_header<> headOf(const std::string& raw) {
  bhttp::request_parser<bhttp::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.get().base();
}

TEST(AccessGate, Answers) {
  protocol::RegisterData wanted;
  wanted.BasicAuth = {{"ann", "pw"}};
  wanted.AllowIP = {"10.0.0.0/8"};
  auto rules = AccessRules(wanted);
  ASSERT_TRUE(rules.has_value()) << rules.error().Message();
  ASSERT_TRUE(*rules);
  // Rule names are listed as basic_auth then allow_ip.
  EXPECT_EQ(AppliedAccess(*rules), (std::vector<std::string>{"basic_auth", "allow_ip"}));

  // YW5uOnB3 is "ann:pw".
  const auto signedIn = headOf("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YW5uOnB3\r\n\r\n");
  const auto anonymous = headOf("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(AccessRefusal(**rules, "10.0.0.1", signedIn).has_value());

  // An address outside the allowed range gets 403 with no authentication challenge, even with
  // valid credentials.
  auto outside = AccessRefusal(**rules, "127.0.0.1", signedIn);
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->result(), bhttp::status::forbidden);
  EXPECT_EQ(outside->count(bhttp::field::www_authenticate), 0u);

  // An allowed address without credentials gets 401 with a Basic challenge naming its realm and
  // UTF-8 charset.
  auto challenge = AccessRefusal(**rules, "10.0.0.1", anonymous);
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->result(), bhttp::status::unauthorized);
  EXPECT_EQ((*challenge)[bhttp::field::www_authenticate],
            "Basic realm=\"quorvan\", charset=\"UTF-8\"");
}

TEST(AccessGate, Registrations) {
  // With no settings the result holds an empty rule set, which tests false, and no rule names.
  auto none = AccessRules(protocol::RegisterData("demo"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(AppliedAccess(*none).empty());

  protocol::RegisterData ipOnly;
  ipOnly.AllowIP = {"2001:db8::/32"};
  auto rules = AccessRules(ipOnly);
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(AppliedAccess(*rules), (std::vector<std::string>{"allow_ip"}));

  protocol::RegisterData bad;
  bad.AllowIP = {"10.0.0.0/8", "ten"};
  // One bad entry fails the whole registration, and the message quotes that entry.
  auto refused = AccessRules(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "allow_ip: bad entry \"ten\"");
}

}  // namespace
}  // namespace quorvan::server
