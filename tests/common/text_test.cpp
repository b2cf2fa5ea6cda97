#include "common/text.hpp"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(TrimSpace, UnicodeSpacesAtBothEnds) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\u00a0\u2003name\u3000", "name"},
      {"\u200cname", "\u200cname"},  // a zero-width non-joiner is not space
      {"", ""},
      {"\xff  ", "\xff"},   // an invalid byte is kept and ends the trim
      {"  \xe2\x80", "\xe2\x80"},  // so is a truncated sequence
      {" \t\n", ""},
      {"کاربر ", "کاربر"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

TEST(TrimSpace, ASCIIOnly) {
  EXPECT_EQ(TrimASCIISpace("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimASCIISpace("\u00a0a"), "\u00a0a");
}

TEST(ReplaceAll, LeftToRightWithoutLookingAgain) {
  EXPECT_EQ(ReplaceAll("a/static/x)b/static/x)", "/static/x)", "/static/x.1)"),
            "a/static/x.1)b/static/x.1)");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");  // what was put in is not replaced again
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("", "a", "b"), "");
}

}  // namespace
}  // namespace quorvan
