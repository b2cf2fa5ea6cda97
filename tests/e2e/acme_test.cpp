// `quorvan ssl-renew` with Debian's lego against pebble, a real ACME server, whose DNS-01
// checks ask pebble-challtestsrv; lego's `exec` provider sets the TXT records there. Then a
// running server picks the renewed certificate up on SIGHUP.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "e2e/harness.hpp"
#include "testing/process.hpp"

namespace quorvan::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Looks in two fixed directories, not along PATH.
bool onPath(const std::string& name) {
  return fs::exists("/usr/bin/" + name) || fs::exists("/usr/local/bin/" + name);
}

// A loopback port free for TCP and UDP both (challtestsrv's DNS listens on both).
unsigned short freePort() {
  // Up to 20 tries; 0 means none was found, which SetUp's assertion rejects.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    // Binds UDP to the address and port the kernel just gave the TCP socket, which was bound with
    // port 0.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udpFree = ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(udp);
    ::close(tcp);
    // Both sockets are closed first, so the port is handed over unbound to the program started on
    // it.
    if (udpFree) return ntohs(addr.sin_port);
  }
  return 0;
}

std::string serialOfFile(const fs::path& cert) {
  // Prints the certificate's serial line; with stderr discarded, a missing file gives empty text.
  return Shell("openssl x509 -noout -serial -in " + cert.string() + " 2>/dev/null");
}

std::string serialServed(unsigned short port) {
  // Asks for the name under example.test by SNI and prints the served certificate's serial. The
  // echo closes s_client's input so it exits after the handshake.
  return Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername www.example.test 2>/dev/null | openssl x509 -noout -serial "
               "2>/dev/null");
}

class AcmeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when any of the three programs is missing.
    for (const char* program : {"lego", "pebble", "pebble-challtestsrv"}) {
      if (!onPath(program)) {
        GTEST_SKIP() << program
                     << " is not installed (Debian packages lego and pebble; scripts/setup "
                        "installs them): the ACME renewal test cannot run";
      }
    }
    const fs::path d = dir_.Path();
    // pebble's own listener, on a certificate lego is told to trust.
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
          (d / "acme.key").string() + " -out " + (d / "acme.crt").string() +
          " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2"
          " 2>/dev/null");
    // Four ports: challtestsrv's DNS and management, and pebble's ACME and management.
    const unsigned short dnsPort = freePort(), mgmtPort = freePort(), acmePort = freePort(),
                         pebbleMgmtPort = freePort();
    ASSERT_TRUE(dnsPort && mgmtPort && acmePort && pebbleMgmtPort);
    const std::string dns = "127.0.0.1:" + std::to_string(dnsPort);
    // challtestsrv answers DNS on the chosen port, and its other challenge listeners get empty
    // addresses.
    challtestsrv_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"pebble-challtestsrv", "-dns01", dns, "-management",
                                 "127.0.0.1:" + std::to_string(mgmtPort), "-http01", "",
                                 "-https01", "", "-tlsalpn01", ""},
        testing::ProcessOptions{.mergeStderr = true});
    // Waits for its start-up line so pebble's DNS checks do not race it.
    ASSERT_TRUE(challtestsrv_->WaitFor("Starting management server", 20s))
        << challtestsrv_->Output();

    // Hand-written configuration: pebble listens on the chosen ports with the certificate made
    // above, which lego is told to trust.
    std::ofstream(d / "pebble.json")
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acmePort
        << R"(","managementListenAddress":"127.0.0.1:)" << pebbleMgmtPort
        << R"(","certificate":")" << (d / "acme.crt").string() << R"(","privateKey":")"
        << (d / "acme.key").string()
        << R"(","httpPort":5002,"tlsPort":5001,"ocspResponderURL":"",)"
        << R"("externalAccountBindingRequired":false}})";
    // These variables take out pebble's validation sleep and its nonce rejections, keeping runs
    // fast and repeatable.
    pebble_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"pebble", "-config", (d / "pebble.json").string(), "-dnsserver",
                                 dns},
        testing::ProcessOptions{
            .env = {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}},
            .mergeStderr = true});
    ASSERT_TRUE(pebble_->WaitFor("ACME directory available", 20s)) << pebble_->Output();

    env_ = TestServerEnv(d);
    fs::create_directories(d / "tls");
    // No certificate exists yet at TLS_CERT, so the first ssl-renew issues one.
    env_["TLS_CERT"] = cert().string();
    env_["TLS_KEY"] = (d / "tls" / "tls.key").string();
    env_["TLS_LISTEN"] = "127.0.0.1:0";
    // The pid file the forced renewal below signals.
    env_["PID_FILE"] = (d / "server.pid").string();
    env_["ACME_EMAIL"] = "ops@example.test";
    env_["ACME_SERVER"] = "https://127.0.0.1:" + std::to_string(acmePort) + "/dir";
    env_["ACME_DNS_PROVIDER"] = "exec";
    env_["ACME_DNS_RESOLVERS"] = dns;
    // challtestsrv answers no SOA, so lego's check at the authoritative servers cannot work;
    // the resolver above already sees the record.
    env_["LEGO_EXTRA_ARGS"] = "--dns.disable-cp";
    env_["LEGO_CA_CERTIFICATES"] = (d / "acme.crt").string();
    // lego's exec provider calls this script to set and clear TXT records through challtestsrv's
    // management URL.
    env_["EXEC_PATH"] = std::string(QUORVAN_SOURCE_DIR) + "/tests/e2e/acme_dns.sh";
    env_["EXEC_SEQUENCE_INTERVAL"] = "1";
    env_["EXEC_POLLING_INTERVAL"] = "1";
    env_["EXEC_PROPAGATION_TIMEOUT"] = "20";
    env_["CHALLTESTSRV_URL"] = "http://127.0.0.1:" + std::to_string(mgmtPort);
    // HOME points into the test folder, since each run gets a cleaned environment.
    env_["HOME"] = d.string();
    std::ofstream(d / "none.env") << "";  // every setting comes from the environment
  }

  fs::path cert() const { return dir_.Path() / "tls" / "tls.crt"; }

  // `quorvan ssl-renew args…` in the test's folder (lego keeps its state in ./.lego there).
  std::pair<int, std::string> sslRenew(std::vector<std::string> args) {
    // The empty settings file leaves env_ as the only source of settings.
    args.insert(args.begin(), {QUORVAN_BIN, "ssl-renew", "--env",
                               (dir_.Path() / "none.env").string()});
    // A numbered log per run keeps earlier runs' output.
    const fs::path log = dir_.Path() / ("ssl-renew-" + std::to_string(++runs_) + ".log");
    // cleanEnv: the child sees only env_, not the test runner's environment.
    testing::Process run(std::move(args), {.env = env_, .cleanEnv = true,
                                           .cwd = dir_.Path().string(), .mergeStderr = true,
                                           .outputFile = log.string()});
    // Issuing against pebble takes a few rounds of DNS checks; 120 seconds bounds the whole run.
    const int status = run.Wait(120s);
    return {status, run.Output()};
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::Process> challtestsrv_, pebble_;
  int runs_ = 0;
};

