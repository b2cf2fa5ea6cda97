// Runs the built program as a process: exit statuses and what goes to which stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arvan/s3_server.hpp"
#include "certrenew/test_cert.hpp"
#include "certs/temp_dir.hpp"
#include "cli/usage.hpp"
#include "store/store.hpp"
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
    "  --allow-ip string\n    \tCIDR[,CIDR…] of visitor addresses let in (repeatable); others get 403\n"
    "  --basic-auth string\n    \tuser:password visitors must sign in with (repeatable; any one of them "
    "passes)\n"
    "  --ca string\n    \tCA certificate path\n"
    "  --client-cert string\n    \tclient mTLS certificate\n"
    "  --client-key string\n    \tclient mTLS key\n"
    "  --host string\n    \tlocal service host (default \"127.0.0.1\")\n"
    "  --insecure\n    \tskip TLS verification\n"
    "  --inspect string\n    \taddress of the request inspector, a page of the requests relayed (off: "
    "none) (default \"127.0.0.1:4040\")\n"
    "  --inspect-keep int\n    \trequests the inspector keeps (it also holds no more than 64 MiB) "
    "(default 200)\n"
    "  --inspect-show-secrets\n    \tshow Authorization, Cookie and Set-Cookie values in the inspector\n"
    "  --port int\n    \tlocal service port (default 8080)\n"
    "  --quiet\n    \tno line per relayed request\n"
    "  --server string\n    \tQuorvan server host\n"
    "  --subdomain string\n    \tfixed subdomain (optional)\n"
    "  --token string\n    \tAPI token\n"
    "  --transport string\n    \tauto|ws|quic|tcp (default \"auto\")\n";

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
      {{"Server"}, 2, kUsage, "unknown command: Server\ndid you mean server?\n\n"},
      {{"cleint"}, 2, kUsage, "unknown command: cleint\ndid you mean client?\n\n"},
      {{"--version"}, 0, "quorvan 0.1.0\n", ""},
      {{"-v"}, 0, "quorvan 0.1.0\n", ""},
      // A subcommand's help is its own flags'.
      {{"help", "client"}, 0, "", kClientUsage},
      {{"help", "bogus"}, 2, kUsage, "unknown command: bogus\n\n"},
      {{"client"}, 1, "", "error: --server is required\n"},
      {{"client", "--token", "t"}, 1, "", "error: --server is required\n"},
      {{"client", "--server", "h"}, 1, "", "error: token required (--token or QUORVAN_TOKEN)\n"},
      {{"client", "--server", "h", "--token", "t", "--port", "0"},
       1,
       "",
       "error: invalid port 0: use 1 to 65535\n"},
      {{"client", "--server", "h", "--token", "t", "--port", "65536"},
       1,
       "",
       "error: invalid port 65536: use 1 to 65535\n"},
      {{"client", "--server", "h", "--token", "t", "--port=-1"},
       1,
       "",
       "error: invalid port -1: use 1 to 65535\n"},
      // Words the flags would leave over, and transports that do not exist, are the
      // operator's mistake: named, and nothing is started.
      {{"client", "--server", "h", "--token", "t", "13000"},
       2,
       "",
       "error: unexpected argument \"13000\": every setting is a flag, such as --port 3000\n"},
      {{"client", "--server", "h", "--transport", "carrier-pigeon", "--token", "t"},
       2,
       "",
       "error: unknown --transport \"carrier-pigeon\": use auto, ws, quic or tcp\n"},
      {{"client", "--server", "h", "--token", "t", "--inspect", "4040"},
       2,
       "",
       "error: invalid --inspect \"4040\": use HOST:PORT (such as 127.0.0.1:4040) or off\n"},
      {{"client", "--server", "h", "--token", "t", "--inspect-keep", "0"},
       2,
       "",
       "error: invalid --inspect-keep 0: use 1 to 100000\n"},
      {{"client", "-h"}, 0, "", kClientUsage},
      {{"client", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + kClientUsage},
      {{"client", "--prot", "3000"},
       2,
       "",
       "flag provided but not defined: -prot\ndid you mean --port?\n" + kClientUsage},
      {{"client", "--port", "x"},
       2,
       "",
       "invalid value \"x\" for flag -port: parse error\n" + kClientUsage},
      {{"client", "--server"}, 2, "", "flag needs an argument: -server\n" + kClientUsage},
      {{"server", "--nope"},
       2,
       "",
       "flag provided but not defined: -nope\nUsage of server:\n  --env string\n"
       "    \tpath to env file (default \".env\")\n"},
      {{"cert", "-help"},
       0,
       "",
       "Usage of cert:\n  --env string\n    \tpath to server .env (default \".env\")\n"
       "  --name string\n    \tcertificate common name (default \"client\")\n"
       "  --out string\n    \toutput directory (default \"./client-certs\")\n"},
      {{"backup", "--env"},
       2,
       "",
       "flag needs an argument: -env\nUsage of backup:\n  --env string\n"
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

// Every subcommand's help, asked for either way, writes its flags with two dashes, names each
// default once, and agrees with the program's usage text on the defaults both show; every
// client flag is in that text.
TEST(Binary, EverySubcommandsHelpHasOneStyle) {
  struct Entry {
    std::string def;  // the default as shown, quotes removed; empty: none
    int defaults = 0;  // how often "(default" appears in the entry
  };
  const auto parse = [](const std::string& help) {
    std::map<std::string, Entry> entries;
    std::string current;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Usage of ")) continue;
      if (!line.starts_with("    ")) {
        EXPECT_TRUE(line.starts_with("  --")) << line;
        const auto end = line.find_first_of(" \t", 4);
        current = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
      }
      Entry& e = entries[current];
      for (auto at = line.find("(default"); at != std::string::npos;
           at = line.find("(default", at + 1)) {
        ++e.defaults;
        std::string def = line.substr(at + 9, line.find(')', at) - at - 9);
        if (def.size() >= 2 && def.front() == '"') def = def.substr(1, def.size() - 2);
        e.def = def;
      }
    }
    return entries;
  };
  // What the usage text shows: "[--flag value]" on a command's line, "(default X)" for the
  // client's flags.
  std::map<std::string, std::map<std::string, std::string>> shown;
  std::set<std::string> clientFlags;
  {
    std::istringstream in(kUsage);
    const std::regex bracket(R"(\[--([a-z-]+) ([^\]]+)\])");
    const std::regex clientLine(R"(^  --([a-z-]+) +(.*?)(\(default (.*)\))?$)");
    bool client = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "Client:") client = true;
      if (line.empty()) client = false;
      std::smatch m;
      if (client && std::regex_match(line, m, clientLine)) {
        clientFlags.insert(m[1]);
        if (m[4].matched) shown["client"][m[1]] = m[4];
        continue;
      }
      if (!line.starts_with("  quorvan ")) continue;
      const std::string command = line.substr(10, line.find(' ', 10) - 10);
      for (auto it = std::sregex_iterator(line.begin(), line.end(), bracket);
           it != std::sregex_iterator(); ++it) {
        shown[command][(*it)[1]] = (*it)[2];
      }
    }
  }
  ASSERT_EQ(shown["cert"]["out"], "./client-certs");
  ASSERT_EQ(shown["client"]["port"], "8080");

  for (const std::string command : {"server", "client", "cert", "backup", "ssl-renew",
                                    "cert-renew"}) {
    SCOPED_TRACE(command);
    const Outcome asked = RunQuorvan({"help", command});
    const Outcome flag = RunQuorvan({command, "--help"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(flag.status, 0);
    EXPECT_EQ(asked.err, flag.err);
    const std::string set = command == "cert-renew" ? "ssl-renew" : command;
    ASSERT_TRUE(asked.err.starts_with("Usage of " + set + ":\n")) << asked.err;
    const auto entries = parse(asked.err);
    EXPECT_FALSE(entries.empty());
    for (const auto& [name, entry] : entries) {
      SCOPED_TRACE(name);
      EXPECT_LE(entry.defaults, 1);
      if (command == "client") {
        EXPECT_TRUE(clientFlags.contains(name));
      }
      if (command == "client" && shown["client"].contains(name)) {
        EXPECT_EQ(entry.def, shown["client"][name]);
      }
      // A "[--flag value]" shows the flag's default (a value the user has to give, such as
      // "--name my-laptop", is outside brackets).
      if (shown[set].contains(name)) {
        EXPECT_EQ(entry.def, shown[set][name]);
      }
    }
  }
}

// "cert-renew" is "ssl-renew": same flags, same flag-set name.
TEST(Binary, CertRenewIsSSLRenew) {
  const std::string usage =
      "Usage of ssl-renew:\n  --env string\n    \tpath to .env (default \".env\")\n"
      "  --force\n    \trenew even if cert has more than 30 days left\n"
      "  --reload-pid string\n    \tafter a renewal, send SIGHUP to the server whose pid this "
      "file holds (default the file PID_FILE names)\n";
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

// The token and a tunnel password given as flags are not left for other users to read in the
// running client's command line.
TEST(Binary, ClientHidesSecretFlagsFromItsCommandLine) {
  testing::ScratchDir streams;
  testing::Process client({QUORVAN_BIN, "client", "--server", "127.0.0.1:1", "--token",
                           "qv_hidden_token", "--basic-auth=u:hidden-password"},
                          {.unsetEnv = {"QUORVAN_TOKEN", "QUORVAN_TOKEN_FILE"},
                           .outputFile = streams.File("out"),
                           .errorFile = streams.File("err")});
  // The program copies its arguments and hides them first thing: poll until it has.
  std::string cmdline;
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(client.Pid()) + "/cmdline");
    cmdline.assign(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find("--server") != std::string::npos && cmdline.find("hidden") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(cmdline.find("--token"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("qv_hidden_token"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("hidden-password"), std::string::npos) << cmdline;
  client.Kill();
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
  {
    auto db = store::Store::Open(dir.Path("data/quorvan.db"));
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE((*db)->Close().has_value());
  }
  const Outcome ok = RunQuorvan({"backup", "--env", envFile(quorvan::testing::S3Server::kSecretKey)});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::regex_match(ok.out, std::regex(R"(backup saved: quorvan-\d{8}-\d{6}\.db \(\d+ bytes\)\n)")))
      << ok.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("data/tmp")));

  const Outcome bad = RunQuorvan({"backup", "--env", envFile("wrong")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // A refused bucket check leaves it to the upload, which names the cause.
  EXPECT_EQ(bad.err.rfind("error: upload: SignatureDoesNotMatch: ", 0), 0u) << bad.err;
}

// Files in a directory, recursively, as paths relative to it.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Settings that do not parse stop every subcommand that reads them before it does anything:
// status 2, one line naming the file and line or the key, its value and what it should be,
// nothing created and no program started.
TEST(Binary, SettingsThatDoNotParseStopTheSubcommand) {
  struct Case {
    std::string name;
    std::string dotenv;            // the working directory's .env
    std::vector<std::string> env;  // more environment
    std::vector<std::string> args; // after the subcommand
    std::string error;
  };
  const std::string kBool = "a boolean (true/false, yes/no, on/off or 1/0)";
  const Case cases[] = {
      {"line without =", "DOMAIN=x.ir\nTHIS IS NOT A VALID LINE\n", {}, {},
       ".env: line 2: line without ="},
      {"unterminated quote", "DOMAIN=x.ir\n\nSMTP_PASSWORD=\"s3cret\nA=1\n", {}, {},
       ".env: line 3: unterminated quoted value"},
      {"invalid name", "# ok\nMY-KEY=1\n", {}, {},
       ".env: line 2: invalid variable name (unexpected character \"-\")"},
      {"named file missing", "", {}, {"--env", "prod.env"},
       "prod.env: cannot read: No such file or directory"},
      {"boolean in the file", "QUIC_ENABLED=maybe\n", {}, {},
       "QUIC_ENABLED=\"maybe\" (set in .env): expected " + kBool},
      {"integer", "", {"SESSION_DAYS=2w"}, {},
       "SESSION_DAYS=\"2w\": expected a whole number of at least 1"},
      {"duration", "", {"PUBLIC_IDLE_TIMEOUT=soon"}, {},
       "PUBLIC_IDLE_TIMEOUT=\"soon\": expected a duration of at least one second, such as 60 "
       "(seconds), 90s, 5m or 1h"},
      {"log level", "", {"LOG_LEVEL=verbose"}, {},
       "LOG_LEVEL=\"verbose\": expected a log level: debug, info, warn or error"},
      {"address", "", {"TLS_LISTEN=443"}, {},
       "TLS_LISTEN=\"443\": expected an address with a port, such as :8080, 127.0.0.1:8080 or "
       "[::1]:8080"},
      {"port", "", {"SMTP_PORT=0"}, {}, "SMTP_PORT=\"0\": expected a port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"server", "cert", "backup", "ssl-renew"}) {
      SCOPED_TRACE(c.name + " / " + command);
      quorvan::testing::TempDir dir;
      const std::string work = dir.Path("work");
      std::filesystem::create_directories(work);
      std::ofstream(work + "/.env") << c.dotenv;
      // Everything else a subcommand needs to get going, so only the bad setting can stop it.
      std::vector<std::string> env = {
          "ADMIN_PHONE=09120000000", "PUBLIC_LISTEN=127.0.0.1:0", "DASHBOARD_ENABLED=false",
          "QUIC_LISTEN=127.0.0.1:0", "TCP_MTLS_LISTEN=127.0.0.1:0",
          "ARVAN_ACCESS_KEY=ak", "ARVAN_SECRET_KEY=sk", "ARVAN_API_KEY=k",
          "LEGO_BIN=" + std::string(QUORVAN_SOURCE_DIR) + "/tests/certrenew/fake_lego.sh",
          "FAKE_LEGO_LOG=" + dir.Path("lego.log"), "FAKE_LEGO_MODE=issue"};
      env.insert(env.end(), c.env.begin(), c.env.end());
      std::vector<std::string> args{command};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Outcome o = RunQuorvan(args, env, 20s, work);
      ASSERT_FALSE(o.timedOut);
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "error: " + c.error + "\n");
      EXPECT_EQ(Listing(work), std::vector<std::string>{".env"});
      EXPECT_FALSE(std::filesystem::exists(dir.Path("lego.log.args")));
    }
  }
}

// `backup` refuses to act on nothing, before it opens or creates anything.
TEST(Binary, BackupNeedsStorageSettingsAndADatabase) {
  quorvan::testing::TempDir dir;
  const std::string work = dir.Path("work");
  std::filesystem::create_directories(work);
  std::ofstream(work + "/.env") << "DATA_DIR=" << dir.Path("dta") << "\n";
  const Outcome unset = RunQuorvan({"backup"}, {}, 20s, work);
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.err,
            "error: object storage is not configured: set ARVAN_ACCESS_KEY, ARVAN_SECRET_KEY\n");
  // Configured storage (never reached) and a DATA_DIR without a database: a cron job run from
  // another directory must not create an empty one and upload it as the newest backup.
  const Outcome noDatabase = RunQuorvan(
      {"backup"}, {"ARVAN_ENDPOINT=http://127.0.0.1:1", "ARVAN_ACCESS_KEY=ak", "ARVAN_SECRET_KEY=sk"},
      20s, work);
  EXPECT_EQ(noDatabase.status, 1);
  EXPECT_EQ(noDatabase.out, "");
  EXPECT_EQ(noDatabase.err,
            "error: database not found: " + dir.Path("dta/quorvan.db") + " (is DATA_DIR right?)\n");
  EXPECT_EQ(Listing(dir.Path("")), (std::vector<std::string>{"work", "work/.env"}));
}

// The mutual-TLS authority follows DATA_DIR, so `cert` signs with the server's authority from
// any directory that uses the same settings, and says which authority it used.
TEST(Binary, CertUsesTheAuthorityUnderTheDataDirectory) {
  quorvan::testing::TempDir dir;
  std::ofstream(dir.Path("server.env")) << "DOMAIN=example.ir\nDATA_DIR=" << dir.Path("state")
                                         << "\n";
  std::string firstCA;
  for (const std::string where : {"a", "b"}) {
    SCOPED_TRACE(where);
    std::filesystem::create_directories(dir.Path(where));
    const Outcome o = RunQuorvan({"cert", "--env", dir.Path("server.env"), "--name", "laptop"}, {},
                                 20s, dir.Path(where));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "client certificate issued:\n  ./client-certs/laptop.crt\n"
                     "  ./client-certs/laptop.key\n  CA: " + dir.Path("state/ca.crt") + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path(where + "/data")));
    std::ifstream in(dir.Path("state/ca.crt"));
    const std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (firstCA.empty()) firstCA = ca;
    EXPECT_EQ(ca, firstCA);  // the second run reused the authority
  }
}

