#include "phone/phone.hpp"

#include <gtest/gtest.h>


namespace quorvan::phone {
namespace {

TEST(Normalize, AcceptedWrittenFormsGiveTheCanonicalNumber) {
  struct Case {
    const char* input;
  };
  const Case cases[] = {
      {"09121234567"},
      {"9121234567"},
      {"+989121234567"},
      {"989121234567"},
      {"00989121234567"},
      {"0989121234567"},
      {"+98 912 123 4567"},
      {"0912-123-4567"},
      {"0912_123_4567"},
      {"  09121234567\t"},
      {"۰۹۱۲۱۲۳۴۵۶۷"},       // Persian digits
      {"٠٩١٢١٢٣٤٥٦٧"},       // Arabic-Indic digits
      {"+۹۸ ۹۱۲ ۱۲۳ ۴۵۶۷"},  // Persian digits with country code and spaces
      {"۰۹۱۲ ۱۲۳ ۴۵۶۷"},
      {"0912\u00a0123\u00a04567"},  // no-break spaces between groups
      {"\u200909121234567\u3000"},  // Unicode spaces at both ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = Normalize(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "09121234567");
  }
}

TEST(Normalize, RefusedForms) {
  struct Case {
    const char* input;
    std::string_view message;
  };
  const Case cases[] = {
      {"", kErrRequired},
      {"   ", kErrRequired},
      {" - _ -", kErrRequired},
      {"0912123456", kErrInvalid},       // ten digits beginning with 0
      {"98912123456", kErrInvalid},      // 98 + nine digits: 98 is kept, then too long
      {"091212345678", kErrInvalid},     // twelve digits
      {"08121234567", kErrInvalid},      // not a mobile range
      {"(0912) 123 4567", kErrInvalid},  // parentheses
      {"0912.123.4567", kErrInvalid},    // dots
      {"+1 912 123 4567", kErrInvalid},
      {"0912123456a", kErrInvalid},
      {"++989121234567", kErrInvalid},
      {"۰۹۱۲۱۲۳۴۵۶", kErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = Normalize(c.input);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Whatever Normalize gives, it gives again for its own output: the stored number is what the
// person types next time.
TEST(Normalize, CanonicalNumbersStayAsTheyAre) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {"+98 2 123 4567", "09821234567"},  // "98" is kept when too short to be a country code
      {"9821234567", "09821234567"},
      {"09821234567", "09821234567"},
      {"0989121234567", "09121234567"},
      {"09981234567", "09981234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = Normalize(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto again = Normalize(*got);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *got);
  }
}

TEST(Mask, KeepsOnlyTheEnds) {
  struct Case {
    std::string phone, want;
  };
  const Case cases[] = {
      {"09121234567", "0912****567"},
      {"0912123", "0912****123"},
      {"091212", "***"},
      {"", "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(Mask(c.phone), c.want);
  }
}

TEST(FoldDigits, OnlyDigitsChange) {
  EXPECT_EQ(foldDigits("۰۱۲۳۴۵۶۷۸۹"), "0123456789");
  EXPECT_EQ(foldDigits("٠١٢٣٤٥٦٧٨٩"), "0123456789");
  EXPECT_EQ(foldDigits("تلفن: ۰۹۱۲ x"), "تلفن: 0912 x");
  EXPECT_EQ(foldDigits("\xff۱"),
            "\xff"
            "1");  // invalid bytes are carried through
}

}  // namespace
}  // namespace quorvan::phone
