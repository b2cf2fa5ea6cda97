/*
 * Runs ParseAddress over a table of inputs: accepted forms, with or without a display name, quoted
 * local parts and bracketed literals, must give back only the bare address; incomplete text,
 * lists, an unclosed bracket or embedded CRLF must give nothing.
 */
#include "web/address.hpp"

#include <gtest/gtest.h>

namespace quorvan::web {
namespace {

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
    // ASSERT_EQ leaves the whole test on a mismatch, so the dereference below never reaches an
    // empty result.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->Address, c.address);
    }
  }
}

}  // namespace
}  // namespace quorvan::web
