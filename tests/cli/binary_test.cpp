// Runs the built program as a process: exit statuses and what goes to which stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "arvan/s3_server.hpp"
#include "certrenew/test_cert.hpp"
#include "certs/temp_dir.hpp"
#include "cli/usage.hpp"
#include "testing/process.hpp"

namespace quorvan::cli {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status; -1 when killed
  bool timedOut = false;
  std::string out, err;
};

// Starts QUORVAN_BIN with `args`, an environment without QUORVAN_TOKEN* plus `env`, in the
// directory `cwd`; kills it after `limit`.
Outcome RunQuorvan(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::chrono::milliseconds limit = 20s, const std::string& cwd = {}) {
  testing::ScratchDir streams;
  testing::ProcessOptions options{.unsetEnv = {"QUORVAN_TOKEN", "QUORVAN_TOKEN_FILE"},
                                  .cwd = cwd,
                                  .outputFile = streams.File("out"),
                                  .errorFile = streams.File("err")};
  for (const auto& kv : env) {
    const auto eq = kv.find('=');
    options.env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> argv{QUORVAN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o;
  {
    testing::Process process(std::move(argv), std::move(options));
    const auto started = std::chrono::steady_clock::now();
    o.status = process.Wait(limit);
    o.timedOut = o.status == -1 && std::chrono::steady_clock::now() - started >= limit;
  }
  o.out = testing::ReadFile(streams.File("out"));
  o.err = testing::ReadFile(streams.File("err"));
  return o;
}

const std::string kUsage(UsageText());

const std::string kClientUsage =
    "Usage of client:\n"
    "  -ca string\n    \tCA certificate path\n"
    "  -client-cert string\n    \tclient mTLS certificate\n"
    "  -client-key string\n    \tclient mTLS key\n"
    "  -host string\n    \tlocal service host (default \"127.0.0.1\")\n"
    "  -insecure\n    \tskip TLS verification\n"
    "  -port int\n    \tlocal service port (default 8080)\n"
    "  -server string\n    \tQuorvan server host\n"
    "  -subdomain string\n    \tfixed subdomain (optional)\n"
    "  -token string\n    \tAPI token\n"
    "  -transport string\n    \tauto|ws|quic|tcp (default \"auto\")\n";

TEST(Binary, DispatchAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"version"}, 0, "quorvan 0.1.0\n", ""},
      {{"version", "--bogus", "x"}, 0, "quorvan 0.1.0\n", ""},
      {{"bogus"}, 2, kUsage, "unknown command: bogus\n\n"},
      {{"Server"}, 2, kUsage, "unknown command: Server\n\n"},
      {{"--version"}, 2, kUsage, "unknown command: --version\n\n"},
      {{"client"}, 1, "", "error: --server is required\n"},
      {{"client", "--token", "t"}, 1, "", "error: --server is required\n"},
      {{"client", "--server", "h"}, 1, "", "error: token required (--token or QUORVAN_TOKEN)\n"},
      {{"client", "--server", "h", "--token", "t", "--port", "0"}, 1, "", "error: invalid port\n"},
      {{"client", "--server", "h", "--token", "t", "--port", "65536"},
       1,
       "",
       "error: invalid port\n"},
      {{"client", "--server", "h", "--token", "t", "--port=-1"}, 1, "", "error: invalid port\n"},
      {{"client", "-h"}, 0, "", kClientUsage},
      {{"client", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + kClientUsage},
      {{"client", "--port", "x"},
       2,
       "",
       "invalid value \"x\" for flag -port: parse error\n" + kClientUsage},
      {{"client", "--server"}, 2, "", "flag needs an argument: -server\n" + kClientUsage},
      {{"server", "--nope"},
       2,
       "",
       "flag provided but not defined: -nope\nUsage of server:\n  -env string\n"
       "    \tpath to env file (default \".env\")\n"},
      {{"cert", "-help"},
       0,
       "",
       "Usage of cert:\n  -env string\n    \tpath to server .env (default \".env\")\n"
       "  -name string\n    \tcertificate common name (default \"client\")\n"
       "  -out string\n    \toutput directory (default \"./client-certs\")\n"},
      {{"backup", "--env"},
       2,
       "",
       "flag needs an argument: -env\nUsage of backup:\n  -env string\n"
       "    \tpath to .env (default \".env\")\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const Outcome o = RunQuorvan(c.args);
    ASSERT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// "cert-renew" is "ssl-renew": same flags, same flag-set name.
TEST(Binary, CertRenewIsSSLRenew) {
  const std::string usage =
      "Usage of ssl-renew:\n  -env string\n    \tpath to .env (default \".env\")\n"
      "  -force\n    \trenew even if cert has more than 30 days left\n";
  for (const std::string command : {"ssl-renew", "cert-renew"}) {
    SCOPED_TRACE(command);
    const Outcome bad = RunQuorvan({command, "--force=maybe"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "invalid boolean value \"maybe\" for -force: parse error\n" + usage);
    const Outcome help = RunQuorvan({command, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, usage);
  }
}

// Arguments that pass the client's checks get past them: whatever the client then does (run
// until killed, or fail on something else), it never reports the checks' errors.
TEST(Binary, ClientAcceptsValidArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvan-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto tokenFile = (dir / "token").string();
  std::ofstream(tokenFile) << "qv_file_token\n";
  const Case cases[] = {
      {{"client", "--server", "127.0.0.1:1", "--token", "t", "--port", "65535"}, {}},
      {{"client", "--server", "127.0.0.1:1", "--port", "1"}, {"QUORVAN_TOKEN=env-token"}},
      {{"client", "--server", "127.0.0.1:1"}, {"QUORVAN_TOKEN_FILE=" + tokenFile}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome o = RunQuorvan(c.args, c.env, 3s);
    EXPECT_NE(o.status, 0);  // never a silent success
    EXPECT_EQ(o.err.find("invalid port"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("token required"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("--server is required"), std::string::npos) << o.err;
  }
  std::filesystem::remove_all(dir);
}

// `backup` against a real S3 server: one line naming the object, or the failing stage.
TEST(Binary, BackupSubcommand) {
  quorvan::testing::TempDir dir;
  quorvan::testing::S3Server s3(dir.Path("s3"));
  auto envFile = [&](const std::string& secret) {
    std::ofstream(dir.Path("backup.env"))
        << "DATA_DIR=" << dir.Path("data") << "\nARVAN_ENDPOINT=" << s3.Endpoint()
        << "\nARVAN_ACCESS_KEY=" << quorvan::testing::S3Server::kAccessKey
        << "\nARVAN_SECRET_KEY=" << secret << "\nARVAN_BUCKET=qv-backups\n";
    return dir.Path("backup.env");
  };
  const Outcome ok = RunQuorvan({"backup", "--env", envFile(quorvan::testing::S3Server::kSecretKey)});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::regex_match(ok.out, std::regex(R"(backup saved: quorvan-\d{8}-\d{6}\.db \(\d+ bytes\)\n)")))
      << ok.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("data/tmp")));

  const Outcome bad = RunQuorvan({"backup", "--env", envFile("wrong")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("error: bucket: SignatureDoesNotMatch: ", 0), 0u) << bad.err;
}

// `cert-renew --force` and `ssl-renew` resolve TLS_CERT and DATA_DIR against the directory
// they run in and end with the renewal's exit code.
TEST(Binary, SSLRenewRelativePathsAndExitCodes) {
  quorvan::testing::TempDir dir;
  const std::string work = dir.Path("work");
  std::filesystem::create_directories(work);
  certrenew::testing::CertSpec spec;
  spec.expiresIn = std::chrono::hours(24 * 90 + 1);
  std::ofstream(dir.Path("new.crt")) << certrenew::testing::MakeCertPEM(spec);
  std::ofstream(dir.Path("new.key")) << "key\n";
  std::ofstream(work + "/.env") << "DOMAIN=example.ir\nTLS_CERT=tls/cert.pem\nTLS_KEY=tls/key.pem\n"
                                   "DATA_DIR=data\nARVAN_API_KEY=k\nLEGO_BIN="
                                << QUORVAN_SOURCE_DIR << "/tests/certrenew/fake_lego.sh\n";
  const std::vector<std::string> env = {"FAKE_LEGO_LOG=" + dir.Path("log"), "FAKE_LEGO_MODE=issue",
                                        "FAKE_LEGO_CERT=" + dir.Path("new.crt"),
                                        "FAKE_LEGO_KEY=" + dir.Path("new.key")};
  const Outcome renewed = RunQuorvan({"cert-renew", "--force"}, env, 20s, work);
  EXPECT_EQ(renewed.status, 10) << renewed.out << renewed.err;
  EXPECT_NE(renewed.out.find("ssl-renew: certificate renewed; days_left=90 "), std::string::npos)
      << renewed.out;
  EXPECT_TRUE(std::filesystem::exists(work + "/tls/cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(work + "/data/ssl-renew-status.json"));

  const Outcome skipped = RunQuorvan({"ssl-renew"}, env, 20s, work);
  EXPECT_EQ(skipped.status, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("ssl-renew: renew skipped; 90 days left (threshold 30)\n"),
            std::string::npos)
      << skipped.out;
}

}  // namespace
}  // namespace quorvan::cli
