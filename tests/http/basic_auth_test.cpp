/*
 * Checks two credential parsers: ParseBasicAuthorization, which reads an Authorization header
 * value into a user and password, and ParseUserPassword, which splits raw "user:password" text and
 * reports failures as invalid-argument errors. Each test walks a table of cases and traces the
 * case, so a failing row can be told apart.
 */
#include "http/basic_auth.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quorvan::http {
namespace {

TEST(BasicAuthorization, Parse) {
  struct Case {
    std::string name, value;
    // An empty optional means the header must be refused; otherwise the pair is the expected user
    // and password.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // "ann:pa:ss" = YW5uOnBhOnNz, "ann:pw" = YW5uOnB3, "annpw" = YW5ucHc=, ":pw" = OnB3
  const Case cases[] = {
      {"plain", "Basic YW5uOnBhOnNz", std::pair{"ann", "pa:ss"}},
      {"scheme in lower case", "basic YW5uOnB3", std::pair{"ann", "pw"}},
      {"scheme in upper case", "BASIC YW5uOnB3", std::pair{"ann", "pw"}},
      {"blanks around", "  Basic   YW5uOnB3  ", std::pair{"ann", "pw"}},
      {"empty user", "Basic OnB3", std::pair{"", "pw"}},
      {"no colon", "Basic YW5ucHc=", std::nullopt},
      {"other scheme", "Bearer YW5uOnB3", std::nullopt},
      {"scheme only", "Basic", std::nullopt},
      {"scheme prefix", "BasicYW5uOnB3", std::nullopt},
      {"not base64", "Basic YW5u*nB3", std::nullopt},
      {"missing padding", "Basic YW5ucHc", std::nullopt},
      {"padding inside", "Basic YW=uOnB3", std::nullopt},
      {"url alphabet", "Basic YW5u_nB3", std::nullopt},
      {"blank inside token", "Basic YW5u OnB3", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Decoding splits at the first colon only, so "pa:ss" stays whole as the password. The scheme
  // match ignores case and surrounding blanks, but the token must be strict, padded, standard
  // base64 in one piece.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseBasicAuthorization(c.value);
    // The presence check runs first and ends the case on a mismatch, so the dereferences below
    // never touch an empty result.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->User, c.want->first);
    EXPECT_EQ(got->Password, c.want->second);
  }
}

TEST(BasicAuthorization, UserPasswordFlag) {
  struct Case {
    std::string text;
    bool ok;
    std::string user, password;
  };
  // Unlike the header parser, which accepts an empty user, this one refuses an empty user or
  // password and any tab or newline.
  const Case cases[] = {
      {"ann:secret", true, "ann", "secret"},
      {"ann:se:cret", true, "ann", "se:cret"},  // the password may hold colons
      {"ann", false},
      {":secret", false},
      {"ann:", false},
      {"ann:sec\nret", false},
      {"an\tn:secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUserPassword(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
      // A rejected credential is never echoed back in the error text.
      EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got->User, c.user);
    EXPECT_EQ(got->Password, c.password);
  }
  // CheckCredentials gives no value for this pair, whose first element holds a colon.
  EXPECT_FALSE(CheckCredentials({"a:b", "c"}).has_value());
}

}  // namespace
}  // namespace quorvan::http
