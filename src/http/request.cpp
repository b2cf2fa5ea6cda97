/*
 * Implements Request over a BodySource. Make builds an in-memory request backed by a StringBody,
 * and the body reader enforces a byte bound and a single deadline fixed at the first read. ReadAll
 * and WaitGone both pull through ReadSome, so the bound and the deadline apply to them too. Cookie
 * lookups scan every Cookie header line.
 */
#include "http/request.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "http/cookies.hpp"
#include "http/text.hpp"

namespace quorvan::http {

namespace {

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<Result<std::size_t>> ReadSome(
      char* data, std::size_t size, std::chrono::steady_clock::time_point) override {
    // pos_ never passes body_.size(), so the subtraction cannot wrap; at the end n is 0, which
    // signals the end of the body. The deadline is ignored because memory never waits.
    const std::size_t n = std::min(size, body_.size() - pos_);
    std::memcpy(data, body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// Nothing to watch: completes only when cancelled.
boost::asio::awaitable<void> untilCancelled() {
  // A timer set to the farthest time point ends only when cancelled. redirect_error captures the
  // cancellation error so that async_wait does not throw.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
  boost::system::error_code ec;
  co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

// This is the default for sources with no connection behind them.
boost::asio::awaitable<void> BodySource::WaitGone() { return untilCancelled(); }

Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Request Request::Make(std::string method, std::string target, HeaderList headers,
                      std::string body, std::string remoteAddr) {
  Request r;
  r.method_ = std::move(method);
  const auto q = target.find('?');
  // Only the path is unescaped; the query stays raw for RawQuery and is parsed on its own.
  r.path_ = Unescape(std::string_view(target).substr(0, q), false);
  if (q != std::string::npos) r.rawQuery_ = target.substr(q + 1);
  r.query_ = ParseQuery(r.rawQuery_);
  r.headers_ = std::move(headers);
  r.remoteAddr_ = std::move(remoteAddr);
  r.body_ = std::make_unique<StringBody>(std::move(body));
  return r;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // The name is matched case-insensitively, and the first match wins.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers_) {
    if (!EqualFold(k, "Cookie")) continue;
    for (auto& [n, value] : ParseCookies(v)) {
      if (n != name) continue;
      // A second match returns nullopt at once, whether it is on the same Cookie line or a later
      // one.
      if (found) return std::nullopt;
      found = std::move(value);
    }
  }
  return found;
}

int Request::CookieCount(std::string_view name) const {
  int count = 0;
  for (const auto& [k, v] : headers_) {
    if (!EqualFold(k, "Cookie")) continue;
    for (const auto& [n, value] : ParseCookies(v)) count += n == name ? 1 : 0;
  }
  return count;
}

std::string Request::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

std::optional<std::uint64_t> Request::ContentLength() const {
  const std::string v = Header("Content-Length");
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars takes digits only and the whole string must be consumed, so "12 " and "+5" give
  // nullopt; a value that overflows also gives nullopt.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

boost::asio::awaitable<Result<std::size_t>> Request::ReadSome(char* data, std::size_t size) {
  if (!body_) co_return std::size_t{0};
  // The deadline is fixed at the first read and covers the whole body, so SetBodyTimeout has no
  // effect after that.
  if (!deadline_) deadline_ = std::chrono::steady_clock::now() + bodyTimeout_;
  if (bodyRead_ == 0) {
    // A declared Content-Length over the bound fails before any byte is read.
    if (auto length = ContentLength(); length && *length > bodyLimit_) {
      co_return Fail("http: request body too large", ErrorKind::kInvalidArgument);
    }
  }
  // Ask for one byte beyond the bound so that a body of exactly the bound still ends cleanly.
  const std::size_t room = bodyLimit_ + 1 - std::min(bodyRead_, bodyLimit_ + 1);
  // For example, with a limit of 10 and 10 bytes read, room is 1: a read of 0 ends cleanly, while
  // a read of 1 makes bodyRead_ 11 and fails. Room is 0 only after an earlier call has already
  // failed, and a repeated call fails the same way.
  if (room == 0) co_return Fail("http: request body too large", ErrorKind::kInvalidArgument);
  auto n = co_await body_->ReadSome(data, std::min(size, room), *deadline_);
  if (!n) co_return n;
  bodyRead_ += *n;
  if (bodyRead_ > bodyLimit_) {
    co_return Fail("http: request body too large", ErrorKind::kInvalidArgument);
  }
  co_return n;
}

boost::asio::awaitable<void> Request::WaitGone() {
  // With no body source there is nothing to drain or watch, so the wait lasts until cancellation.
  if (!body_) co_return co_await untilCancelled();
  // The connection is watched only past the body; what is left of it is read and dropped.
  char buf[16 * 1024];
  for (;;) {
    auto n = co_await ReadSome(buf, sizeof buf);
    if (!n) {
      // A body over its bound says nothing about the client (and its rest cannot be told from
      // a following request); a failed read means the client is gone.
      if (n.error().Kind() == ErrorKind::kInvalidArgument) co_return co_await untilCancelled();
      // Any other failed read ends the wait at once, as a departed client.
      co_return;
    }
    if (*n == 0) break;
  }
  // Once the body is fully drained, watching passes to the source.
  co_return co_await body_->WaitGone();
}

boost::asio::awaitable<Result<std::string>> Request::ReadAll() {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = co_await ReadSome(buf, sizeof buf);
    // Any failure, including the size bound, discards what was read so far.
    if (!n) co_return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

}  // namespace quorvan::http
