#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(ToValidUTF8, ReplacesEachInvalidByteAndKeepsValidText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/plain?q=1", "/plain?q=1"},
      {"/\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "/\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},  // Persian
      {"/a\x80" "b", "/a\xEF\xBF\xBD" "b"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong "/"
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = ToValidUTF8(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(IsValidUTF8(got));
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace quorvan
