#pragma once
// The transports a server publishes (protocol::kTransportsPath), read by an "auto" client
// before it dials so that QUIC and TCP are found on whatever ports the server uses.

#include <chrono>
#include <stop_token>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::client {

// GETs the document from transportsURL(cfg.Server). Blocking: run it on a blocking pool. The
// certificate is checked as for the WebSocket tunnel (system roots, none with --insecure).
// Fails with the transfer's error, "transports document: status N" for any answer but 200,
// or the document's JSON error.
Result<std::vector<protocol::TransportInfo>> fetchTransports(const config::ClientConfig& cfg,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token stop);

}  // namespace quorvan::client