// A LEGO_BIN that names nothing is reported; the lego found on PATH is not run in its place.
TEST(Binary, SSLRenewWithAMissingLegoBin) {
  quorvan::testing::TempDir dir;
  const std::string work = dir.Path("work");
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(dir.Path("bin"));
  std::filesystem::copy_file(std::string(QUORVAN_SOURCE_DIR) + "/tests/certrenew/fake_lego.sh",
                             dir.Path("bin/lego"));
  std::ofstream(work + "/.env") << "DOMAIN=example.ir\nARVAN_API_KEY=k\nLEGO_BIN=tools/lego\n";
  const Outcome o = RunQuorvan(
      {"ssl-renew", "--force"},
      {"PATH=" + dir.Path("bin") + ":/usr/bin:/bin", "FAKE_LEGO_LOG=" + dir.Path("lego.log"),
       "FAKE_LEGO_MODE=issue"},
      20s, work);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("ssl-renew: lego not found: LEGO_BIN not found: " + work + "/tools/lego\n"),
            std::string::npos)
      << o.out;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("lego.log.args")));
}

// A token file that cannot be read is the operator's mistake: status 2 naming it.
TEST(Binary, ClientTokenFileMustBeReadable) {
  quorvan::testing::TempDir dir;
  const Outcome o = RunQuorvan({"client", "--server", "127.0.0.1:1"},
                               {"QUORVAN_TOKEN_FILE=" + dir.Path("token")}, 20s);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "error: QUORVAN_TOKEN_FILE " + dir.Path("token") +
                       ": cannot read: No such file or directory\n");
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
