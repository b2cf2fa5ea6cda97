#pragma once
// Plain TCP as a Conn, and the address helpers every listener and dialler uses.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/conn.hpp"

namespace quorvan::net {

// Takes over a connected socket (its operations move to a strand of its own, or stay on the
// strand it was accepted onto).
ConnPtr NewTcpConn(boost::asio::ip::tcp::socket socket);

// Connects to "host:port" (names are resolved; IPv6 literals in brackets) within `timeout`.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTcpSocket(
    std::string address, std::chrono::steady_clock::duration timeout);
boost::asio::awaitable<Result<ConnPtr>> DialTcp(std::string address,
                                                std::chrono::steady_clock::duration timeout);

// "host:port" split as Go's net.SplitHostPort does ("[::1]:80" -> "::1", "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "1.2.3.4:80", "[::1]:80" (a v4-mapped v6 address is written as v4), for TCP and UDP alike.
std::string FormatHostPort(const boost::asio::ip::address& address, unsigned short port);
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
// Resolves a listen address such as ":8080", "127.0.0.1:9090" or "[::]:443" (an empty host
// means every interface).
Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view address);

}  // namespace quorvan::net
