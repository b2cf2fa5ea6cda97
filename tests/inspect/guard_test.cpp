#include "inspect/guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::inspect {
namespace {

TEST(Guard, HostMustNameTheInspector) {
  struct Case {
    std::string host, local;
    bool want;
  };
  // A missing port is accepted. A name that merely starts with "127.0.0.1.", a neighbouring
  // address, a non-numeric port and an empty header are all refused.
  const Case cases[] = {
      {"127.0.0.1:4040", "127.0.0.1:4040", true},
      {"localhost:4040", "127.0.0.1:4040", true},
      {"LOCALHOST:4040", "127.0.0.1:4040", true},
      {"[::1]:4040", "[::1]:4040", true},
      {"127.0.0.1", "127.0.0.1:4040", true},
      // Reached on an address the user chose: that address is its name.
      {"192.168.1.5:4040", "192.168.1.5:4040", true},
      {"[fe80::1]:4040", "[fe80::1]:4040", true},
      // DNS rebinding: another site's name pointed at this port.
      {"evil.example:4040", "127.0.0.1:4040", false},
      {"evil.example", "192.168.1.5:4040", false},
      {"127.0.0.1.evil.example:4040", "127.0.0.1:4040", false},
      {"192.168.1.6:4040", "192.168.1.5:4040", false},
      {"localhost:40x0", "127.0.0.1:4040", false},
      {"", "127.0.0.1:4040", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " on " + c.local);
    EXPECT_EQ(AllowedHost(c.host, c.local), c.want);
  }
}

TEST(Guard, ChangesMustComeFromTheInspectorsOwnPage) {
  struct Case {
    std::string name, method, origin, referer;
    bool want;
  };
  const std::string host = "127.0.0.1:4040";
  // A present Origin decides on its own: "null" is refused even though the Referer matches. The
  // scheme compares case-insensitively, but https is a different origin. A Referer must end the
  // host at its port: 40401 does not match 4040, and the inspector's URL appearing later in
  // another site's path does not count.
  const Case cases[] = {
      {"reading needs no origin", "GET", "", "", true},
      {"HEAD alike", "HEAD", "http://evil.example", "", true},
      {"own page", "POST", "http://127.0.0.1:4040", "", true},
      {"origin in capitals", "POST", "HTTP://127.0.0.1:4040", "", true},
      {"own page by referer", "POST", "", "http://127.0.0.1:4040/", true},
      {"another site", "POST", "http://evil.example", "", false},
      {"another port", "POST", "http://127.0.0.1:4041", "", false},
      {"https is another origin", "POST", "https://127.0.0.1:4040", "", false},
      {"opaque origin", "POST", "null", "http://127.0.0.1:4040/", false},
      {"no origin at all", "POST", "", "", false},
      {"referer on a longer host", "POST", "", "http://127.0.0.1:40401/", false},
      {"referer of another site", "DELETE", "", "http://evil.example/http://127.0.0.1:4040/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameOrigin(c.method, c.origin, c.referer, host), c.want);
  }
  // With an empty inspector host, even a plausible Origin is refused.
  EXPECT_FALSE(SameOrigin("POST", "http://127.0.0.1:4040", "", ""));
}

}  // namespace
}  // namespace quorvan::inspect
