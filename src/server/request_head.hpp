#pragma once
// The head of a relayed request, rewritten in HTTP/1.1 form for the service behind a tunnel:
// request line as received (version forced to 1.1), Host, User-Agent (or our default), the
// framing lines, then every other field under its canonical name, sorted by name, values in
// received order. Pure: the body is forwarded separately (re-chunked when it came chunked).

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <boost/optional/optional.hpp>
#include <string>
#include <string_view>

namespace quorvan::server {

// Sent when a request carries no User-Agent at all.
inline constexpr std::string_view kDefaultUserAgent = "Quorvan-Relay/0.1.0";

// "content-type" -> "Content-Type"; names with characters outside a token stay unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct RelayFraming {
  bool chunked = false;            // the body follows re-chunked
  bool hasLength = false;          // the body has a known length
  std::uint64_t contentLength = 0;
};

// How the body of `head` is framed when it is written onward.
RelayFraming FramingOf(const boost::beast::http::request_header<>& head, bool chunked,
                       const boost::optional<std::uint64_t>& contentLength);

// What a protected tunnel changes in the head beyond the usual rewrite.
struct HeadRewrite {
  // The Authorization lines are left out: they were the relay's sign-in, not the service's.
  bool dropAuthorization = false;
  // "Connection: close" in place of the visitor's Connection lines, so that the service
  // answers this one request only (an upgrade keeps its Connection lines: what follows it is
  // no longer HTTP).
  bool closeAfter = false;
};

// Whether `head` asks to switch protocols (an Upgrade line and "upgrade" among the Connection
// options).
bool IsUpgrade(const boost::beast::http::request_header<>& head);

// The head, ending with the empty line. `keepAlive` is whether the client wants the
// connection kept open (an HTTP/1.0 request without keep-alive gets "Connection: close").
std::string SerializeRequestHead(const boost::beast::http::request_header<>& head,
                                 const RelayFraming& framing, bool keepAlive,
                                 const HeadRewrite& rewrite = {});

}  // namespace quorvan::server
