/*
 * Turns the client's settings into a connected, multiplexed session over tcp, quic or ws, and
 * checks the certificate files before anything is dialled. dial picks the transport by name. For
 * tcp and ws it dials a byte connection and wraps it in a yamux client with overYamux. For quic,
 * the transport's own dial returns the session directly. applyCA and applyClientCert turn the flag
 * files into TLS settings, and both dialling and checkLocalFiles use them, so a file that passes
 * the early check is read the same way when dialling.
 */
#include "client/dial.hpp"

#include <boost/asio/this_coro.hpp>

#include "certs/openssl.hpp"
#include "common/file.hpp"
#include "client/address.hpp"
#include "mux/yamux.hpp"
#include "transport/tcptls/tcptls.hpp"
#include "transport/websocket/websocket.hpp"

namespace quorvan::client {

namespace asio = boost::asio;

namespace {

// A file that reads but holds no certificate is refused here, so an empty or non-PEM --ca fails
// with "invalid CA file" rather than as a verification failure during the handshake.
Result<std::string> readCA(const std::string& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return Fail(pem.error());
  if (certs::CountCertificates(*pem) == 0) return Fail("invalid CA file");
  return pem;
}

// Takes the dial result as it is, so each transport forwards its dial in one line. When the yamux
// session cannot be created, the connection is closed before the error is returned.
asio::awaitable<Result<mux::SessionPtr>> overYamux(Result<net::ConnPtr> conn) {
  if (!conn) co_return Fail(conn.error());
  auto executor = co_await asio::this_coro::executor;
  auto session = mux::NewYamuxClient(executor, *conn);
  if (!session) co_await (*conn)->Close();
  co_return session;
}

asio::awaitable<Result<mux::SessionPtr>> dialTCP(const config::ClientConfig& cfg,
                                                 std::int64_t port) {
  // A zero port leaves the choice of port to dialAddress.
  std::string address = dialAddress(cfg.Server, "tcp", port);
  certs::ClientTLSConfig tls;
  tls.insecureSkipVerify = cfg.Insecure;
  tls.serverName = serverName(address);
  tls.minVersion = certs::TLSVersion::kTLS13;
  // The order matters: applyCA runs after insecureSkipVerify was set from --insecure, so that --ca
  // switches verification back on; swapped, --insecure would win.
  if (auto s = applyCA(cfg, tls); !s) co_return Fail(s.error());
  // tcp always needs the client certificate, so a missing pair fails here before any packet is
  // sent.
  if (auto s = applyClientCert(cfg, tls); !s) co_return Fail(s.error());
  auto conn = co_await transport::tcptls::Dial(std::move(address), std::move(tls));
  co_return co_await overYamux(std::move(conn));
}

asio::awaitable<Result<mux::SessionPtr>> dialQUIC(const config::ClientConfig& cfg,
                                                  std::int64_t port) {
  const std::string address = dialAddress(cfg.Server, "quic", port);
  transport::quic::ClientTLS tls;
  tls.insecure = cfg.Insecure;
  tls.serverName = serverName(address);
  // The server must offer the same ALPN name, or the QUIC handshake fails.
  tls.alpn = {"quorvan"};
  if (auto s = applyCA(cfg, tls); !s) co_return Fail(s.error());
  transport::quic::Options options;
  // A restarted server answers our next packet with a stateless reset, but an idle tunnel
  // sends nothing for a whole keep-alive period: a short one here (a PING of some 40 bytes)
  // bounds how long the tunnel stays down after a server restart.
  options.keepAlive = kQuicClientKeepAlive;
  // Twenty seconds of silence, four keep-alive periods, ends the connection, so a vanished server
  // is noticed even when no stream is open.
  options.idleTimeout = kQuicClientIdleTimeout;
  co_return co_await transport::quic::Dial(address, tls, options);
}

asio::awaitable<Result<mux::SessionPtr>> dialWS(const config::ClientConfig& cfg) {
  // ws takes no published port; its URL comes from the server address alone.
  auto conn = co_await transport::websocket::Dial(dialAddress(cfg.Server, "ws"), cfg.Insecure);
  co_return co_await overYamux(std::move(conn));
}

}  // namespace

Status applyCA(const config::ClientConfig& cfg, certs::ClientTLSConfig& tls) {
  // Without --ca the system roots and the --insecure choice are left as they were.
  if (cfg.CACert.empty()) return {};
  auto pem = readCA(cfg.CACert);
  if (!pem) return Fail(pem.error());
  tls.rootCAsPEM = std::move(*pem);
  tls.insecureSkipVerify = false;
  return {};
}

Status applyCA(const config::ClientConfig& cfg, transport::quic::ClientTLS& tls) {
  if (cfg.CACert.empty()) return {};
  auto pem = readCA(cfg.CACert);
  if (!pem) return Fail(pem.error());
  tls.caPEM = std::move(*pem);
  tls.insecure = false;
  return {};
}

// Both flags are required together; one without the other fails the same way as neither.
Status applyClientCert(const config::ClientConfig& cfg, certs::ClientTLSConfig& tls) {
  if (cfg.ClientCert.empty() || cfg.ClientKey.empty()) {
    return Fail("TCP+mTLS requires --client-cert and --client-key");
  }
  auto pair = certs::LoadX509KeyPair(cfg.ClientCert, cfg.ClientKey);
  if (!pair) return Fail(pair.error());
  tls.certChainPEM = std::move(pair->certChainPEM);
  tls.keyPEM = std::move(pair->keyPEM);
  return {};
}

Status checkLocalFiles(const config::ClientConfig& cfg) {
  const auto unusable = [](const std::string& what, const Error& why) {
    return Fail(Error(what + ": " + why.Message(), ErrorKind::kInvalidArgument));
  };
  // This TLS config is thrown away. It only lets the same loaders used for dialling read the files
  // now.
  certs::ClientTLSConfig tls;
  if (auto s = applyCA(cfg, tls); !s) {
    return unusable("--ca " + cfg.CACert + " is not a usable PEM certificate file", s.error());
  }
  // Only an exact {"tcp"} order counts as tcp-only. "auto" can still fall back to ws or quic,
  // which need no client certificate.
  const bool tcpOnly = transportOrder(cfg.Transport) == std::vector<std::string>{"tcp"};
  // When exactly one of the pair is given, the code falls through to applyClientCert. Its
  // "requires" message then comes back wrapped in the flag sentence.
  if (cfg.ClientCert.empty() && cfg.ClientKey.empty()) {
    if (!tcpOnly) return {};
    return Fail(Error("the tcp transport needs --client-cert and --client-key: ask the server's "
                      "operator for a client certificate (quorvan cert)",
                      ErrorKind::kInvalidArgument));
  }
  if (auto s = applyClientCert(cfg, tls); !s) {
    return unusable("--client-cert and --client-key must name a readable PEM certificate and key",
                    s.error());
  }
  return {};
}

asio::awaitable<Result<mux::SessionPtr>> dial(const config::ClientConfig& cfg,
                                              const std::string& transport,
                                              std::int64_t port) {
  if (transport == "tcp") co_return co_await dialTCP(cfg, port);
  if (transport == "quic") co_return co_await dialQUIC(cfg, port);
  if (transport == "ws") co_return co_await dialWS(cfg);
  co_return Fail("unknown transport " + transport);
}

}  // namespace quorvan::client
