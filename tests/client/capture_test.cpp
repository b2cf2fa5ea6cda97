/*
 * Tests the HTTP message reader that follows each framing across fed pieces, the body capture that
 * keeps a capped prefix, and the ring that keeps the newest captured exchanges within a count and
 * a byte bound and masks secret headers. Recorder turns the reader's sink calls into one string,
 * so each reader case compares a single log. Each reader case is fed both whole and one byte per
 * Feed.
 */
#include <gtest/gtest.h>


#include "client/capture_ring.hpp"
#include "client/http_framing.hpp"

namespace quorvan::client {
namespace {

// What a reader reported, as text: "H<first line>" per head, "B<bytes>" per body piece
// (joined), "E<wire bytes>" per end.
struct Recorder : MessageReader::Sink {
  // Each entry ends with '|'; a body entry stays open until a later call closes it.
  std::string log;
  bool bodiless = false;
  bool OnHead(std::string_view head) override {
    log += "H" + std::string(head.substr(0, head.find("\r\n"))) + "|";
    // Returning true tells the reader this message has no body, whatever its head says, as for the
    // answer to HEAD.
    return bodiless;
  }
  void OnBody(std::string_view data) override {
    // An open body entry appends to itself, so the pieces from byte-by-byte feeding join into one
    // B entry and both feeding ways give the same log.
    if (!log.empty() && log.back() != '|' ) {
      log += std::string(data);
      return;
    }
    log += "B" + std::string(data);
  }
  void OnEnd(std::uint64_t wire) override {
    if (!log.empty() && log.back() != '|') log += "|";
    log += "E" + std::to_string(wire) + "|";
  }
};

TEST(MessageReader, FollowsEachFramingWholeAndByteByByte) {
  struct Case {
    std::string name;
    MessageReader::Kind kind;
    std::string wire;
    std::string want;
    MessageReader::State after = MessageReader::State::kHead;
    bool bodiless = false;
  };
  using K = MessageReader::Kind;
  using S = MessageReader::State;
  // post is 22+19+2+5 = 48 bytes and get 17+9+2 = 28, the E counts in the first case; each E
  // counts one message's wire bytes, so the 100 Continue head is not in the 27 of the 204 answer.
  const std::string post = "POST /a?b=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string get = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"length then a second request", K::kRequest, post + get,
       "HPOST /a?b=1 HTTP/1.1|Bhello|E48|HGET /n HTTP/1.1|E28|"},
      {"chunked, with an extension and a trailer", K::kResponse,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
       "HHTTP/1.1 200 OK|Bhello world|E83|"},
      {"until the connection ends", K::kResponse, "HTTP/1.1 200 OK\r\n\r\nabc",
       "HHTTP/1.1 200 OK|Babc", S::kBody},
      {"interim answer skipped", K::kResponse,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", "HHTTP/1.1 204 No Content|E27|"},
      {"answer to HEAD has no body", K::kResponse,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "HHTTP/1.1 200 OK|E38|", S::kHead, true},
      {"upgrade ends HTTP", K::kResponse,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello",
       "HHTTP/1.1 101 Switching Protocols|E56|", S::kUpgraded},
      {"upgrade request stops looking", K::kRequest,
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n\x81\x85xxxxhello", "HGET /ws HTTP/1.1|E40|",
       S::kUpgraded},
      {"not HTTP", K::kRequest, "\x16\x03\x01 hello\r\n\r\n", "", S::kLost},
      {"bad chunk size", K::kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HHTTP/1.1 200 OK|", S::kLost},
  };
  // Feeding a byte at a time checks that a head, a chunk size or a length split across Feed calls
  // is picked up where the last call left it.
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(c.name + (byteByByte ? " (byte by byte)" : ""));
      Recorder sink;
      sink.bodiless = c.bodiless;
      MessageReader reader(c.kind);
      if (byteByByte) {
        for (char ch : c.wire) reader.Feed(std::string_view(&ch, 1), sink);
      } else {
        reader.Feed(c.wire, sink);
      }
      EXPECT_EQ(sink.log, c.want);
      // Current shows where the reader stopped: kHead when it is ready for the next message, kBody
      // when the body runs to the connection's end, kUpgraded after a 101 or an upgrade request,
      // and kLost once the bytes are not HTTP.
      EXPECT_EQ(reader.Current(), c.after);
    }
  }
  // A body that runs to the end of the connection ends with it.
  Recorder sink;
  MessageReader reader(K::kResponse);
  reader.Feed("HTTP/1.1 200 OK\r\n\r\nabc", sink);
  // End closes the body that had no length: 19 head bytes plus 3 body bytes make E22.
  reader.End(sink);
  EXPECT_EQ(sink.log, "HHTTP/1.1 200 OK|Babc|E22|");
}

TEST(MessageReader, GivesUpOnAnOversizedHead) {
  Recorder sink;
  MessageReader reader(MessageReader::Kind::kRequest);
  reader.Feed("GET / HTTP/1.1\r\nX: ", sink);
  // The head never ends, and after kMaxHead more bytes the reader gives up without any OnHead
  // call.
  reader.Feed(std::string(MessageReader::kMaxHead, 'a'), sink);
  EXPECT_EQ(reader.Current(), MessageReader::State::kLost);
  EXPECT_EQ(sink.log, "");
}

