/*
 * Checks ServerMetrics. Callers count events through its relay, streams, handshakes, signIn and
 * storeCalls members, and Collect, given the live tunnel counts per transport, turns all of it
 * into families. flatten reduces a page to a map keyed by name, suffix and "|key=value" for each
 * label, so a test can look up any series by one string.
 */
#include "metrics/server_metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace quorvan::metrics {
namespace {

// name{labels} -> value, as the page would show it.
std::map<std::string, double> flatten(const std::vector<Family>& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
    for (const auto& s : f.samples) {
      std::string key = f.name + s.suffix;
      // Labels keep their order in the key, e.g.
      // "quorvan_relayed_requests_total|transport=ws|code=2xx".
      for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
      out[key] = s.value;
    }
  }
  return out;
}

TEST(ServerMetrics, RelayedRequestsByTransportAndStatusClass) {
  ServerMetrics m;
  struct Case {
    std::string transport;
    int status;
    std::string wantKey;  // the counter it lands on; "" for none
  };
  // Statuses from 100 to 599 fall into their hundreds class. 0, 99 and 600 land on code=none, and
  // an unknown transport such as "carrier" counts no request at all.
  const Case cases[] = {
      {"ws", 200, "transport=ws|code=2xx"},     {"ws", 204, "transport=ws|code=2xx"},
      {"quic", 301, "transport=quic|code=3xx"}, {"tcp", 404, "transport=tcp|code=4xx"},
      {"tcp", 599, "transport=tcp|code=5xx"},   {"ws", 101, "transport=ws|code=1xx"},
      {"ws", 0, "transport=ws|code=none"},      {"ws", 99, "transport=ws|code=none"},
      {"ws", 600, "transport=ws|code=none"},    {"carrier", 200, ""},
  };
  std::map<std::string, double> want;
  for (const auto& c : cases) {
    m.relay.Relayed(c.transport, c.status, 10, 100);
    if (!c.wantKey.empty()) want["quorvan_relayed_requests_total|" + c.wantKey] += 1;
  }
  const auto page = flatten(m.Collect({}));
  for (const auto& [key, value] : page) {
    if (!key.starts_with("quorvan_relayed_requests_total|")) continue;
    SCOPED_TRACE(key);
    EXPECT_EQ(value, want.contains(key) ? want[key] : 0);
  }
  // Every transport and class is on the page from the start, so rates never miss a series.
  EXPECT_EQ(page.count("quorvan_relayed_requests_total|transport=quic|code=5xx"), 1u);
  // Bytes count for all ten calls, the carrier one included: ten times 10 in is 100, and ten times
  // 100 out is 1000.
  EXPECT_EQ(page.at("quorvan_relayed_bytes_total|direction=in"), 100);
  EXPECT_EQ(page.at("quorvan_relayed_bytes_total|direction=out"), 1000);
}

TEST(ServerMetrics, ReasonsTunnelsAndStoreCalls) {
  ServerMetrics m;
  m.streams.Opened();
  m.streams.Refused(StreamMetrics::Refusal::kPerAddress);
  m.streams.Refused(StreamMetrics::Refusal::kPerAddress);
  m.handshakes.Begun();
  m.handshakes.Failed(HandshakeMetrics::Failure::kBadToken);
  m.signIn.CodeFailed(SignInMetrics::CodeFailure::kSend);
  m.signIn.SignedIn();
  m.storeCalls.Observe(0.003);
  // ws and tcp take the first and last of the three counts. A refusal reason that was never used
  // still shows as zero, and 0.003 s lands in the 0.005 bucket but not in the 0.0025 one.
  const auto page = flatten(m.Collect({2, 0, 1}));
  EXPECT_EQ(page.at("quorvan_tunnels|transport=ws"), 2);
  EXPECT_EQ(page.at("quorvan_tunnels|transport=tcp"), 1);
  EXPECT_EQ(page.at("quorvan_streams_opened_total"), 1);
  EXPECT_EQ(page.at("quorvan_streams_refused_total|reason=per_address_limit"), 2);
  EXPECT_EQ(page.at("quorvan_streams_refused_total|reason=quota"), 0);
  EXPECT_EQ(page.at("quorvan_handshakes_total"), 1);
  EXPECT_EQ(page.at("quorvan_handshake_failures_total|reason=bad_token"), 1);
  EXPECT_EQ(page.at("quorvan_signin_code_failures_total|reason=send"), 1);
  EXPECT_EQ(page.at("quorvan_signins_total"), 1);
  EXPECT_EQ(page.at("quorvan_store_call_duration_seconds_count"), 1);
  EXPECT_EQ(page.at("quorvan_store_call_duration_seconds_bucket|le=0.0025"), 0);
  EXPECT_EQ(page.at("quorvan_store_call_duration_seconds_bucket|le=0.005"), 1);
}

// Counting from many threads at once loses nothing (and, under ThreadSanitizer, races with
// the scrape that reads meanwhile).
TEST(ServerMetrics, CountsFromManyThreadsAddUp) {
  ServerMetrics m;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m.relay.Relayed("quic", 200, 1, 2);
        m.storeCalls.Observe(0.5);
      }
    });
  }
  // Twenty scrapes run while the threads are counting; their pages are discarded.
  for (int i = 0; i < 20; ++i) (void)m.Collect({});
  for (auto& t : threads) t.join();
  const auto page = flatten(m.Collect({}));
  EXPECT_EQ(page.at("quorvan_relayed_requests_total|transport=quic|code=2xx"), kThreads * kEach);
  EXPECT_EQ(page.at("quorvan_relayed_bytes_total|direction=out"), 2.0 * kThreads * kEach);
  EXPECT_EQ(page.at("quorvan_store_call_duration_seconds_count"), kThreads * kEach);
  // Comparing doubles exactly holds because every partial sum of 0.5 is a multiple of 0.5 far
  // below 2^53: 4 × 20000 × 0.5 = 40000.
  EXPECT_EQ(page.at("quorvan_store_call_duration_seconds_sum"), 0.5 * kThreads * kEach);
}

}  // namespace
}  // namespace quorvan::metrics
