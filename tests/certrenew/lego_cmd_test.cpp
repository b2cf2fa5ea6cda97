// lego's two command-line layouts, built from one request, and the layout read from help.

#include "certrenew/lego_cmd.hpp"

#include <gtest/gtest.h>

namespace quorvan::certrenew {
namespace {

using Args = std::vector<std::string>;

TEST(LegoArgs, BothLayoutsFromOneRequest) {
  LegoRequest base{.email = "a@x.ir",
                   .dnsProvider = "exec",
                   .domain = "x.ir",
                   .path = "/l",
                   .renewDays = 20};
  LegoRequest full = base;
  full.server = "https://ca/dir";
  full.resolvers = {"10.0.0.1:53", "[::1]:8053"};
  full.extraArgs = {"--key-type", "rsa2048"};
  const Args shared = {"--accept-tos", "--email", "a@x.ir", "--dns", "exec", "--domains",
                       "x.ir", "--domains", "*.x.ir", "--path", "/l"};
  const Args sharedFull = {"--accept-tos", "--email", "a@x.ir", "--server", "https://ca/dir",
                           "--dns", "exec", "--dns.resolvers", "10.0.0.1:53", "--dns.resolvers",
                           "[::1]:8053", "--domains", "x.ir", "--domains", "*.x.ir", "--path",
                           "/l", "--key-type", "rsa2048"};
  auto cat = [](Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    LegoLayout layout;
    bool haveState, force, full;
    Args want;
  };
  const Case cases[] = {
      {"4: fresh issue", LegoLayout::kOptionsFirst, false, false, false, cat(shared, {"run"})},
      {"4: renewal", LegoLayout::kOptionsFirst, true, false, false,
       cat(shared, {"renew", "--days", "20"})},
      {"4: forced", LegoLayout::kOptionsFirst, true, true, false, cat(shared, {"run"})},
      {"4: every setting", LegoLayout::kOptionsFirst, true, false, true,
       cat(sharedFull, {"renew", "--days", "20"})},
      {"5: fresh issue", LegoLayout::kRunFirst, false, false, false,
       cat(cat({"run"}, shared), {"--renew-days", "20"})},
      {"5: forced", LegoLayout::kRunFirst, true, true, false,
       cat(cat({"run"}, shared), {"--renew-days", "20", "--renew-force"})},
      {"5: every setting", LegoLayout::kRunFirst, true, false, true,
       cat(cat({"run"}, sharedFull), {"--renew-days", "20"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegoRequest r = c.full ? full : base;
    r.haveState = c.haveState;
    r.force = c.force;
    EXPECT_EQ(LegoArgs(c.layout, r), c.want);
  }
}

TEST(LegoLayout, FromHelp) {
  // As Debian 12's lego 4.9.1 prints them.
  const std::string v4Global =
      "GLOBAL OPTIONS:\n"
      "   --domains value, -d value    Add a domain to the process.\n"
      "   --accept-tos, -a             By setting this flag to true you indicate that you "
      "accept the current Let's Encrypt terms of service. (default: false)\n";
  const std::string v4Run = "OPTIONS:\n   --no-bundle   Do not create a bundle\n";
  const std::string v5Run =
      "OPTIONS:\n   --accept-tos, -a  accept\n   --renew-days value  (default: 30)\n";
  struct Case {
    const char* name;
    std::string global, run;
    std::optional<LegoLayout> want;
  };
  const Case cases[] = {
      {"lego 4", v4Global, v4Run, LegoLayout::kOptionsFirst},
      {"lego 5", "GLOBAL OPTIONS:\n   --help, -h\n", v5Run, LegoLayout::kRunFirst},
      {"run without the threshold", "", "   --accept-tos\n", std::nullopt},
      {"a longer option is not the one", "   --accept-tos-later\n", "   --renew-days-max\n",
       std::nullopt},
      {"no help at all", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LayoutFromHelp(c.global, c.run), c.want);
  }
}

TEST(LegoLayout, DetectNamesAProgramThatDoesNotRun) {
  auto r = DetectLegoLayout("/nonexistent/lego", "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "/nonexistent/lego --help: fork/exec /nonexistent/lego: no such file or directory");
}

}  // namespace
}  // namespace quorvan::certrenew
