/*
 * Tests a Go-style command-line flag parser. FlagSet binds each flag to a caller's variable. Parse
 * walks the arguments, returns kOk, kError or kHelp and writes any message into an output string.
 * Rest returns the arguments after the flags, and Usage renders the help listing. Every test
 * builds a fresh FlagSet over fresh variables, so no parsed value or default carries between
 * cases. ParseGoInt and Nearest are checked on their own through tables, and SCOPED_TRACE names
 * the row that fails.
 */
#include "cli/flags.hpp"
#include "cli/suggest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::cli {
namespace {

// Values starts port at 0 and verbose at false, yet with no arguments they read 8080 and true, so
// the defaults given in Make reach these fields.
struct Values {
  std::string server;
  std::int64_t port = 0;
  bool insecure = false;
  bool verbose = false;
};

// The one-letter "v" flag shows that short names use the same dash and equals syntax. Its default
// of true lets "-v=0" and "-v=f" prove that a bool can be switched off.
FlagSet Make(Values& v) {
  FlagSet f("client");
  f.String(&v.server, "server", "", "server host");
  f.Int(&v.port, "port", 8080, "local port");
  f.Bool(&v.insecure, "insecure", false, "skip verification");
  f.Bool(&v.verbose, "v", true, "verbose");
  return f;
}

// A bool flag never takes the next argument, so "false" after "--insecure" ends up in Rest. A
// string flag takes the next argument even if it starts with dashes. Parsing stops at the first
// non-flag or a lone "-". A "--" ends the flags and is itself dropped. Ports follow Go literals:
// "0x1F91" is 4096+3840+144+1 = 8081, and "017" is octal 15.
TEST(FlagSet, ParsesGoSyntax) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string server;
    std::int64_t port;
    bool insecure;
    bool verbose;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"defaults", {}, "", 8080, false, true, {}},
      {"single dash", {"-server", "h", "-port", "3000"}, "h", 3000, false, true, {}},
      {"double dash", {"--server", "h", "--port", "3000"}, "h", 3000, false, true, {}},
      {"equals", {"--server=h", "-port=3000"}, "h", 3000, false, true, {}},
      {"equals keeps later equals", {"--server=a=b"}, "a=b", 8080, false, true, {}},
      {"empty value by equals", {"--server="}, "", 8080, false, true, {}},
      {"value may look like a flag", {"--server", "--port"}, "--port", 8080, false, true, {}},
      {"bool bare", {"--insecure"}, "", 8080, true, true, {}},
      {"bool does not take next arg", {"--insecure", "false"}, "", 8080, true, true, {"false"}},
      {"bool equals false", {"--insecure", "--insecure=false"}, "", 8080, false, true, {}},
      {"bool equals forms", {"-insecure=T", "-v=0"}, "", 8080, true, false, {}},
      {"one-letter bool", {"-v=f"}, "", 8080, false, false, {}},
      {"stops at non-flag",
       {"--port", "1", "run", "--server", "x"},
       "",
       1,
       false,
       true,
       {"run", "--server", "x"}},
      {"single dash alone is not a flag",
       {"-", "--port", "2"},
       "",
       8080,
       false,
       true,
       {"-", "--port", "2"}},
      {"double dash ends flags",
       {"--port", "2", "--", "--server", "x"},
       "",
       2,
       false,
       true,
       {"--server", "x"}},
      {"later wins", {"--port", "1", "--port", "2"}, "", 2, false, true, {}},
      {"hex port", {"--port", "0x1F91"}, "", 8081, false, true, {}},
      {"octal port", {"--port", "017"}, "", 15, false, true, {}},
      {"binary port", {"--port", "0b11"}, "", 3, false, true, {}},
      {"underscores", {"--port", "8_080"}, "", 8080, false, true, {}},
      {"signed", {"--port", "-5"}, "", -5, false, true, {}},
      {"plus", {"--port", "+5"}, "", 5, false, true, {}},
  };
  // On success the output string must stay empty, so a warning printed on a good parse fails the
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values v;
    FlagSet f = Make(v);
    std::string out;
    ASSERT_EQ(f.Parse(c.args, out), ParseOutcome::kOk) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(v.server, c.server);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.insecure, c.insecure);
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(f.Rest(), c.rest);
  }
}

// What the flag set of `Make` prints for -h.
const std::string kFlagSetUsage =
    "Usage of client:\n"
    "  --insecure\n"
    "    \tskip verification\n"
    "  --port int\n"
    "    \tlocal port (default 8080)\n"
    "  --server string\n"
    "    \tserver host\n"
    "  --v\tverbose (default true)\n";

