#pragma once
// The real `quorvan client` and `quorvan server` binaries together: a test server with a
// "pro" and a "free" account, a local HTTP/WebSocket service for the tunnels, and clients over
// each transport. Shared by the client tests and the fault tests.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/http_service.hpp"

namespace quorvan::e2e {

// A loopback port that nothing listens on: bound by us, then closed.
inline unsigned short ClosedPort() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor acceptor(ctx, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// The subdomain a client logged in its latest "tunnel ready" line.
inline std::string LastSubdomain(const std::string& output) {
  const auto at = output.rfind("subdomain=");
  if (at == std::string::npos) return "";
  const auto start = at + std::string_view("subdomain=").size();
  return output.substr(start, output.find(' ', start) - start);
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = TestServerEnv(dir_.Path());
    env_["PUBLIC_HEAD_TIMEOUT"] = "2";
    {
      auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      pro_ = SeedAccount(**db, "09122222222", "pro");
      free_ = SeedAccount(**db, "09121111111", "free");
      ASSERT_TRUE((*db)->Close());
    }
    startServer();
    service_ = std::make_unique<HTTPService>(ctx_);
    for (auto& t : workers_) t = std::thread([this] { ctx_.run(); });
  }

  void TearDown() override {
    clients_.clear();
    work_.reset();
    ctx_.stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    service_.reset();
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
  }

  void startServer() {
    server_ = std::make_unique<ServerProcess>(dir_.Path(), env_);
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
    ports_ = server_->BoundPorts();
    // A restart binds the same ports, where the clients look for it.
    KeepPorts(env_, ports_);
  }

  // The flags that reach the server over `transport` (tcp gets a certificate of the server's
  // authority from `quorvan cert` first).
  std::vector<std::string> transportArgs(const std::string& transport) {
    const std::string ca = env_["MTLS_CA_CERT"];
    if (transport == "quic") {
      // --insecure with --ca still verifies: against the given authority only.
      return {"--server", "127.0.0.1:" + std::to_string(ports_.quicPort), "--transport", "quic",
              "--ca", ca, "--insecure"};
    }
    if (transport == "tcp") {
      const std::string out = dir_.Path().string();
      std::ofstream(out + "/none.env", std::ios::app).flush();  // a named settings file must exist
      auto [status, output] =
          RunQuorvan({"cert", "--env", out + "/none.env", "--name", "e2e", "--out", out}, env_,
                     dir_.Path());
      EXPECT_EQ(status, 0) << output;
      return {"--server", "127.0.0.1:" + std::to_string(ports_.tcpPort), "--transport", "tcp",
              "--ca", ca, "--client-cert", out + "/e2e.crt", "--client-key", out + "/e2e.key"};
    }
    return {"--server", "http://127.0.0.1:" + std::to_string(ports_.publicPort), "--transport",
            transport};
  }

  Process& startClient(const std::string& transport, const std::string& token,
                       std::vector<std::string> extra, unsigned short localPort = 0) {
    std::vector<std::string> args = {"client", "--token", token, "--port",
                                     std::to_string(localPort ? localPort : service_->Port())};
    for (auto& a : transportArgs(transport)) args.push_back(a);
    for (auto& a : extra) args.push_back(a);
    const auto log = dir_.Path() / ("client-" + std::to_string(clients_.size()) + ".log");
    clients_.push_back(std::make_unique<Process>(args, std::map<std::string, std::string>{}, log));
    return *clients_.back();
  }

  std::string curl(const std::string& host, const std::string& args) {
    return Shell("curl -sS --max-time 60 -H 'Host: " + host + "' " + args);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports_.publicPort) + path;
  }
  std::string tunnelsJSON() { return TunnelsJSON(ports_.dashboardPort); }

  TempDir dir_;
  Ports ports_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServerProcess> server_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread workers_[2];
  std::unique_ptr<HTTPService> service_;
  std::vector<std::unique_ptr<Process>> clients_;
  Account pro_, free_;
};

class ClientOverTransport : public ClientE2E, public ::testing::WithParamInterface<std::string> {};

}  // namespace quorvan::e2e
