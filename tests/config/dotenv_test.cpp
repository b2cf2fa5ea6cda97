/*
 * Table-driven tests for ParseDotenv, where each case gives a text and expects either the full
 * variable map or one exact error message. A change to one parsing rule therefore shows up as the
 * named case it breaks. RunCases drives the success tables, and the rejection test compares whole
 * messages, line numbers included. Another test checks that messages never carry input text, and
 * the last feeds pseudo-random byte strings to the parser only to see it return.
 */
#include "config/dotenv.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvan::config {
namespace {

using Vars = std::map<std::string, std::string>;

// One success case: a label shown on failure, the input text, and the exact map wanted. The map
// compares by key and value, so the order of statements does not matter and a repeated key leaves
// one entry.
struct Case {
  std::string name;
  std::string text;
  Vars want;
};

// ASSERT_TRUE ends the table at the first text that fails to parse and prints the parser's
// message, while EXPECT_EQ lets later cases run after a map mismatch.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace shows both the label and the raw input, so a failure inside the loop names its
    // case.
    SCOPED_TRACE(c.name + ": " + c.text);
    auto got = ParseDotenv(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Statement rules: blank and comment lines yield nothing, and CR, CRLF and LF each end a line.
// "export" followed by a blank is dropped, but glued to a name or assigned it is an ordinary name.
// ':' works as a separator, and a later assignment overwrites an earlier one.
TEST(ParseDotenv, StatementsNamesAndSeparators) {
  RunCases({
      {"empty", "", {}},
      {"only blanks", " \n\t\n", {}},
      {"basic", "FOO=bar", {{"FOO", "bar"}}},
      {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"lone cr ends a value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"comments", "# top\n\n   # indented\nA=1 # trailing\n#last", {{"A", "1"}}},
      {"export", "export A=1\nexport\tB=2\nexport   C=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export glued is a name", "exportC=3", {{"exportC", "3"}}},
      {"export as a name", "export=4", {{"export", "4"}}},
      {"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"dots and digits", "a.b_1=x", {{"a.b_1", "x"}}},
      {"blanks after name", "A \t =1", {{"A", "1"}}},
      {"indented statement", "   A=1", {{"A", "1"}}},
      {"latin-1 letters", "A\xE9\xB5\xBD=1", {{"A\xE9\xB5\xBD", "1"}}},
      {"later wins", "A=1\nA=2", {{"A", "2"}}},
      {"two assignments on one line", "A=\"1\" B=2", {{"A", "1"}, {"B", "2"}}},
      {"quote then comment", "A='x' # note\nB=2", {{"A", "x"}, {"B", "2"}}},
  });
}

// Unquoted values lose surrounding blanks, a no-break space included. '#' starts a comment only
// after a blank, and a value whose first non-blank is '#' keeps it, so "A=  #x" gives "#x". In
// "A=a #b #c" the last blank-preceded mark cuts the value, leaving "a #b".
TEST(ParseDotenv, UnquotedValues) {
  RunCases({
      {"blanks trimmed", "A=  v  w \t\nB=2", {{"A", "v  w"}, {"B", "2"}}},
      {"nbsp trimmed", "A=\xC2\xA0v\xC2\xA0", {{"A", "v"}}},
      {"comment after blank", "A=val # comment", {{"A", "val"}}},
      {"comment after tab", "A=val\t#comment", {{"A", "val"}}},
      {"hash after non-blank kept", "A=val#notcomment", {{"A", "val#notcomment"}}},
      {"later comment mark wins", "A=a #b #c", {{"A", "a #b"}}},
      {"hash opening the value", "A=#x", {{"A", "#x"}}},
      {"hash opening after blanks", "A=  #x", {{"A", "#x"}}},
      {"empty then next", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
      {"empty at end", "A=", {{"A", ""}}},
      {"blanks only at end", "A=   ", {{"A", ""}}},
      {"backslashes kept", "A=c:\\dir\\n", {{"A", "c:\\dir\\n"}}},
      {"quote inside", "A=it's", {{"A", "it's"}}},
  });
}

TEST(ParseDotenv, QuotedValues) {
  RunCases({
      {"single literal", "A='x $B \\n \\t'", {{"A", "x $B \\n \\t"}}},
      {"single multiline", "A='l1\nl2'\nB=2", {{"A", "l1\nl2"}, {"B", "2"}}},
      {"single escaped quote kept", "A='it\\'s'", {{"A", "it\\'s"}}},
      {"double escapes", "A=\"a\\nb\\rc\\td\\\"e\\\\f\"", {{"A", "a\nb\rctd\"e\\f"}}},
      {"double multiline", "A=\"l1\nl2\"", {{"A", "l1\nl2"}}},
      {"double hash kept", "A=\"x # y\"", {{"A", "x # y"}}},
      {"empty double", "A=\"\"", {{"A", ""}}},
      {"empty single", "A=''", {{"A", ""}}},
      {"surrounding blanks kept", "A=\"  x  \"", {{"A", "  x  "}}},
      {"blanks before quote", "A=   'x'", {{"A", "x"}}},
      {"backslash pair then quote does not close", "A=\"x\\\\\" y\"", {{"A", "x\\\" y"}}},
  });
}

// $NAME and ${NAME} expand only names of upper-case letters, digits and underscore, and only from
// statements earlier in the text. Unknown names give nothing, \$ escapes, and a '$' without a name
// or a closed brace stays. So "$$X" gives "$": the first '$' has no name after it, and the second
// expands the unknown X to nothing.
TEST(ParseDotenv, Expansion) {
  RunCases({
      {"plain and braced", "A=1\nB=$A-${A}", {{"A", "1"}, {"B", "1-1"}}},
      {"in double quotes", "A=x\nB=\"${A}y $A\"", {{"A", "x"}, {"B", "xy x"}}},
      {"single quotes literal", "A=x\nB='$A ${A}'", {{"A", "x"}, {"B", "$A ${A}"}}},
      {"unknown is empty", "B=[$NOPE]", {{"B", "[]"}}},
      {"only earlier lines", "B=$A\nA=1", {{"A", "1"}, {"B", ""}}},
      {"lower case stays", "a=1\nB=$a", {{"a", "1"}, {"B", "$a"}}},
      {"escaped dollar", "A=1\nB=\\$A", {{"A", "1"}, {"B", "$A"}}},
      {"escaped dollar in double", "A=1\nB=\"\\$A \\${A}\"", {{"A", "1"}, {"B", "$A ${A}"}}},
      {"lone dollar", "B=cost $ 5$", {{"B", "cost $ 5$"}}},
      {"empty braces", "B=${}", {{"B", "${}"}}},
      {"unclosed brace", "A=1\nB=${A", {{"A", "1"}, {"B", "${A"}}},
      {"name stops at other chars", "A_1=v\nB=$A_1.x", {{"A_1", "v"}, {"B", "v.x"}}},
      {"self reference", "A=1\nA=$A$A", {{"A", "11"}}},
      {"double dollar", "B=$$X", {{"B", "$"}}},
      {"value not re-expanded", "A=\\$B\nB=$A", {{"A", "$B"}, {"B", "$B"}}},
  });
}

TEST(ParseDotenv, RejectsTheWholeFile) {
  struct Bad {
    std::string name, text, error;
  };
  const Bad cases[] = {
      {"line without separator", "A=1\nTHIS IS NOT A VALID LINE\nB=2", "line 2: line without ="},
      {"crlf lines count once", "A=1\r\n\r\nBADLINE\r\nB=2", "line 3: line without ="},
      {"end without separator", "A=1\n\nBAR", "line 3: line without ="},
      {"export then line feed", "export\nA=1", "line 1: line without ="},
      {"junk after quote", "A=\"1\" junk\nB=2", "line 1: line without ="},
      {"dash in name", "# c\nA-B=1", "line 2: invalid variable name (unexpected character \"-\")"},
      {"utf-8 letter is two latin-1 bytes", "\xC3\xA9=1",
       "line 1: invalid variable name (unexpected character \"\u00A9\")"},
      {"blank inside a name", "A B=1", "line 1: invalid variable name (blank inside the name)"},
      {"empty name", "A=1\n=2", "line 2: invalid variable name (empty)"},
      {"empty name before colon", "  : 2", "line 1: invalid variable name (empty)"},
      // The opening quote's line: the value may run on, unclosed, to the end of the file.
      {"unterminated double", "A=1\nB=\"abc\nC=2\nD=3", "line 2: unterminated quoted value"},
      {"unterminated single", "A=1\nB='x", "line 2: unterminated quoted value"},
      {"escaped closing quote", "A=\"x\\\"", "line 1: unterminated quoted value"},
      {"after a multi-line value", "A='l1\nl2'\nB-C=1",
       "line 3: invalid variable name (unexpected character \"-\")"},
  };
  // ASSERT_FALSE keeps error() from being read on a successful result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotenv(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// A stray line is often a pasted secret: the message gives its place, never its text.
TEST(ParseDotenv, ErrorsNeverQuoteTheText) {
  // The four texts fail differently: a stray line, an unclosed quote, a bad name character, and a
  // blank inside a name. The only check is that no piece of the input shows up in the message.
  for (const std::string text : {"A=1\nhunter2secret\n", "SMTP_PASSWORD=\"hunter2secret\n",
                                 "hunter2secret; x=1", "hunter2 secret=1"}) {
    SCOPED_TRACE(text);
    auto got = ParseDotenv(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos) << got.error().Message();
  }
}

// Whatever the bytes, the parser answers (a map or an error) without crashing.
TEST(ParseDotenv, ArbitraryBytes) {
  // A fixed seed means every run builds the same 2000 inputs, so a crash repeats.
  std::string text;
  std::uint32_t x = 12345;
  for (int round = 0; round < 2000; ++round) {
    text.clear();
    // The length comes from the state left by the previous round, 0 to 39 bytes.
    const int len = static_cast<int>(x % 40);
    for (int i = 0; i < len; ++i) {
      // Each byte advances the generator once and picks from the alphabet using the bits above the
      // lowest sixteen.
      x = x * 1103515245 + 12345;
      // The alphabet holds the characters the grammar treats specially plus raw high bytes. The
      // literal is split so the hex escape before "e" does not swallow it.
      static const char alphabet[] =
          "AB=:#'\"\\$ {}\n\r\t\xC2\xA0\x85"
          "e";
      // Subtracting one leaves out the terminating zero, so a NUL byte is never picked.
      text.push_back(alphabet[(x >> 16) % (sizeof alphabet - 1)]);
    }
    (void)ParseDotenv(text);
  }
}

}  // namespace
}  // namespace quorvan::config
