#pragma once
// Request: one HTTP request as a portal handler sees it — method, decoded path, query, headers,
// cookies, remote address, wildcard values from the router, and a body reader bounded in size
// and time. No Beast type appears here: the connection side is behind BodySource.
//
// Threading: a Request belongs to the one coroutine that serves it.
// Failure: reading past the size bound fails with "http: request body too large"; a body that
// does not arrive before its deadline fails with the connection's deadline error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/values.hpp"

namespace quorvan::http {

class Exchange;

// Where a request body comes from. ReadSome returns 0 at the end of the body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size,
                                                               std::chrono::steady_clock::time_point deadline) = 0;
  // Completes when the client has gone (its side of the connection closed or failed) once the
  // body is read; never by itself for a body with no connection behind it. Cancel it (`||`
  // with the work it watches) to stop waiting.
  virtual boost::asio::awaitable<void> WaitGone();
};

// The default bounds of a body: 1 MiB within 60 seconds.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;
inline constexpr std::chrono::seconds kDefaultBodyTimeout{60};

class Request {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  // A request read from a connection (the body still on the wire behind `ex`).
  static Request FromExchange(Exchange& ex);
  // A request built in memory (tests, internal calls): `target` is path plus query.
  static Request Make(std::string method, std::string target, HeaderList headers = {},
                      std::string body = {}, std::string remoteAddr = "127.0.0.1:1");

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& Method() const { return method_; }
  // The percent-decoded path ("/a b" for "/a%20b").
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return rawQuery_; }
  const Values& Query() const { return query_; }
  // The first value of a query key, or "".
  std::string QueryValue(std::string_view key) const { return query_.Get(key); }
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  const HeaderList& Headers() const { return headers_; }
  std::string Host() const { return Header("Host"); }
  // The value of the one cookie named `name`; nullopt when there is none, and also when there
  // are several: which of two same-named cookies a browser sends first depends on their paths,
  // and a neighbouring site may have set one of them, so neither is believed.
  std::optional<std::string> Cookie(std::string_view name) const;
  // How many cookies named `name` the request carries (over all its Cookie lines).
  int CookieCount(std::string_view name) const;
  // "ip:port" of the peer (as the connection reports it).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool TLS() const { return tls_; }

  // A wildcard value the router matched ("{id}" -> Param("id")); "" when absent.
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }

  // The declared Content-Length, if any.
  std::optional<std::uint64_t> ContentLength() const;
  std::string ContentType() const { return Header("Content-Type"); }

  // Bounds for reading the body; set before the first read.
  void SetBodyLimit(std::size_t limit) { bodyLimit_ = limit; }
  void SetBodyTimeout(std::chrono::steady_clock::duration timeout) { bodyTimeout_ = timeout; }
  std::size_t BodyLimit() const { return bodyLimit_; }

  // Reads up to `size` bytes of the body; 0 at its end.
  boost::asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size);
  // Reads the whole body within the bounds.
  boost::asio::awaitable<Result<std::string>> ReadAll();
  // Completes when the client goes away while the answer is being prepared, so long work can
  // be dropped: `co_await (work() || request.WaitGone())`. Only after the body was read (an
  // unread body is drained first). Bytes of a following request that arrive meanwhile are kept
  // for it.
  boost::asio::awaitable<void> WaitGone();

 private:
  Request();

  std::string method_;
  std::string path_;
  std::string rawQuery_;
  Values query_;
  HeaderList headers_;
  std::string remoteAddr_;
  bool tls_ = false;
  std::map<std::string, std::string, std::less<>> params_;
  std::unique_ptr<BodySource> body_;
  std::size_t bodyLimit_ = kDefaultBodyLimit;
  std::chrono::steady_clock::duration bodyTimeout_ = kDefaultBodyTimeout;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::size_t bodyRead_ = 0;
};

}  // namespace quorvan::http
