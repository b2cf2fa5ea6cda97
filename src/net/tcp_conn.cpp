/*
 * Plain TCP connections as Conn objects, plus the "host:port" parsing and formatting that
 * listeners and diallers share. A socket, whether dialled by DialTcpSocket or accepted elsewhere,
 * becomes a Conn through NewTcpConn. It records both endpoints as text, turns on TCP_NODELAY and
 * moves the descriptor onto a strand, where StreamConn<tcp::socket> runs every operation and
 * closes through StreamCloser. SplitHostPort is the first step of both ParseListenAddress, which
 * adds the port and host rules for listening, and DialTcpSocket, which resolves the host and races
 * the connect against a timer.
 */
#include "net/tcp_conn.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "net/stream_conn.hpp"
#include "net/strand.hpp"

namespace quorvan::net {

namespace asio = boost::asio;
using asio::ip::tcp;

template <>
struct StreamCloser<tcp::socket> {
  // Finishes without suspending, because a plain socket has nothing to send its peer before
  // closing. Errors from shutdown (a peer already gone, say) are dropped so that close still runs,
  // and the result is success either way.
  static asio::awaitable<Status> Close(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return Status{};
  }
};

std::string FormatHostPort(const asio::ip::address& address, unsigned short port) {
  std::string host = address.to_string();
  if (address.is_v6()) {
    if (address.to_v6().is_v4_mapped()) {
      host = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    } else {
      host = "[" + host + "]";
    }
  }
  return host + ":" + std::to_string(port);
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  return FormatHostPort(endpoint.address(), endpoint.port());
}

ConnPtr NewTcpConn(tcp::socket socket) {
  auto strand = StrandOf(socket.get_executor());
  boost::system::error_code ec;
  std::string local, remote;
  // Both addresses are read while this socket still holds its descriptor; a query that fails
  // leaves that text empty.
  if (auto ep = socket.local_endpoint(ec); !ec) local = FormatEndpoint(ep);
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = FormatEndpoint(ep);
  // The option is set on the descriptor itself, so it carries over to the socket made below; a
  // failure is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  // assign below needs the protocol (v4 or v6), so it too must be read before release.
  const auto protocol = socket.local_endpoint(ec).protocol();
  // An Asio socket cannot change its executor, so a fresh socket is made on the strand and the
  // open descriptor is moved into it. A socket that is not open leaves this one closed.
  tcp::socket onStrand(strand);
  if (socket.is_open()) onStrand.assign(protocol, socket.release(ec), ec);
  return std::make_shared<StreamConn<tcp::socket>>(strand, std::move(onStrand), local, remote);
}

// Brackets mark an IPv6 literal and must be followed directly by ":": "[::1]:80" gives "::1" and
// "80", while "[::1]" or "[::1]x" has no port. Otherwise the text splits at its last colon, and a
// colon before it is refused ("::1:80"). Either part may come back empty: ":8080" gives "" and
// "8080".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missingPort = [&] { return Fail("address " + std::string(address) + ": missing port in address"); };
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      return Fail("address " + std::string(address) + ": missing ']' in address");
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail("address " + std::string(address) + ": too many colons in address");
  }
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// The whole text must be decimal digits within 0..65535. "" and "8x" fail, and "080" is 80. A
// number too big for unsigned fails through from_chars' range error.
static Result<unsigned short> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Fail("invalid port \"" + std::string(text) + "\"");
  }
  return static_cast<unsigned short>(value);
}

Result<tcp::endpoint> ParseListenAddress(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(parts.error());
  auto port = parsePort(parts->second);
  if (!port) return Fail(port.error());
  if (parts->first.empty()) return tcp::endpoint(tcp::v6(), *port);
  if (parts->first == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), *port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts->first, ec);
  if (ec) return Fail("listen " + std::string(address) + ": invalid IP address");
  return tcp::endpoint(ip, *port);
}

// Resolve and connect run as one child coroutine raced against the timer with ||, so the timeout
// covers name resolution too. The timer counts from its construction. The lambda captures this
// frame's resolver, socket and parts by reference; they outlive the race it is awaited in.
asio::awaitable<Result<tcp::socket>> DialTcpSocket(std::string address,
                                                   std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto parts = SplitHostPort(address);
  if (!parts) co_return Fail(parts.error().Wrap("dial tcp"));
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);

  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [rec, results] = co_await resolver.async_resolve(
        parts->first, parts->second, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, results,
                                                  asio::as_tuple(asio::use_awaitable));
    co_return cec;
  };
  // Index 0 holds the connect coroutine's error code (clear on success). Index 1 means the timer
  // finished first, and the other branch was cancelled.
  auto outcome = co_await (connect() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Fail("dial tcp " + address + ": i/o timeout", ErrorKind::kDeadline);
  if (auto ec = std::get<0>(outcome)) co_return Fail(FromErrorCode(ec).Wrap("dial tcp " + address));
  co_return std::move(socket);
}

asio::awaitable<Result<ConnPtr>> DialTcp(std::string address,
                                         std::chrono::steady_clock::duration timeout) {
  auto socket = co_await DialTcpSocket(std::move(address), timeout);
  if (!socket) co_return Fail(socket.error());
  co_return NewTcpConn(std::move(*socket));
}

}  // namespace quorvan::net
