// Renewal through a stand-in lego that records its arguments and environment: every outcome,
// its message, exit code and status file.

#include "certrenew/renew.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "certrenew/env_var.hpp"
#include "certrenew/status.hpp"
#include "certrenew/test_cert.hpp"
#include "certs/temp_dir.hpp"
#include "common/timefmt.hpp"

namespace quorvan::certrenew {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::CertSpec;
using testing::MakeCertPEM;

const std::string kFakeLego = std::string(QUORVAN_SOURCE_DIR) + "/tests/certrenew/fake_lego.sh";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::EnvVar;

std::string certWithDays(int days) {
  CertSpec spec;
  spec.expiresIn = 24h * days + 1h;
  return MakeCertPEM(spec);
}

class RenewTest : public ::testing::Test {
 public:
  RenewTest()
      : log_(dir_.Path("lego-log")),
        logEnv_("FAKE_LEGO_LOG", log_.c_str()),
        keyEnv_("ARVAN_API_KEY", "secret-key"),
        certEnv_("FAKE_LEGO_CERT", nullptr),
        keyFileEnv_("FAKE_LEGO_KEY", nullptr),
        modeEnv_("FAKE_LEGO_MODE", "issue"),
        cleanEnv_("ARVANCLOUD_API_KEY", nullptr) {
    fs::create_directories(dir_.Path("work/tls"));
    std::ofstream(dir_.Path("new.crt")) << certWithDays(90);
    std::ofstream(dir_.Path("new.key")) << "new key\n";
    ::setenv("FAKE_LEGO_CERT", dir_.Path("new.crt").c_str(), 1);
    ::setenv("FAKE_LEGO_KEY", dir_.Path("new.key").c_str(), 1);
  }
  Options options() {
    Options o;
    o.Domain = "example.ir";
    o.CertPath = "tls/cert.pem";
    o.KeyPath = "tls/key.pem";
    o.DataDir = "data";
    o.LegoBin = kFakeLego;
    o.WorkDir = dir_.Path("work");
    o.Stdout = &out_;
    o.Stderr = &err_;
    return o;
  }
  std::string work(const std::string& rel) { return dir_.Path("work/" + rel); }
  void installCert(int days) {
    std::ofstream(work("tls/cert.pem")) << certWithDays(days);
    std::ofstream(work("tls/key.pem")) << "old key\n";
  }
  void legoState(const std::string& cert, const std::string& key) {
    fs::create_directories(work(".lego/certificates"));
    std::ofstream(work(".lego/certificates/example.ir.crt")) << cert;
    std::ofstream(work(".lego/certificates/example.ir.key")) << key;
  }
  bool legoRan() { return fs::exists(log_ + ".args"); }
  std::vector<std::string> legoArgs() {
    std::vector<std::string> args;
    std::istringstream in(readAll(log_ + ".args"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  quorvan::testing::TempDir dir_;
  std::string log_;
  EnvVar logEnv_, keyEnv_, certEnv_, keyFileEnv_, modeEnv_, cleanEnv_;
  std::ostringstream out_, err_;
};

TEST_F(RenewTest, EveryOutcome) {
  struct Case {
    const char* name;
    std::function<void(RenewTest&, Options&)> setup;
    std::string message;  // a prefix when it ends in '*'
    bool ok, renewed;
    int exit;
    bool ranLego;
    bool hasNotAfter;
  };
  auto mode = [](const char* m) { ::setenv("FAKE_LEGO_MODE", m, 1); };
  const Case cases[] = {
      {"skip at 31 days", [](RenewTest& t, Options&) { t.installCert(31); },
       "renew skipped; 31 days left (threshold 30)", true, false, 0, false, true},
      {"renew at 30 days",
       [](RenewTest& t, Options&) {
         t.installCert(30);
         t.legoState("old", "old");
       },
       "certificate renewed; days_left=90 not_after=*", true, true, 10, true, true},
      {"no domain", [](RenewTest&, Options& o) { o.Domain = "  "; },
       "DOMAIN is empty; cannot renew", false, false, 1, false, false},
      {"no key", [](RenewTest&, Options&) { ::setenv("ARVAN_API_KEY", " \t", 1); },
       "ARVAN_API_KEY missing; cannot renew via DNS-01", false, false, 1, false, false},
      {"lego not found", [](RenewTest&, Options& o) { o.LegoBin = "bin/../nope/lego"; },
       "lego not found: LEGO_BIN not found: %W/nope/lego", false, false, 1, false, false},
      {"no lego state", [](RenewTest& t, Options&) { t.installCert(10); },
       "lego account/certs missing at %W/.lego; deploy Auto SSL once or sync .lego", false,
       false, 1, false, true},
      {"lego fails", [&](RenewTest&, Options&) { mode("fail"); }, "lego failed: exit status 3",
       false, false, 1, true, false},
      {"lego leaves no files", [&](RenewTest&, Options&) { mode("nofiles"); },
       "lego finished but certificate files missing", false, false, 1, true, false},
      {"lego files unreadable", [&](RenewTest&, Options&) { mode("unreadable"); },
       "read lego cert: open %W/.lego/certificates/example.ir.crt: no such device or address",
       false, false, 1, true, false},
      {"unchanged",
       [](RenewTest& t, Options&) {
         t.installCert(5);
         t.legoState(readAll(t.work("tls/cert.pem")), "old key\n");
         ::setenv("FAKE_LEGO_CERT", t.work("tls/cert.pem").c_str(), 1);
         ::setenv("FAKE_LEGO_KEY", t.work("tls/key.pem").c_str(), 1);
       },
       "lego completed; TLS files unchanged", true, false, 0, true, true},
      {"TLS cert not writable", [](RenewTest& t, Options&) { fs::create_directories(t.work("tls/cert.pem")); },
       "write TLS cert: rename %W/tls/cert.pem: is a directory", false, false, 1, true, false},
      {"TLS key not writable", [](RenewTest& t, Options&) { fs::create_directories(t.work("tls/key.pem")); },
       "write TLS key: rename %W/tls/key.pem: is a directory", false, false, 1, true, false},
      {"fresh issue", [](RenewTest&, Options&) {}, "certificate renewed; days_left=90 not_after=*",
       true, true, 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh work directory, environment and log for each case.
    fs::remove_all(dir_.Path("work"));
    fs::create_directories(work("tls"));
    fs::remove(log_ + ".args");
    ::setenv("FAKE_LEGO_MODE", "issue", 1);
    ::setenv("ARVAN_API_KEY", "secret-key", 1);
    ::setenv("FAKE_LEGO_CERT", dir_.Path("new.crt").c_str(), 1);
    ::setenv("FAKE_LEGO_KEY", dir_.Path("new.key").c_str(), 1);
    out_.str("");
    Options o = options();
    c.setup(*this, o);
    Result r = certrenew::Run(o);

    std::string want = c.message;
    for (auto at = want.find("%W"); at != std::string::npos; at = want.find("%W")) {
      want.replace(at, 2, dir_.Path("work"));
    }
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_EQ(r.Message.rfind(want, 0), 0u) << r.Message;
    } else {
      EXPECT_EQ(r.Message, want);
    }
    EXPECT_EQ(r.ExitCode, c.exit);
    EXPECT_EQ(r.Renewed, c.renewed);
    EXPECT_EQ(legoRan(), c.ranLego);
    EXPECT_NE(out_.str().find("ssl-renew: " + r.Message + "\n"), std::string::npos) << out_.str();
    if (c.renewed) {
      EXPECT_EQ(readAll(work("tls/cert.pem")), readAll(dir_.Path("new.crt")));
      EXPECT_EQ(readAll(work("tls/key.pem")), "new key\n");
      EXPECT_EQ(r.Message, "certificate renewed; days_left=90 not_after=" +
                               FormatRFC3339(r.info.NotAfter, TimeZone::kUTC));
    }

    // The status file, relative to the work directory, holds this outcome.
    const std::string text = readAll(work("data/ssl-renew-status.json"));
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> wantKeys = {"time", "ok", "renewed", "message", "days_left"};
    if (c.hasNotAfter) wantKeys.push_back("not_after");
    EXPECT_EQ(keys, wantKeys);
    EXPECT_EQ(j["ok"], c.ok);
    EXPECT_EQ(j["renewed"], c.renewed);
    EXPECT_EQ(j["message"], r.Message);
    EXPECT_EQ(j["days_left"], r.info.DaysLeft);
    if (!c.hasNotAfter) {
      EXPECT_EQ(r.info.DaysLeft, 0);
    }
    EXPECT_NE(text.find("\n  \"ok\": "), std::string::npos);
    auto read = ReadAttempt(work("data"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Message, r.Message);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - read->Time), 1min);
  }
}

TEST_F(RenewTest, LegoCommandLineAndEnvironment) {
  installCert(20);
  legoState("old", "old");
  Options o = options();
  o.Force = true;
  o.RenewDays = 45;
  o.Email = " ops@example.ir ";
  Result r = certrenew::Run(o);
  ASSERT_EQ(r.ExitCode, 10) << r.Message << out_.str();
  EXPECT_EQ(legoArgs(), (std::vector<std::string>{
                            "run", "--accept-tos", "--email", "ops@example.ir", "--dns",
                            "arvancloud", "--domains", "example.ir", "--domains", "*.example.ir",
                            "--path", work(".lego"), "--renew-days", "45", "--renew-force"}));
  EXPECT_EQ(readAll(log_ + ".pwd"), work("") .substr(0, work("").size() - 1) + "\n");
  EXPECT_NE(out_.str().find("ssl-renew: using lego at " + kFakeLego + "\n"), std::string::npos);
  EXPECT_NE(out_.str().find("ssl-renew: lego run --renew-days 45 for example.ir + *.example.ir\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find("lego: working on example.ir\n"), std::string::npos);  // lego's own

  // Default e-mail, and no --renew-force without --force (a fresh issue: no certificate yet).
  fs::remove(work("tls/cert.pem"));
  fs::remove_all(work(".lego"));
  o = options();
  out_.str("");
  r = certrenew::Run(o);
  ASSERT_EQ(r.ExitCode, 10) << r.Message;
  auto args = legoArgs();
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[3], "admin@example.ir");
  EXPECT_EQ(args[13], "30");
  EXPECT_NE(out_.str().find("ssl-renew: lego run (fresh issue) for example.ir + *.example.ir\n"),
            std::string::npos);
  // lego failing writes its error output to Stderr.
  ::setenv("FAKE_LEGO_MODE", "fail", 1);
  fs::remove(work("tls/cert.pem"));
  r = certrenew::Run(options());
  EXPECT_EQ(err_.str(), "boom\n");
}

TEST_F(RenewTest, LegoLayoutComesFromItsHelp) {
  // lego 4 takes its options before the command; a renewal is its `renew` command.
  EnvVar layout("FAKE_LEGO_LAYOUT", "v4");
  installCert(20);
  legoState("old", "old");
  Options o = options();
  o.Server = "https://127.0.0.1:14000/dir";
  o.Resolvers = {"127.0.0.1:8053"};
  Result r = certrenew::Run(o);
  ASSERT_EQ(r.ExitCode, 10) << r.Message << out_.str();
  EXPECT_EQ(legoArgs(), (std::vector<std::string>{
                            "--accept-tos", "--email", "admin@example.ir", "--server",
                            "https://127.0.0.1:14000/dir", "--dns", "arvancloud",
                            "--dns.resolvers", "127.0.0.1:8053", "--domains", "example.ir",
                            "--domains", "*.example.ir", "--path", work(".lego"), "renew",
                            "--days", "30"}));
  EXPECT_NE(out_.str().find("ssl-renew: lego renew --days 30 for example.ir + *.example.ir\n"),
            std::string::npos);

  // A lego whose help shows neither layout is not run at all.
  ::setenv("FAKE_LEGO_LAYOUT", "none", 1);
  fs::remove(log_ + ".args");
  fs::remove(work("tls/cert.pem"));
  r = certrenew::Run(options());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Message, "lego failed: " + kFakeLego +
                           " is a lego whose options this program does not know: its help lists "
                           "neither --accept-tos among the global options (lego 4) nor "
                           "--renew-days under run (lego 5)");
  EXPECT_FALSE(legoRan());
}

TEST_F(RenewTest, OtherDNSProviderNeedsNoArvanKey) {
  EnvVar noKey("ARVAN_API_KEY", nullptr);
  Options o = options();
  o.DNSProvider = "exec";
  Result r = certrenew::Run(o);
  ASSERT_EQ(r.ExitCode, 10) << r.Message;
  EXPECT_EQ(readAll(log_ + ".key"), "<unset>");
  const auto args = legoArgs();
  ASSERT_GE(args.size(), 7u);
  EXPECT_EQ(args[4], "--dns");
  EXPECT_EQ(args[5], "exec");
}

TEST_F(RenewTest, ApiKeyGetsTheSchemePrefixOnce) {
  struct Case {
    const char* key;
    const char* lego;
  };
  const Case cases[] = {
      {"abc-123", "Apikey abc-123"},   {"Apikey abc", "Apikey abc"},
      {"APIKEY abc", "APIKEY abc"},    {"apiKEY abc", "apiKEY abc"},
      {"  Apikey  x \n", "Apikey  x"}, {"Apikeyabc", "Apikey Apikeyabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fs::remove(work("tls/cert.pem"));
    ::setenv("ARVAN_API_KEY", c.key, 1);
    ::setenv("ARVANCLOUD_API_KEY", "stale", 1);
    Result r = certrenew::Run(options());
    ASSERT_EQ(r.ExitCode, 10) << r.Message;
    EXPECT_EQ(readAll(log_ + ".key"), c.lego);
  }
}

TEST(FindLego, SearchOrder) {
  quorvan::testing::TempDir dir;
  fs::create_directories(dir.Path("work/.tools"));
  fs::create_directories(dir.Path("bin"));
  fs::create_directories(dir.Path("empty"));
  auto exe = [](const std::string& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms(0755));
  };
  EnvVar path("PATH", dir.Path("empty").c_str());
  EnvVar legoBin("LEGO_BIN", nullptr);
  const std::string work = dir.Path("work");
  EXPECT_EQ(findLego("", work).error().Message(),
            "install lego or place binary at " + work + "/.tools/lego");
  exe(dir.Path("work/.tools/lego"));
  EXPECT_EQ(findLego("", work).value_or(""), work + "/.tools/lego");
  exe(dir.Path("bin/lego"));
  ::setenv("PATH", (dir.Path("empty") + ":" + dir.Path("bin")).c_str(), 1);
  EXPECT_EQ(findLego("", work).value_or(""), dir.Path("bin/lego"));
  ::setenv("LEGO_BIN", " ../bin/lego ", 1);
  EXPECT_EQ(findLego("", work).value_or(""), dir.Path("bin/lego"));
  // Not there: an error naming it, never the lego on PATH in its place.
  ::setenv("LEGO_BIN", "missing", 1);
  EXPECT_EQ(findLego("", work).error().Message(), "LEGO_BIN not found: " + work + "/missing");
  ::setenv("LEGO_BIN", " ", 1);  // blank is unset: the search goes on
  EXPECT_EQ(findLego("", work).value_or(""), dir.Path("bin/lego"));
  EXPECT_EQ(findLego("x/lego", work).error().Message(), "LEGO_BIN not found: " + work + "/x/lego");
  EXPECT_EQ(findLego(".tools/lego", work).value_or(""), work + "/.tools/lego");
}

TEST(AbsPath, Forms) {
  EXPECT_EQ(absPath("/w", ""), "");
  EXPECT_EQ(absPath("/w", "/etc/x"), "/etc/x");
  EXPECT_EQ(absPath("/w", "a/../b/./c"), "/w/b/c");
  EXPECT_EQ(absPath("/w/", "./d/"), "/w/d");
}

}  // namespace
}  // namespace quorvan::certrenew
