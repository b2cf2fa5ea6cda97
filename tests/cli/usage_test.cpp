/*
 * Pins the usage text two ways: as the exact string, line by line, and by layout rules over its 31
 * lines, so an edit that keeps the words but breaks the indent or the flag column still fails.
 */
#include "cli/usage.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorvan::cli {
namespace {

// Splits at each newline and drops a last piece with no newline after it, which is why LayoutRules
// first asserts that the text ends in one.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Usage, ExactText) {
  const std::string host(kExampleHost);
  const std::vector<std::string> want = {
      "Quorvan \xE2\x80\x94 local-to-internet tunnel (single binary)",
      "",
      "Usage:",
      "  quorvan server [--env .env]",
      "  quorvan client --server " + host + " [options]",
      "  quorvan cert --name my-laptop [--out ./client-certs]",
      "  quorvan backup [--env .env]",
      "  quorvan ssl-renew [--env .env] [--force]",
      "  quorvan version",
      "",
      "Client:",
      "  --server        server host (e.g. " + host + ")",
      "  --token         API token (or QUORVAN_TOKEN / QUORVAN_TOKEN_FILE)",
      "  --port          local port (default 8080)",
      "  --host          local host (default 127.0.0.1)",
      "  --subdomain     fixed subdomain (empty = random)",
      "  --transport     auto | ws | quic | tcp   (default auto)",
      "  --insecure      skip TLS verification (testing only)",
      "  --ca            CA path for server verification (QUIC/TCP)",
      "  --client-cert   client certificate (required for tcp)",
      "  --client-key    client key (required for tcp)",
      "  --quiet         no line per relayed request",
      "  --basic-auth    user:password visitors must sign in with (repeatable)",
      "  --allow-ip      CIDR[,CIDR…] of visitor addresses let in (repeatable)",
      "  --inspect       request inspector address, or off (default 127.0.0.1:4040)",
      "  --inspect-keep  requests the inspector keeps (default 200)",
      "  --inspect-show-secrets  show Authorization and cookie values in the inspector",
      "",
      "Examples:",
      "  quorvan client --server " + host +
          " --token \"$QUORVAN_TOKEN\" --port 3000 --transport ws",
      "  quorvan client --server " + host +
          " --subdomain myapp --transport quic --ca ./data/ca.crt",
  };
  std::string joined;
  // Every line, the last included, gets a newline here, so UsageText must end with exactly one.
  for (const auto& l : want) joined += l + "\n";
  EXPECT_EQ(UsageText(), joined);
  // Pins the constant's value too, since the expected lines are built from kExampleHost and would
  // follow any change to it.
  EXPECT_EQ(host, "tunnel.quorvan.ir");
}

TEST(Usage, LayoutRules) {
  const auto lines = Lines(UsageText());
  ASSERT_EQ(lines.size(), 31u);
  ASSERT_TRUE(UsageText().ends_with("\n"));
  ASSERT_FALSE(UsageText().ends_with("\n\n"));
  for (std::size_t n = 1; n <= lines.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string& line = lines[n - 1];
    // With n counted from 1, the title, the blank lines and the section heads sit at the left
    // edge; command, flag and example lines are indented by exactly two blanks.
    const bool indented = (n >= 4 && n <= 9) || (n >= 12 && n <= 27) || n == 30 || n == 31;
    EXPECT_EQ(line.starts_with("  "), indented);
    EXPECT_FALSE(line.starts_with("   "));
    // find(' ', 2) - 2 is the flag name's length; a name over 14 characters, such as the 22 of
    // --inspect-show-secrets, cannot keep two blanks inside the 16-wide column.
    if (n >= 12 && n <= 27 && line.find(' ', 2) - 2 > 14) {
      // A name too long for the column is followed by two blanks.
      const auto nameEnd = line.find(' ', 2);
      EXPECT_EQ(line.substr(nameEnd, 2), "  ");
      EXPECT_NE(line[nameEnd + 2], ' ');
    } else if (n >= 12 && n <= 27) {
      // The flag name is padded with blanks to 16 characters.
      const std::string field = line.substr(2, 16);
      EXPECT_TRUE(field.starts_with("--"));
      const auto nameEnd = field.find(' ');
      ASSERT_NE(nameEnd, std::string::npos);
      EXPECT_EQ(field.find_first_not_of(' ', nameEnd), std::string::npos);
      EXPECT_NE(line[18], ' ');
    }
  }
}

}  // namespace
}  // namespace quorvan::cli
