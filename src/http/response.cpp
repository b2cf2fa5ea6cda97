/*
 * Builds handler answers and serves conditional and byte-range requests over them. Factories fill
 * a Response of one body kind (memory text, file slice or writer function), and Set, Add, Del and
 * Get keep an ordered header list with case-insensitive names. ServeContent checks If-None-Match
 * or If-Modified-Since, then Range gated by If-Range, and only then calls the Content's slice
 * callback, adding status, Content-Range and validators around the result.
 */
#include "http/response.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "http/request.hpp"
#include "http/text.hpp"

namespace quorvan::http {

namespace {

// Accepts only decimal digits filling the whole view: an empty view, a sign, "12x" or a value past
// 2^64-1 gives nullopt.
std::optional<std::uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Does an If-None-Match list name `etag` (weak comparison) or "*"?
bool etagListed(std::string_view list, std::string_view etag) {
  // "*" matches anything; otherwise each trimmed item is compared after dropping "W/" from both
  // sides, so W/"a" matches "a", and the empty item after a trailing comma matches nothing.
  if (TrimBlanks(list) == "*") return true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    std::string_view own = etag;
    if (own.starts_with("W/")) own.remove_prefix(2);
    if (!item.empty() && item == own) return true;
  }
  return false;
}

struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome { kWhole, kOne, kUnsatisfiable };

RangeOutcome parseRange(std::string_view header, std::uint64_t size, Range& out) {
  header = TrimBlanks(header);
  if (!header.starts_with("bytes=")) return RangeOutcome::kWhole;
  std::string_view spec = TrimBlanks(header.substr(6));
  // Several ranges are not served as multipart: the whole body is sent instead.
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kWhole;
  const std::string_view first = TrimBlanks(spec.substr(0, dash));
  const std::string_view last = TrimBlanks(spec.substr(dash + 1));
  if (first.empty()) {
    // A suffix: the last N bytes.
    auto n = parseUint(last);
    if (!n) return RangeOutcome::kWhole;
    // With size 1000, "bytes=-200" gives offset 800, length 200, and "bytes=-5000" clamps to
    // offset 0, length 1000; "bytes=-0" or an empty body is unsatisfiable.
    if (*n == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    const std::uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeOutcome::kOne;
  }
  auto start = parseUint(first);
  if (!start) return RangeOutcome::kWhole;
  // With size 1000, "bytes=1000-" is unsatisfiable; on an empty body every start is.
  if (*start >= size) return RangeOutcome::kUnsatisfiable;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = parseUint(last);
    // A reversed range like "bytes=200-100" is ignored, not refused; an end past the body clamps,
    // so "bytes=900-5000" on 1000 bytes gives offset 900, length 100.
    if (!e || *e < *start) return RangeOutcome::kWhole;
    end = std::min(*e, size - 1);
  }
  out = {*start, end - *start + 1};
  return RangeOutcome::kOne;
}

}  // namespace

Response Response::Plain(int status, std::string_view message) {
  Response r(status);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body_.assign(message);
  // Plain(404, "gone") yields the 5-byte body "gone\n".
  r.body_.push_back('\n');
  return r;
}

Response Response::HTML(std::string body, int status) {
  return Text(status, "text/html; charset=utf-8", std::move(body));
}

Response Response::Text(int status, std::string contentType, std::string body) {
  Response r(status);
  r.Set("Content-Type", std::move(contentType));
  r.body_ = std::move(body);
  return r;
}

Response Response::Redirect(std::string location, int status) {
  Response r(status);
  r.Set("Location", std::move(location));
  return r;
}

Response Response::File(std::string path, std::uint64_t offset, std::uint64_t length,
                        std::string contentType) {
  Response r(200);
  r.kind_ = Kind::kFile;
  r.filePath_ = std::move(path);
  r.fileOffset_ = offset;
  r.fileLength_ = length;
  r.Set("Content-Type", std::move(contentType));
  return r;
}

