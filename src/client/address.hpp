#pragma once
// How the client turns its --server and --transport settings into what it dials. Pure
// functions, no I/O.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::client {

// Removes at most one of each leading "https://", "http://", "wss://", "ws://", in that order.
std::string stripScheme(std::string_view server);

// The server's "host" or "host:port" from a --server value given as a host, a "host:port" or
// a URL: stripScheme, then anything from the first '/', '?' or '#' on is dropped (the tunnel
// endpoints have fixed paths of the server's own).
std::string serverAddress(std::string_view server);

// "host:port" stays as it is; "host" becomes "host:<port>"; anything else with a ':' (an IPv6
// literal without brackets) becomes "[addr]:<port>".
std::string ensurePort(std::string_view address, std::string_view defaultPort);

// The servers of every --server value, each value a comma-separated list: blanks around the
// commas and empty entries are dropped, the order kept, repeats kept once. Empty when none.
std::vector<std::string> serverList(const std::vector<std::string>& values);

// The transports to try for a --transport value: "ws"/"websocket" -> ws, "quic" -> quic,
// "tcp"/"mtls"/"tcp-mtls" -> tcp, anything else -> ws, quic, tcp. Letter case is ignored.
std::vector<std::string> transportOrder(std::string_view transport);
// Whether a --transport value names "auto" or one of the names above (any letter case).
bool knownTransport(std::string_view transport);

// The WebSocket URL of the tunnel endpoint: "ws://" only when the server was given with
// "http://", otherwise "wss://" (--insecure skips the certificate check, it never drops TLS);
// then serverAddress and "/tunnel". No port is added.
std::string webSocketURL(std::string_view server);

// Where the server publishes its transports: "http://" only when the server was given with
// "http://", otherwise "https://"; then serverAddress and the document's path.
std::string transportsURL(std::string_view server);

// What a transport dials for `server`: the WebSocket URL for "ws", "host:port" for "quic" and
// "tcp". The port is `port` when the server published one (non-zero), else the one given with
// the server, else the transport's default (quic 4433, tcp 4443). "" for another name.
std::string dialAddress(std::string_view server, std::string_view transport,
                        std::int64_t port = 0);

// The name to verify in the server's certificate: the host part of "host:port", or the whole
// address when it does not split.
std::string serverName(std::string_view address);

}  // namespace quorvan::client