TEST_F(AcmeE2E, IssuesSkipsForcesAndTheServerReloads) {
  // No certificate yet: a fresh one for the domain and its wildcard.
  auto [status, out] = sslRenew({});
  // Exit 10 reports a renewed certificate, and 0 below reports nothing done.
  ASSERT_EQ(status, 10) << out;
  EXPECT_NE(out.find("ssl-renew: lego run (fresh issue) for example.test + *.example.test"),
            std::string::npos)
      << out;
  const std::string names = Shell("openssl x509 -noout -ext subjectAltName -in " +
                                  cert().string());
  EXPECT_NE(names.find("DNS:example.test"), std::string::npos) << names;
  EXPECT_NE(names.find("DNS:*.example.test"), std::string::npos) << names;
  const std::string first = serialOfFile(cert());
  ASSERT_FALSE(first.empty());

  // Started after the first issue, so it loads that certificate at start.
  ServerProcess server(dir_.Path(), env_);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const unsigned short tls = server.BoundPorts().tlsPort;
  // The served certificate is the one in the file.
  EXPECT_EQ(serialServed(tls), first);

  // Again: years left, nothing to do, lego not even started.
  std::tie(status, out) = sslRenew({});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ssl-renew: renew skipped; "), std::string::npos) << out;
  EXPECT_EQ(out.find("using lego"), std::string::npos) << out;
  EXPECT_EQ(serialOfFile(cert()), first);

  // Forced: a new certificate, and the running server is told to load it.
  std::tie(status, out) = sslRenew({"--force", "--reload-pid", env_["PID_FILE"]});
  ASSERT_EQ(status, 10) << out;
  EXPECT_NE(out.find("ssl-renew: asked the server to reload"), std::string::npos) << out;
  const std::string second = serialOfFile(cert());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // Waits for the server to log the reload before the served serial is compared.
  ASSERT_TRUE(server.WaitForOutput("msg=\"TLS certificate reloaded\"")) << server.Output();
  EXPECT_EQ(serialServed(tls), second);
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
}  // namespace quorvan::e2e
