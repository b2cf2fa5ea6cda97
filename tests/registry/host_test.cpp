/*
 * Tests how Host values are classified against a site domain and a tunnel control host. Case and
 * port are ignored. hostToSubdomain gives a label only when exactly one label sits in front of the
 * domain.
 */
#include "registry/host.hpp"

#include <gtest/gtest.h>

namespace quorvan::registry {
namespace {

TEST(HostKind, Classification) {
  struct Case {
    std::string host;
    std::string_view want;
  };
  // The bare domain, www, other domains and IP addresses count as the site. Any other host under
  // the domain, even one with two labels, counts as a public tunnel.
  const Case cases[] = {
      {"example.com", kHostSite},
      {"EXAMPLE.com:8080", kHostSite},
      {"www.example.com", kHostSite},
      {"www.example.com:443", kHostSite},
      {"localhost:8080", kHostSite},
      {"127.0.0.1", kHostSite},
      {"tunnel.example.com", kHostTunnelControl},
      {"Tunnel.Example.com:4433", kHostTunnelControl},
      {"demo.example.com", kHostTunnelPublic},
      {"a.b.example.com", kHostTunnelPublic},
      {"demo.other.org", kHostSite},
      {"10.0.0.1:80", kHostSite},
      {"[::1]:8080", kHostSite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostKind(c.host, "Example.com", "tunnel.example.com"), c.want);
  }
}

TEST(HostToSubdomain, OnlySingleLabelsUnderTheDomain) {
  struct Case {
    std::string host, want;
  };
  // a.b.example.com gives no subdomain here, although HostKind calls it a public tunnel.
  const Case cases[] = {
      {"Demo.EXAMPLE.COM:8443", "demo"}, {"demo.example.com", "demo"},
      {"a.b.example.com", ""},           {"example.com", ""},
      {".example.com", ""},              {"demo.example.org", ""},
      {"demoexample.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostToSubdomain(c.host, "example.com"), c.want);
  }
}

}  // namespace
}  // namespace quorvan::registry