Response Response::Stream(std::string contentType, StreamFn fn,
                          std::optional<std::uint64_t> length) {
  Response r(200);
  r.kind_ = Kind::kStream;
  r.stream_ = std::move(fn);
  r.streamLength_ = length;
  r.Set("Content-Type", std::move(contentType));
  return r;
}

void Response::Set(std::string_view name, std::string value) {
  // Deleting every case-insensitive match first leaves one copy, moved to the end of the list.
  Del(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::Add(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::Del(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // The first of repeated values wins; an absent header reads as "", like one set to an empty
    // value.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::optional<std::uint64_t> Response::Length() const {
  switch (kind_) {
    case Kind::kText: return body_.size();
    case Kind::kFile: return fileLength_;
    case Kind::kStream: return streamLength_;
  }
  return std::nullopt;
}

Response ServeContent(const Request& request, const Content& content) {
  // Both the 304 and the full or partial answer carry ETag and Last-Modified.
  const auto validators = [&](Response& r) {
    if (!content.etag.empty()) r.Set("ETag", content.etag);
    if (content.modified) r.Set("Last-Modified", HTTPDate(*content.modified));
  };
  const std::string& method = request.Method();
  const bool safe = method == "GET" || method == "HEAD";

  // If-None-Match wins over If-Modified-Since when both are present (RFC 9110 13.2.2).
  bool notModified = false;
  if (const std::string inm = request.Header("If-None-Match"); !inm.empty()) {
    notModified = !content.etag.empty() && etagListed(inm, content.etag);
  } else if (const std::string ims = request.Header("If-Modified-Since");
             !ims.empty() && content.modified) {
    if (auto since = ParseHTTPDate(ims)) {
      // HTTP dates hold whole seconds, so content modified at 12:00:00.700 against
      // If-Modified-Since 12:00:00 counts as unchanged.
      notModified = std::chrono::floor<std::chrono::seconds>(*content.modified) <= *since;
    }
  }
  // On other methods a matching condition is ignored and the request proceeds unconditionally.
  if (notModified && safe) {
    Response r(304);
    validators(r);
    return r;
  }

  Range range;
  RangeOutcome outcome = RangeOutcome::kWhole;
  const std::string rangeHeader = request.Header("Range");
  if (safe && !rangeHeader.empty()) {
    // If-Range: the range applies only while the validator still matches.
    bool rangeValid = true;
    const std::string ifRangeHeader = request.Header("If-Range");
    if (const std::string ifRange(TrimBlanks(ifRangeHeader)); !ifRange.empty()) {
      if (ifRange.starts_with("\"") || ifRange.starts_with("W/")) {
        // A tag must equal content.etag byte for byte, so a weak If-Range passes only against that
        // same weak string; a date must equal the floored time exactly, and an unparseable one
        // drops the range.
        rangeValid = !content.etag.empty() && ifRange == content.etag;
      } else {
        auto at = ParseHTTPDate(ifRange);
        rangeValid = at && content.modified &&
                     std::chrono::floor<std::chrono::seconds>(*content.modified) == *at;
      }
    }
    if (rangeValid) outcome = parseRange(rangeHeader, content.size, range);
  }

  if (outcome == RangeOutcome::kUnsatisfiable) {
    Response r = Response::Plain(416, "invalid range: failed to overlap");
    r.Set("Content-Range", "bytes */" + std::to_string(content.size));
    return r;
  }
  // The Content-Type set below replaces whatever slice put on its response.
  Response r = outcome == RangeOutcome::kOne ? content.slice(range.offset, range.length)
                                             : content.slice(0, content.size);
  if (outcome == RangeOutcome::kOne) {
    r.SetStatus(206);
    // Offset 800, length 200 of 1000 bytes gives "bytes 800-999/1000": the end is inclusive.
    r.Set("Content-Range", "bytes " + std::to_string(range.offset) + "-" +
                               std::to_string(range.offset + range.length - 1) + "/" +
                               std::to_string(content.size));
  }
  r.Set("Content-Type", content.contentType);
  r.Set("Accept-Ranges", "bytes");
  validators(r);
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Unlisted codes still get a non-empty phrase.
    default: return "Status";
  }
}

}  // namespace quorvan::http