// A repeatable flag keeps every value in order, in any of the syntaxes.
TEST(FlagSet, RepeatedValues) {
  FlagSet flags("client");
  std::vector<std::string> nets{"left over"};
  std::string server;
  // Registering the repeatable flag empties the vector, which drops "left over", and parsing then
  // appends values in order. "a,b" stays one value, so commas are not split.
  flags.Strings(&nets, "allow-ip", "networks");
  flags.String(&server, "server", "", "server");
  EXPECT_TRUE(nets.empty());
  const std::vector<std::string> args = {"--allow-ip", "10.0.0.0/8", "-server", "h",
                                         "-allow-ip=::1", "--allow-ip=a,b"};
  std::string output;
  ASSERT_EQ(flags.Parse(args, output), ParseOutcome::kOk) << output;
  EXPECT_EQ(nets, (std::vector<std::string>{"10.0.0.0/8", "::1", "a,b"}));
  EXPECT_EQ(server, "h");
  FlagSet missing("client");
  missing.Strings(&nets, "allow-ip", "networks");
  const std::vector<std::string> bare = {"--allow-ip"};
  // A repeatable flag still needs an argument, so a bare "--allow-ip" is an error.
  EXPECT_EQ(missing.Parse(bare, output), ParseOutcome::kError);
  EXPECT_EQ(flags.Usage(),
            "Usage of client:\n  --allow-ip string\n    \tnetworks\n  --server string\n    \tserver\n");
}

// Usage sorts flags by name. Bool flags show no type word. A one-letter flag keeps its help on the
// same line after a tab. Defaults are shown for 8080, true and ".env" (quoted), and not for an
// empty string or false.
TEST(FlagSet, UsageInGoFormat) {
  Values v;
  EXPECT_EQ(Make(v).Usage(), kFlagSetUsage);

  FlagSet named("ssl-renew");
  std::string env;
  named.String(&env, "env", ".env", "path to .env");
  EXPECT_EQ(named.Usage(),
            "Usage of ssl-renew:\n  --env string\n    \tpath to .env (default \".env\")\n");
}

// Each error prints one message line followed by the full usage. Flag names in messages use one
// dash, whatever was typed. "08" fails because a leading 0 means octal. 9223372036854775808 is
// INT64_MAX+1, so it is out of range. Help is reported even when an unknown flag follows "-h".
TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string firstLine;  // empty for help: the output is the usage alone
  };
  const Case cases[] = {
      {{"--bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"--port"}, ParseOutcome::kError, "flag needs an argument: -port"},
      {{"--server"}, ParseOutcome::kError, "flag needs an argument: -server"},
      {{"--port", "abc"},
       ParseOutcome::kError,
       "invalid value \"abc\" for flag -port: parse error"},
      {{"--port", "08"}, ParseOutcome::kError, "invalid value \"08\" for flag -port: parse error"},
      {{"--port", "1__0"},
       ParseOutcome::kError,
       "invalid value \"1__0\" for flag -port: parse error"},
      {{"--port", ""}, ParseOutcome::kError, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "9223372036854775808"},
       ParseOutcome::kError,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--insecure=yes"},
       ParseOutcome::kError,
       "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, ParseOutcome::kError, "bad flag syntax: --=x"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"-help"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"--port", "1", "-h", "--bogus"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    // The trace shows only the first argument, so rows that start with "--port" are told apart by
    // their expected message.
    SCOPED_TRACE(c.args.front());
    Values v;
    FlagSet f = Make(v);
    std::string out;
    ASSERT_EQ(f.Parse(c.args, out), c.outcome);
    if (c.outcome == ParseOutcome::kHelp) {
      EXPECT_EQ(out, kFlagSetUsage);
    } else {
      EXPECT_EQ(out, c.firstLine + "\n" + kFlagSetUsage);
    }
  }
}

// An underscore is allowed only between digits or right after a base prefix, so "0x_1f" is 31 and
// "_1" or "1_" fail. Spaces are not trimmed. Both int64 ends parse, and one past either end gives
// nullopt.
TEST(ParseGoInt, Forms) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"0x_1f", 31},
      {"0X1F", 31},
      {"0o17", 15},
      {"0b_1_0", 2},
      {"1_000_000", 1000000},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseGoInt(c.in), c.want);
  }
}

// An empty result means no suggestion. A swap of two letters and a change of case still count as
// near. "x" and "po" get nothing, because a word that short is too far from every name to be
// plausible.
TEST(Nearest, SuggestsOnlyWhatIsPlausiblyMeant) {
  const std::vector<std::string> names = {"server", "client", "cert", "ssl-renew", "port", "host"};
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"srever", "server"},  // two letters swapped
      {"Server", "server"},  // letter case
      {"clint", "client"},   // one left out
      {"prot", "port"},
      {"hots", "host"},
      {"ssl-renw", "ssl-renew"},
      {"bogus", ""},         // nothing near
      {"x", ""},             // too short to tell
      {"po", ""},            // two typos in a word of two letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Nearest(c.word, names), c.want);
  }
}

}  // namespace
}  // namespace quorvan::cli