TEST(CapturedBody, KeepsTheFirst64KiBAndMarksTheCut) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {{10}, 10, false},
      {{kBodyCap}, kBodyCap, false},
      {{kBodyCap - 1, 1}, kBodyCap, false},
      {{kBodyCap - 1, 2}, kBodyCap, true},
      {{1000, kBodyCap, 5}, kBodyCap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    CapturedBody body;
    std::uint64_t total = 0;
    for (std::size_t n : c.pieces) {
      // Each piece gets its own letter, taken from the running total, so the pieces are told
      // apart.
      body.Append(std::string(n, static_cast<char>('a' + total % 26)));
      total += n;
    }
    EXPECT_EQ(body.data.size(), c.kept);
    // size counts every appended byte, kept or not; truncated is set only when bytes past kBodyCap
    // were dropped, so exactly kBodyCap is not a cut.
    EXPECT_EQ(body.size, total);
    EXPECT_EQ(body.truncated, c.truncated);
  }
}

CapturedExchange withBody(std::size_t bytes) {
  CapturedExchange e;
  e.method = "GET";
  e.target = "/";
  e.responseBody.Append(std::string(bytes, 'x'));
  return e;
}

TEST(CaptureRing, KeepsTheNewestWithinCountAndBytes) {
  CaptureRing byCount(RingOptions{.keep = 3});
  for (int i = 0; i < 5; ++i) byCount.Add(withBody(10));
  ASSERT_EQ(byCount.Count(), 3u);
  const auto newest = byCount.Newest(10);
  ASSERT_EQ(newest.size(), 3u);
  // Ids run from 1 in order of Add; keep = 3 after five adds leaves 3 to 5, Newest lists them
  // newest first and After(3) oldest first.
  EXPECT_EQ(newest[0]->id, 5u);
  EXPECT_EQ(newest[2]->id, 3u);
  EXPECT_EQ(byCount.Find(2), nullptr);
  ASSERT_NE(byCount.Find(4), nullptr);
  EXPECT_EQ(byCount.Find(4)->id, 4u);
  const auto after = byCount.After(3);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]->id, 4u);
  EXPECT_EQ(byCount.Newest(1).size(), 1u);

  // Each entry holds about 64 KiB: a 200 KiB bound keeps three, the oldest going first.
  CaptureRing byBytes(RingOptions{.keep = 100, .maxBytes = 200 * 1024});
  for (int i = 0; i < 10; ++i) {
    byBytes.Add(withBody(kBodyCap));
    EXPECT_LE(byBytes.Bytes(), 200u * 1024);
  }
  EXPECT_EQ(byBytes.Count(), 3u);
  // Ten adds of about 64 KiB each under 200 KiB leave ids 8, 9 and 10.
  EXPECT_EQ(byBytes.Newest(100).back()->id, 8u);
  // One entry above the bound alone is still kept: the newest is never dropped.
  CaptureRing tiny(RingOptions{.keep = 10, .maxBytes = 1});
  tiny.Add(withBody(100));
  tiny.Add(withBody(100));
  EXPECT_EQ(tiny.Count(), 1u);
  EXPECT_EQ(tiny.Newest(1)[0]->id, 2u);
}

TEST(CaptureRing, MasksSecretHeadersUnlessToldToShowThem) {
  struct Case {
    std::string name;
    bool secret;
  };
  const Case cases[] = {{"Authorization", true},      {"authorization", true},
                        {"Proxy-Authorization", true}, {"Cookie", true},
                        {"SET-COOKIE", true},          {"X-Api-Key", false},
                        {"Content-Type", false},       {"Cookie2", false}};
  for (bool show : {false, true}) {
    CaptureRing ring(RingOptions{.showSecrets = show});
    CapturedExchange e;
    e.requestHead = "GET / HTTP/1.1\r\n";
    e.responseHead = "HTTP/1.1 200 OK\r\n";
    for (const auto& c : cases) {
      // Request values carry extra blanks around them; the parsed headers come back trimmed, in
      // the order they were written.
      e.requestHead += c.name + ":  s3cret-" + c.name + " \r\n";
      e.responseHead += c.name + ":s3cret-" + c.name + "\r\n";
    }
    e.requestHead += "\r\n";
    e.responseHead += "\r\n";
    const auto kept = ring.Find(ring.Add(std::move(e)));
    ASSERT_NE(kept, nullptr);
    const auto request = kept->RequestHeaders();
    const auto response = kept->ResponseHeaders();
    ASSERT_EQ(request.size(), std::size(cases));
    ASSERT_EQ(response.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name + (show ? " (shown)" : ""));
      const std::string want =
          cases[i].secret && !show ? std::string(kMaskedValue) : "s3cret-" + cases[i].name;
      EXPECT_EQ(request[i].second, want);
      EXPECT_EQ(response[i].second, want);
    }
    // Masking rewrites the stored raw head too, not only the parsed pairs, while its closing blank
    // line stays.
    EXPECT_EQ(kept->requestHead.find("s3cret-Cookie \r\n") == std::string::npos, !show);
    EXPECT_TRUE(kept->requestHead.ends_with("\r\n\r\n"));
  }
}

}  // namespace
}  // namespace quorvan::client
