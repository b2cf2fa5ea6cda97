// The client's request inspector with the real binaries: what went through a tunnel shows in
// its API with its body, a replay reaches the local service again, and the inspector never
// stands in the tunnel's way (off: no port at all; a taken port: the tunnel runs without it).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "e2e/client_fixture.hpp"
#include "e2e/harness.hpp"

namespace quorvan::e2e {
namespace {

using nlohmann::json;

std::string decodeBase64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

// The TCP ports process `pid` listens on (its sockets in LISTEN state), less those it inherited
// from this test (a child gets the test's listening sockets too).
std::set<unsigned> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> inherited;
  if (pid != ::getpid()) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec) inherited.insert(target.substr(std::min<std::size_t>(8, target.size())));
    }
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) && !inherited.count(inode + "]")) {
        ports.insert(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

class InspectorE2E : public ClientE2E {
 protected:
  std::string inspector(const std::string& base, const std::string& args) {
    return Shell("curl -sS --max-time 60 " + args + " " + base);
  }
};

TEST_F(InspectorE2E, ShowsRelayedRequestsAndReplaysThemToTheLocalService) {
  const unsigned short port = ClosedPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Process& client = startClient("ws", pro_.token,
                                {"--subdomain", "peek", "--inspect", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(client.WaitForOutput("tunnel ready")) << client.Output();
  EXPECT_NE(client.Output().find("msg=\"request inspector ready\" url=" + base), std::string::npos)
      << client.Output();
  EXPECT_EQ(listeningPorts(client.Pid()), std::set<unsigned>{port});

  const std::string host = "peek.example.test";
  const std::string answer = curl(host, "--data-binary 'hello inspector' " + url("/digest"));
  EXPECT_EQ(answer, "15 " + SHA256Hex("hello inspector") + "\n");

  // The list is filled once the exchange has ended; the answer above came after that.
  const json list = json::parse(inspector(base + "/api/requests", ""), nullptr, false);
  ASSERT_TRUE(list.is_array() && !list.empty()) << list;
  const json& summary = list[0];
  EXPECT_EQ(summary["method"], "POST");
  EXPECT_EQ(summary["target"], "/digest");
  EXPECT_EQ(summary["status"], 200);
  EXPECT_EQ(summary["replay"], false);
  const std::string id = std::to_string(summary["id"].get<std::uint64_t>());

  const json detail = json::parse(inspector(base + "/api/requests/" + id, ""), nullptr, false);
  ASSERT_TRUE(detail.is_object()) << detail;
  EXPECT_EQ(decodeBase64(detail["request"]["body"]["base64"]), "hello inspector");
  EXPECT_EQ(detail["request"]["body"]["truncated"], false);
  EXPECT_EQ(decodeBase64(detail["response"]["body"]["base64"]), answer);

  // A replay with a new body reaches the local service and answers the new entry.
  const int before = service_->Requests();
  const json replayed = json::parse(
      inspector(base + "/api/requests/" + id + "/replay",
                "-X POST -H 'Origin: " + base + "' -H 'Content-Type: application/json' --data '{\"body\": \"again\"}'"),
      nullptr, false);
  ASSERT_TRUE(replayed.is_object()) << replayed;
  EXPECT_EQ(replayed["replay"], true);
  EXPECT_EQ(replayed["replayOf"].get<std::uint64_t>(), summary["id"].get<std::uint64_t>());
  EXPECT_EQ(replayed["status"], 200) << replayed;
  EXPECT_EQ(decodeBase64(replayed["response"]["body"]["base64"]), "5 " + SHA256Hex("again") + "\n");
  EXPECT_EQ(service_->Requests(), before + 1);
  const json after = json::parse(inspector(base + "/api/requests", ""), nullptr, false);
  ASSERT_TRUE(after.is_array() && !after.empty());
  EXPECT_EQ(after[0]["id"], replayed["id"]);

  // Refused without reaching the local service: a page of another site, a rebound name, an
  // unknown entry, edits that are not JSON.
  struct Case {
    std::string name, path, args, status;
  };
  const Case cases[] = {
      {"cross-site POST", "/api/requests/" + id + "/replay", "-X POST -H 'Origin: http://evil.example'", "403"},
      {"POST without an origin", "/api/requests/" + id + "/replay", "-X POST", "403"},
      {"rebound host name", "/api/requests", "-H 'Host: evil.example:" + std::to_string(port) + "'", "421"},
      {"unknown entry", "/api/requests/999999", "", "404"},
      {"replay of an unknown entry", "/api/requests/999999/replay", "-X POST -H 'Origin: " + base + "'", "404"},
      {"edits that are not JSON", "/api/requests/" + id + "/replay",
       "-X POST -H 'Origin: " + base + "' --data '{nope'", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspector(base + c.path, "-o /dev/null -w '%{http_code}' " + c.args), c.status);
  }
  EXPECT_EQ(service_->Requests(), before + 1);
}

TEST_F(InspectorE2E, OffOpensNoPortAndATakenPortLeavesTheTunnelWorking) {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor held(ctx, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string taken = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  Process& crowded = startClient("ws", pro_.token, {"--subdomain", "crowded", "--inspect", taken});
  ASSERT_TRUE(crowded.WaitForOutput("tunnel ready")) << crowded.Output();
  EXPECT_NE(crowded.Output().find("request inspector not started: " + taken), std::string::npos)
      << crowded.Output();
  EXPECT_EQ(curl("crowded.example.test", url("/hello")), "hello from local\n");

  Process& off = startClient("ws", pro_.token, {"--subdomain", "dark", "--inspect", "off"});
  ASSERT_TRUE(off.WaitForOutput("tunnel ready")) << off.Output();
  EXPECT_EQ(curl("dark.example.test", url("/hello")), "hello from local\n");
  EXPECT_EQ(off.Output().find("request inspector"), std::string::npos) << off.Output();
  EXPECT_TRUE(listeningPorts(off.Pid()).empty());
}

}  // namespace
}  // namespace quorvan::e2e
