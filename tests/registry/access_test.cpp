/*
 * Tests Access rules. Access::Make builds a rule set from basic-auth pairs and allow-ip networks,
 * or refuses a bad entry with a message. Check judges a client address and its Authorization
 * header values as allowed, forbidden or unauthorized. basic() builds the header values inside the
 * test, so cases can vary the user, the password and the scheme freely.
 */
#include "registry/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::registry {
namespace {

using Verdict = Access::Verdict;

// Standard base64 of "user:password" with '=' padding, prefixed by "Basic ". Each full group of 3
// bytes gives 4 characters. A remainder of 1 byte gives 2 characters and "==", and a remainder of
// 2 bytes gives 3 characters and "=".
std::string basic(std::string_view userColonPassword) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < userColonPassword.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(userColonPassword[i]) << 16) |
                       (static_cast<unsigned char>(userColonPassword[i + 1]) << 8) |
                       static_cast<unsigned char>(userColonPassword[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // After the loop, left is 0, 1 or 2.
  if (const std::size_t left = userColonPassword.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(userColonPassword[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(userColonPassword[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

TEST(Access, Verdicts) {
  auto both = Access::Make({{"ann", "correct horse"}, {"bob", "battery:staple"}},
                           {"10.0.0.0/8", "2001:db8::/32,192.0.2.1"});
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  auto ipOnly = Access::Make({}, {"10.0.0.0/8"});
  ASSERT_TRUE(ipOnly.has_value());
  auto authOnly = Access::Make({{"ann", "correct horse"}}, {});
  ASSERT_TRUE(authOnly.has_value());
  EXPECT_TRUE((*both)->HasBasicAuth() && (*both)->HasAllowIP());
  EXPECT_TRUE(!(*ipOnly)->HasBasicAuth() && (*ipOnly)->HasAllowIP());
  EXPECT_TRUE((*authOnly)->HasBasicAuth() && !(*authOnly)->HasAllowIP());

  const std::string ann = basic("ann:correct horse");
  // User names may not contain a colon, so everything after the first colon, "battery:staple", is
  // bob's password.
  const std::string bob = basic("bob:battery:staple");
  struct Case {
    std::string name;
    const AccessPtr& rules;
    std::string address;
    std::vector<std::string> authorization;
    Verdict want;
  };
  // The address is checked first: an address outside the networks is forbidden even with the right
  // pair. Inside, a missing, wrong or repeated Authorization value is unauthorized. The scheme
  // name matches in any case, but user names are case-sensitive. An empty address matches no
  // network.
  const Case cases[] = {
      {"allowed address, right pair", *both, "10.1.2.3", {ann}, Verdict::kAllowed},
      {"the second pair", *both, "2001:db8::9", {bob}, Verdict::kAllowed},
      {"address first, even with the right pair", *both, "11.0.0.1", {ann}, Verdict::kForbidden},
      {"address first, without any pair", *both, "11.0.0.1", {}, Verdict::kForbidden},
      {"no pair", *both, "192.0.2.1", {}, Verdict::kUnauthorized},
      {"wrong password", *both, "10.0.0.1", {basic("ann:correct horsf")}, Verdict::kUnauthorized},
      {"password of the other user", *both, "10.0.0.1", {basic("ann:battery:staple")},
       Verdict::kUnauthorized},
      {"user in another case", *both, "10.0.0.1", {basic("Ann:correct horse")},
       Verdict::kUnauthorized},
      {"password prefix", *both, "10.0.0.1", {basic("ann:correct")}, Verdict::kUnauthorized},
      {"two Authorization lines", *both, "10.0.0.1", {ann, ann}, Verdict::kUnauthorized},
      {"other scheme", *both, "10.0.0.1", {"Bearer x"}, Verdict::kUnauthorized},
      {"scheme in lower case", *both, "10.0.0.1", {"basic " + ann.substr(6)}, Verdict::kAllowed},
      {"ip only: inside", *ipOnly, "10.9.9.9", {}, Verdict::kAllowed},
      {"ip only: outside", *ipOnly, "127.0.0.1", {}, Verdict::kForbidden},
      {"ip only: not an address", *ipOnly, "", {}, Verdict::kForbidden},
      {"auth only: any address", *authOnly, "203.0.113.1", {ann}, Verdict::kAllowed},
      {"auth only: no pair", *authOnly, "203.0.113.1", {}, Verdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> values(c.authorization.begin(), c.authorization.end());
    EXPECT_EQ(c.rules->Check(c.address, values), c.want);
  }
}

TEST(Access, RefusedRules) {
  struct Case {
    std::string name;
    std::vector<http::BasicCredentials> users;
    std::vector<std::string> nets;
    std::string message;
  };
  // The error quotes the bad entry, here the second network, whose prefix length of 40 exceeds
  // IPv4's 32 bits.
  const Case cases[] = {
      {"bad network", {}, {"10.0.0.0/8", "10.0.0.0/40"}, "allow_ip: bad entry \"10.0.0.0/40\""},
      {"empty password", {{"ann", ""}}, {}, "basic_auth: the password is empty"},
      {"empty user", {{"", "pw"}}, {}, "basic_auth: the user name is empty"},
      {"colon in user", {{"a:b", "pw"}}, {}, "basic_auth: the user name contains a colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Access::Make(c.users, c.nets);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace quorvan::registry
