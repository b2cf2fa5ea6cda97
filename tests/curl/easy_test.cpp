/*
 * Tests for PostJSON against an in-process HTTP stub. They check that the answer body is cut to
 * the caller's bound, that extra headers reach the server, that a non-HTTP URL is refused with a
 * message starting "Post \"url\": ", and that an already-stopped token cancels the call.
 */
#include "curl/easy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/http_stub.hpp"

namespace quorvan::curl {
namespace {

using namespace std::chrono_literals;
using quorvan::testing::HTTPStub;
using quorvan::testing::StubAnswer;
using quorvan::testing::StubRequest;

TEST(PostJSON, AnswerBodyIsBounded) {
  // 3 MiB, three times the smallest nonzero bound.
  const std::string big(3 << 20, 'x');
  HTTPStub stub([&](const StubRequest&) { return StubAnswer{.status = 201, .body = big}; });
  struct Case {
    std::size_t bound;
    std::size_t want;
  };
  // Bounds of 1 MiB, exactly the body size, and zero. The body is cut to the bound, and a zero
  // bound yields an empty body while the status is still 201.
  const Case cases[] = {{1 << 20, 1 << 20}, {big.size(), big.size()}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    auto got = PostJSON(stub.URL() + "/x", "{}", {"X-Extra: 1"}, c.bound, {.timeout = 10s});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Status, 201);
    EXPECT_EQ(got->Body.size(), c.want);
  }
  const auto reqs = stub.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].headers.at("x-extra"), "1");
  // The stub's header names are looked up in lower case, and no Expect header goes out with the
  // body.
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
}

TEST(PostJSON, OnlyHTTPIsSpoken) {
  auto got = PostJSON("file:///etc/passwd", "{}", {}, 1024, {.timeout = 5s});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("Post \"file:///etc/passwd\": "))
      << got.error().Message();
}

TEST(PostJSON, AStoppedCallIsCanceled) {
  HTTPStub stub([](const StubRequest&) { return StubAnswer{.body = "{}"}; });
  std::stop_source stop;
  // Stopped before the call, so it fails as canceled instead of waiting out the timeout.
  stop.request_stop();
  auto got = PostJSON(stub.URL(), "{}", {}, 1024, {.timeout = 5s, .stop = stop.get_token()});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(got.error().Message(), "Post \"" + stub.URL() + "\": context canceled");
}

}  // namespace
}  // namespace quorvan::curl
