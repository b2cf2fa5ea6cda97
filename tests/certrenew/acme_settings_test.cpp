#include "certrenew/acme_settings.hpp"

#include <gtest/gtest.h>

#include "certrenew/env_var.hpp"

namespace quorvan::certrenew {
namespace {

using testing::EnvVar;

TEST(AcmeSettings, FromEnvironment) {
  struct Case {
    const char* name;
    const char* server;
    const char* provider;
    const char* resolvers;
    const char* extra;
    std::string err;  // empty: valid
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, nullptr, ""},
      {"everything set", " https://127.0.0.1:14000/dir ", "exec", "1.1.1.1:53, [::1]:8053",
       "--key-type rsa2048  --dns-timeout 5", ""},
      {"server without scheme", "acme.example/dir", nullptr, nullptr, nullptr,
       "ACME_SERVER must be the http(s) URL of an ACME directory, got \"acme.example/dir\""},
      {"server without host", "https:///dir", nullptr, nullptr, nullptr,
       "ACME_SERVER must be the http(s) URL of an ACME directory, got \"https:///dir\""},
      {"provider that is an option", nullptr, "--http", nullptr, nullptr,
       "ACME_DNS_PROVIDER must be a lego DNS provider code such as arvancloud, got \"--http\""},
      {"provider with capitals", nullptr, "ArvanCloud", nullptr, nullptr,
       "ACME_DNS_PROVIDER must be a lego DNS provider code such as arvancloud, got \"ArvanCloud\""},
      {"resolver without port", nullptr, nullptr, "1.1.1.1", nullptr,
       "ACME_DNS_RESOLVERS: \"1.1.1.1\" is not host:port (for example 1.1.1.1:53)"},
      {"resolver with a bad port", nullptr, nullptr, "8.8.8.8:53,dns:99999", nullptr,
       "ACME_DNS_RESOLVERS: \"dns:99999\" is not host:port (for example 1.1.1.1:53)"},
      {"bare IPv6 resolver", nullptr, nullptr, "::1:53", nullptr,
       "ACME_DNS_RESOLVERS: \"::1:53\" is not host:port (for example 1.1.1.1:53)"},
      {"extra args not starting with an option", nullptr, nullptr, nullptr, "rsa2048 --key-type",
       "LEGO_EXTRA_ARGS must start with an option (--name), got \"rsa2048\""},
      {"extra args overriding ours", nullptr, nullptr, nullptr, "--key-type ec384 --path=/tmp",
       "LEGO_EXTRA_ARGS: --path is set by ssl-renew itself (ACME_EMAIL, ACME_SERVER, "
       "ACME_DNS_PROVIDER, ACME_DNS_RESOLVERS, DOMAIN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar server("ACME_SERVER", c.server), provider("ACME_DNS_PROVIDER", c.provider),
        resolvers("ACME_DNS_RESOLVERS", c.resolvers), extra("LEGO_EXTRA_ARGS", c.extra);
    auto s = AcmeSettingsFromEnv();
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    if (c.server == nullptr) {
      EXPECT_EQ(s->Server, "");
      EXPECT_EQ(s->DNSProvider, "arvancloud");
      EXPECT_TRUE(s->Resolvers.empty());
      EXPECT_TRUE(s->ExtraArgs.empty());
    } else {
      EXPECT_EQ(s->Server, "https://127.0.0.1:14000/dir");
      EXPECT_EQ(s->DNSProvider, "exec");
      EXPECT_EQ(s->Resolvers, (std::vector<std::string>{"1.1.1.1:53", "[::1]:8053"}));
      EXPECT_EQ(s->ExtraArgs,
                (std::vector<std::string>{"--key-type", "rsa2048", "--dns-timeout", "5"}));
    }
  }
}

}  // namespace
}  // namespace quorvan::certrenew
