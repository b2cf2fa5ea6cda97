// Reading the server certificate: names, issuer, days left and status.

#include "certrenew/info.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "certrenew/test_cert.hpp"
#include "certs/temp_dir.hpp"
#include "common/timefmt.hpp"

namespace quorvan::certrenew {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::MakeCertPEM;

TEST(LoadInfo, DaysLeftAndStatus) {
  quorvan::testing::TempDir dir;
  struct Case {
    std::chrono::seconds expiresIn;
    int days;
    const char* status;
  };
  const Case cases[] = {
      {31 * 24h + 1h, 31, "ok"},    {30 * 24h + 1h, 30, "expiring"},
      {29 * 24h + 23h, 29, "expiring"}, {-12h, 0, "expiring"},
      {-2 * 24h - 1h, -2, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    CertSpec spec;
    spec.expiresIn = c.expiresIn;
    std::ofstream(dir.Path("c.pem")) << MakeCertPEM(spec);
    Info info = LoadInfo(dir.Path("c.pem"));
    EXPECT_EQ(info.Error, "");
    EXPECT_EQ(info.DaysLeft, c.days);
    EXPECT_EQ(info.Status, c.status);
  }
}

TEST(LoadInfo, NamesAndIssuer) {
  quorvan::testing::TempDir dir;
  struct Case {
    CertSpec spec;
    std::vector<std::string> domains;
    std::string issuer;
  };
  const Case cases[] = {
      {{"example.ir", {" example.ir ", "*.example.ir", "*.example.ir"}, 24h, "R3", {}},
       {"example.ir", "*.example.ir"}, "R3"},
      {{"", {"a.ir"}, 24h, "", {"Let's Encrypt", "Second Org"}}, {"a.ir"},
       "Let's Encrypt, Second Org"},
      {{"only.cn", {}, 24h, "", {}}, {"only.cn"}, "C=IR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    std::ofstream(dir.Path("c.pem")) << "-----BEGIN EC PRIVATE KEY-----\nAAAA\n"
                                        "-----END EC PRIVATE KEY-----\n"
                                     << MakeCertPEM(c.spec);
    Info info = LoadInfo(dir.Path("c.pem"));
    EXPECT_EQ(info.Error, "");
    EXPECT_EQ(info.Domains, c.domains);
    EXPECT_EQ(info.Issuer, c.issuer);
  }
  CertSpec spec;
  spec.expiresIn = 24h * 40 + 1h;
  std::ofstream(dir.Path("c.pem")) << MakeCertPEM(spec);
  Info info = LoadInfo(dir.Path("c.pem"));
  EXPECT_EQ(Summarize(info), "cert ok days_left=40 not_after=" +
                                 FormatRFC3339(info.NotAfter, TimeZone::kUTC) +
                                 " domains=example.ir, *.example.ir");
  EXPECT_LT(info.NotBefore, info.NotAfter);
}

TEST(LoadInfo, Missing) {
  quorvan::testing::TempDir dir;
  std::ofstream(dir.Path("key.pem")) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::ofstream(dir.Path("bad.pem")) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string path;
    std::string error;  // empty: any text
  };
  const Case cases[] = {
      {"", "TLS cert path empty"},
      {dir.Path("none.pem"), "open " + dir.Path("none.pem") + ": no such file or directory"},
      {dir.Path("key.pem"), "no PEM certificate found"},
      {dir.Path("bad.pem"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Info info = LoadInfo(c.path);
    EXPECT_EQ(info.Status, "missing");
    EXPECT_EQ(info.DaysLeft, 0);
    EXPECT_FALSE(info.Error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(info.Error, c.error);
    }
    EXPECT_EQ(Summarize(info), "cert missing at " + c.path + ": " + info.Error);
  }
  EXPECT_EQ(formatTime({}), "");
}

}  // namespace
}  // namespace quorvan::certrenew
