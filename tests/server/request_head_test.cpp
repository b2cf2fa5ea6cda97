/*
 * Tests the relay's rendering of a parsed request head: CanonicalHeaderKey's spelling of field
 * names and SerializeRequestHead's HTTP/1.1 output with its field order, default User-Agent,
 * framing and HeadRewrite options. relayedHead parses raw text with Beast, derives framing with
 * FramingOf and serializes, so each case is raw input against the exact expected head.
 */
#include "server/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace quorvan::server {
namespace {

namespace bhttp = boost::beast::http;

// The head of the request `raw` as the relay writes it onward.
std::string relayedHead(const std::string& raw, const HeadRewrite& rewrite = {}) {
  // empty_body is enough because only the head is needed; every raw case ends at the blank line.
  bhttp::request_parser<bhttp::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  // Framing comes from the parser's chunked flag and content length; a POST with neither still
  // comes out with Content-Length 0.
  const auto framing = FramingOf(parser.get(), parser.chunked(), parser.content_length());
  // keep_alive is false for HTTP/1.0 without a keep-alive option, which is why that case gains
  // Connection: close.
  return SerializeRequestHead(parser.get(), framing, parser.keep_alive(), rewrite);
}

TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    std::string in, want;
  };
  // Each dash-separated part gets an uppercase first letter and lowercase rest; empty parts
  // between dashes stay, and a name with a space comes back unchanged.
  const Case cases[] = {{"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"},
                        {"etag", "Etag"},                 {"sec-websocket-key", "Sec-Websocket-Key"},
                        {"bad name", "bad name"},         {"x--y", "X--Y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(SerializeRequestHead, RewritesInHttp11Form) {
  struct Case {
    std::string name, raw, want;
  };
  // The expected heads put Host then User-Agent first, then framing fields and Connection, then
  // the rest by canonical name with equal names in input order, as X-B 2 before X-B 1 shows. A
  // missing User-Agent gets the relay's default, but an empty one is dropped rather than replaced.
  const Case cases[] = {
      {"get without user agent, fields sorted and canonical",
       "GET /a?b=1 HTTP/1.1\r\nhost: Demo.example.com:8080\r\nx-b: 2\r\naccept: */*\r\nX-B: 1\r\n\r\n",
       "GET /a?b=1 HTTP/1.1\r\nHost: Demo.example.com:8080\r\nUser-Agent: Quorvan-Relay/0.1.0\r\n"
       "Accept: */*\r\nX-B: 2\r\nX-B: 1\r\n\r\n"},
      {"empty user agent is left out",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: \r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"http/1.0 without keep-alive gets Connection: close",
       "GET / HTTP/1.0\r\nHost: h\r\nUser-Agent: curl\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n"},
      {"chunked post with trailer and upgrade fields kept",
       "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: x-sum\r\nconnection: Upgrade\r\nupgrade: websocket\r\n\r\n",
       "POST /up HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: x-sum\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"post with length",
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\ncontent-length: 5\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nContent-Length: 5\r\n\r\n"},
      {"bodyless post says length zero",
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayedHead(c.raw), c.want);
  }
}

// Behind a tunnel's visitor rules: the relay's sign-in never reaches the service, and the
// service answers one request per connection (the rules were checked for that one only).
TEST(SerializeRequestHead, ProtectedTunnel) {
  struct Case {
    std::string name, raw;
    HeadRewrite rewrite;
    std::string want;
  };
  // dropAuthorization removes every Authorization line in any letter case; closeAfter turns the
  // Connection field into close unless Connection names Upgrade and an Upgrade field is present,
  // in which case both lines stay as sent.
  const Case cases[] = {
      {"authorization dropped, keep-alive replaced by close",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nauthorization: Basic YW5uOnB3\r\n"
       "Connection: keep-alive\r\nX-A: 1\r\n\r\n",
       {.dropAuthorization = true, .closeAfter = true},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nConnection: close\r\nX-A: 1\r\n\r\n"},
      {"several authorization lines all go",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nAuthorization: a\r\nAUTHORIZATION: b\r\n\r\n",
       {.dropAuthorization = true, .closeAfter = true},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nConnection: close\r\n\r\n"},
      {"network rule only: the service's own authorization stays",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nAuthorization: Bearer t\r\n\r\n",
       {.dropAuthorization = false, .closeAfter = true},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nConnection: close\r\n"
       "Authorization: Bearer t\r\n\r\n"},
      {"an upgrade keeps its connection lines",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nConnection: keep-alive, Upgrade\r\n"
       "Upgrade: websocket\r\nAuthorization: Basic YW5uOnB3\r\n\r\n",
       {.dropAuthorization = true, .closeAfter = true},
       "GET /ws HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nConnection: keep-alive, Upgrade\r\n"
       "Upgrade: websocket\r\n\r\n"},
      {"an Upgrade line without the connection option is no upgrade",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nUpgrade: websocket\r\n\r\n",
       {.dropAuthorization = false, .closeAfter = true},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: x\r\nConnection: close\r\n"
       "Upgrade: websocket\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayedHead(c.raw, c.rewrite), c.want);
  }
}

}  // namespace
}  // namespace quorvan::server
