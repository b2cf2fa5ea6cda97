#pragma once
// Response: what a handler answers. The body is one of
//   - text held in memory (pages, plain-text notices, embedded static files),
//   - a slice of a file on disk, read while it is sent (downloads),
//   - a stream: a function that writes the body piece by piece (length known or not).
// ServeContent turns a whole body into the answer a request asks for: 304 for a fresh
// conditional request, 206 with one byte range, 416 for an unsatisfiable range.
//
// Threading: a Response is a value, built and consumed by one coroutine.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/cookies.hpp"

namespace quorvan::http {

class Request;

// Where a streamed body goes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual boost::asio::awaitable<Status> Write(std::string_view data) = 0;
};

using StreamFn = std::function<boost::asio::awaitable<Status>(BodyWriter&)>;

class Response {
 public:
  enum class Kind { kText, kFile, kStream };

  Response() = default;
  explicit Response(int status) : status_(status) {}

  // text/plain; charset=utf-8 with X-Content-Type-Options: nosniff and the message followed
  // by one line feed: the server's error and notice answers.
  static Response Plain(int status, std::string_view message);
  // text/html; charset=utf-8.
  static Response HTML(std::string body, int status = 200);
  static Response Text(int status, std::string contentType, std::string body);
  // 302 (or `status`) to `location`.
  static Response Redirect(std::string location, int status = 302);
  // Bytes [offset, offset+length) of a file on disk.
  static Response File(std::string path, std::uint64_t offset, std::uint64_t length,
                       std::string contentType);
  // A body written by `fn`; without a length the connection closes after it.
  static Response Stream(std::string contentType, StreamFn fn,
                         std::optional<std::uint64_t> length = std::nullopt);

  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  Kind BodyKind() const { return kind_; }

  // Header names compare without regard to case. Set replaces, Add appends.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  void SetCookie(const Cookie& cookie) { Add("Set-Cookie", cookie.String()); }

  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  const std::string& FilePath() const { return filePath_; }
  std::uint64_t FileOffset() const { return fileOffset_; }
  // The body's length when known (text, file, or a stream that declared it).
  std::optional<std::uint64_t> Length() const;
  const StreamFn& Streamer() const { return stream_; }

 private:
  int status_ = 200;
  Kind kind_ = Kind::kText;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string filePath_;
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileLength_ = 0;
  StreamFn stream_;
  std::optional<std::uint64_t> streamLength_;
};

// The content behind ServeContent: its whole size, a validator pair and a way to take a slice.
struct Content {
  std::uint64_t size = 0;
  std::string contentType;
  std::optional<std::chrono::system_clock::time_point> modified;  // Last-Modified
  std::string etag;                                               // quoted, or ""
  // Builds the 200/206 answer for bytes [offset, offset+length).
  std::function<Response(std::uint64_t offset, std::uint64_t length)> slice;
};

// Answers `request` for `content` with conditional requests (If-None-Match,
// If-Modified-Since) and a single byte range (Range, If-Range); multiple ranges are answered
// whole. Sets Accept-Ranges, Content-Type, ETag and Last-Modified.
Response ServeContent(const Request& request, const Content& content);

// Reason phrases for the status codes the program uses.
std::string_view StatusText(int status);

}  // namespace quorvan::http
