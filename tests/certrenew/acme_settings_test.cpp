#include "certrenew/acme_settings.hpp"

#include <gtest/gtest.h>

#include "certrenew/env_var.hpp"

namespace quorvan::certrenew {
namespace {

using testing::EnvVar;

TEST(AcmeSettings, FromEnvironment) {
  const std::string kServerWant =
      "expected the http(s) URL of an ACME directory, such as "
      "https://acme-v02.api.letsencrypt.org/directory";
  const std::string kProviderWant = "expected a lego DNS provider code, such as arvancloud or exec";
  const std::string kResolverWant =
      "expected host:port, such as 1.1.1.1:53 or [2606:4700:4700::1111]:53";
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
       "ACME_SERVER=\"acme.example/dir\": " + kServerWant},
      {"server without host", "https:///dir", nullptr, nullptr, nullptr,
       "ACME_SERVER=\"https:///dir\": " + kServerWant},
      {"provider that is an option", nullptr, "--http", nullptr, nullptr,
       "ACME_DNS_PROVIDER=\"--http\": " + kProviderWant},
      {"provider with capitals", nullptr, "ArvanCloud", nullptr, nullptr,
       "ACME_DNS_PROVIDER=\"ArvanCloud\": " + kProviderWant},
      {"resolver without port", nullptr, nullptr, "1.1.1.1", nullptr,
       "ACME_DNS_RESOLVERS: \"1.1.1.1\": " + kResolverWant},
      {"resolver with a bad port", nullptr, nullptr, "8.8.8.8:53,dns:99999", nullptr,
       "ACME_DNS_RESOLVERS: \"dns:99999\": " + kResolverWant},
      {"bare IPv6 resolver", nullptr, nullptr, "::1:53", nullptr,
       "ACME_DNS_RESOLVERS: \"::1:53\": " + kResolverWant},
      {"extra args not starting with an option", nullptr, nullptr, nullptr, "rsa2048 --key-type",
       "LEGO_EXTRA_ARGS: \"rsa2048\": expected lego options, starting with one such as --key-type"},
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
      EXPECT_TRUE(s.error().Is(ErrorKind::kUsage)) << "a setting to correct: exit status 2";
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
