/*
 * Exercises ServeContent, which answers a request for a fixed body from its size, type, validators
 * and a slice callback, applying byte ranges and conditional headers. Each case builds a request,
 * serves the sample and checks the status, the body and the Content-Range, ETag and Last-Modified
 * headers.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include "http/request.hpp"

namespace quorvan::http {
namespace {

Content sample() {
  Content c;
  // Static, so the slice lambda can read it without a capture and it outlives every returned
  // Content.
  static const std::string data = "0123456789";
  c.size = data.size();
  c.contentType = "text/plain";
  c.etag = "\"v1\"";
  c.modified = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  // For "bytes=-3" on the 10-byte body the expected slice is offset 7, length 3, reported as
  // "bytes 7-9/10"; "bytes=8-100" is cut back to 8-9.
  c.slice = [](std::uint64_t offset, std::uint64_t length) {
    return Response::Text(200, "text/plain", data.substr(offset, length));
  };
  return c;
}

TEST(ServeContent, RangesAndConditionalRequests) {
  struct Case {
    std::string name;
    std::string method;
    Request::HeaderList headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"whole", "GET", {}, 200, "0123456789", ""},
      {"range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end clipped", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"beyond", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"several ranges answered whole", "GET", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {"not bytes", "GET", {{"Range", "items=0-1"}}, 200, "0123456789", ""},
      {"etag match", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, 304, "", ""},
      {"etag differs", "GET", {{"If-None-Match", "\"v0\""}}, 200, "0123456789", ""},
      {"not modified since", "GET", {{"If-Modified-Since", "Fri, 02 Jan 2026 00:00:00 GMT"}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT"}}, 200, "0123456789", ""},
      {"if-range matches", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Request::Make(c.method, "/f", c.headers);
    Response res = ServeContent(r, sample());
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(res.Body(), c.body);
    // An absent header reads as an empty string, which is what the rows without a range expect.
    EXPECT_EQ(res.Get("Content-Range"), c.contentRange);
    // The validator headers are asserted only outside the 416 case.
    if (c.status != 416) {
      EXPECT_EQ(res.Get("ETag"), "\"v1\"");
      EXPECT_EQ(res.Get("Last-Modified"), "Fri, 02 Jan 2026 00:00:00 GMT");
    }
  }
}

}  // namespace
}  // namespace quorvan::http
