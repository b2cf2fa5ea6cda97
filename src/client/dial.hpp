#pragma once
// Connecting to the tunnel server over one named transport, with the TLS settings the client's
// flags describe.
//
//   tcp  : ensurePort(server, "4443"), TLS 1.3, client certificate required, then yamux.
//   quic : ensurePort(server, "4433"), ALPN "quorvan", native QUIC streams, keep-alive
//          every kQuicClientKeepAlive, given up after kQuicClientIdleTimeout of silence.
//   ws   : webSocketURL(server), then yamux. --insecure skips the certificate check of
//          "wss://"; only an "http://" server address gives plain "ws://".
//
// --ca replaces the system roots and turns verification back on even with --insecure (tcp
// and quic). Errors are the transport's own, or the file and flag errors of applyCA and
// applyClientCert; an unknown name fails with "unknown transport <name>".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "certs/tls.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "mux/session.hpp"
#include "transport/quic/quic.hpp"

namespace quorvan::client {

// The QUIC keep-alive period of the client: how long an idle tunnel may go without sending,
// and so how late it learns that a restarted server no longer knows its connection.
inline constexpr std::chrono::seconds kQuicClientKeepAlive{5};
// How long the client waits on a QUIC server that answers nothing (killed, its host gone)
// before it gives the connection up and tries again, on the next server when there are
// several. Four keep-alives long: a live server never comes near it.
inline constexpr std::chrono::seconds kQuicClientIdleTimeout{20};

// `port`: the port the server published for the transport (0: none, see dialAddress).
boost::asio::awaitable<Result<mux::SessionPtr>> dial(const config::ClientConfig& cfg,
                                                     const std::string& transport,
                                                     std::int64_t port = 0);

// With --ca: its certificates become the only trusted roots and verification is on. Fails with
// the file's read error or "invalid CA file" when it holds no certificate.
Status applyCA(const config::ClientConfig& cfg, certs::ClientTLSConfig& tls);
Status applyCA(const config::ClientConfig& cfg, transport::quic::ClientTLS& tls);

// Whether the certificate files the settings name can be used, before anything is dialled:
// --ca must hold a certificate, --client-cert and --client-key go together and must load, and
// a client that only tries tcp needs them. Fails with kind kInvalidArgument and a sentence that
// names the flag.
Status checkLocalFiles(const config::ClientConfig& cfg);

// The client certificate and key of --client-cert/--client-key; "TCP+mTLS requires
// --client-cert and --client-key" when either is missing, the load error when they do not load.
Status applyClientCert(const config::ClientConfig& cfg, certs::ClientTLSConfig& tls);

}  // namespace quorvan::client
