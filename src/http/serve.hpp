#pragma once
// The bridge between the connection-level server (Exchange) and the router: builds a Request
// from the exchange, runs the router, and writes the Response — text, file slice or stream,
// with HEAD answered by the head alone. A handler that throws is logged and answered 500;
// the connection is never dropped without an answer while one can still be written.
//
// Threading: runs on the exchange's coroutine.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "http/router.hpp"

namespace quorvan::http {

class Exchange;

// Receives failures that reach the edge: what failed ("handler", "write") and the error text.
using ErrorLog = std::function<void(std::string_view what, std::string_view error)>;

boost::asio::awaitable<void> ServeExchange(const Router& router, Exchange& ex, const ErrorLog& log);

}  // namespace quorvan::http
