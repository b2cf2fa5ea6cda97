/*
 * Implements counting and collection for the server's metric groups. Counting calls bump Counter
 * members, indexed by an enum or by a position in a fixed label array. Each Collect appends Family
 * values in a set order, with one sample for every label value even when it is zero.
 * ServerMetrics::Collect puts the live tunnel gauges first, then each group's families, then the
 * store call histogram.
 */
#include "metrics/server_metrics.hpp"

#include <string>

namespace quorvan::metrics {

namespace {

// One counter family with one label whose values are `values`, counted by `counters`.
template <std::size_t N>
Family labelled(std::string name, std::string help, std::string label,
                const std::array<std::string_view, N>& values,
                const std::array<Counter, N>& counters) {
  // Sample i carries values[i] as its label value and counters[i] as its value, so the two arrays
  // must list reasons in the same order as the enum that indexes the counters.
  Family family{std::move(name), std::move(help), Type::kCounter, {}};
  for (std::size_t i = 0; i < N; ++i) {
    family.samples.push_back(
        {"", {{label, std::string(values[i])}}, static_cast<double>(counters[i].Value())});
  }
  return family;
}

Family single(std::string name, std::string help, const Counter& counter) {
  return {std::move(name), std::move(help), Type::kCounter,
          {{"", {}, static_cast<double>(counter.Value())}}};
}

// An unknown name returns kTransports.size(), one past the last index, which Relayed takes to mean
// no transport.
std::size_t transportIndex(std::string_view transport) {
  for (std::size_t i = 0; i < kTransports.size(); ++i) {
    if (kTransports[i] == transport) return i;
  }
  return kTransports.size();
}

}  // namespace

void RelayMetrics::Relayed(std::string_view transport, int status, std::uint64_t in,
                           std::uint64_t out) {
  // Bytes are added before the transport is checked, so a connection on an unknown transport still
  // counts toward the byte totals but toward no request counter.
  bytesIn_.Add(in);
  bytesOut_.Add(out);
  const std::size_t t = transportIndex(transport);
  if (t == kTransports.size()) return;
  // Status 200 gives 200/100-1 = 1, "2xx", and 599 gives 4, "5xx". A status of 0 or anything
  // outside 100..599 goes to the last index, "none".
  const std::size_t code = status >= 100 && status <= 599 ? static_cast<std::size_t>(status / 100 - 1)
                                                          : kCodes.size() - 1;
  requests_[t][code].Add();
}

void RelayMetrics::Collect(std::vector<Family>& out) const {
  Family requests{"quorvan_relayed_requests_total",
                  "Connections relayed to a tunnel, by transport and the class of the answer's "
                  "status (none: the answer had no status line).",
                  Type::kCounter, {}};
  // Every transport and class pair gets a sample, 3 x 6 = 18 in all, so a series exists before its
  // first count.
  for (std::size_t t = 0; t < kTransports.size(); ++t) {
    for (std::size_t c = 0; c < kCodes.size(); ++c) {
      requests.samples.push_back({"",
                                  {{"transport", std::string(kTransports[t])},
                                   {"code", std::string(kCodes[c])}},
                                  static_cast<double>(requests_[t][c].Value())});
    }
  }
  out.push_back(std::move(requests));
  out.push_back({"quorvan_relayed_bytes_total",
                 "Bytes relayed between visitors and tunnels (in: from the visitor, out: to it).",
                 Type::kCounter,
                 {{"", {{"direction", "in"}}, static_cast<double>(bytesIn_.Value())},
                  {"", {{"direction", "out"}}, static_cast<double>(bytesOut_.Value())}}});
}

void StreamMetrics::Collect(std::vector<Family>& out) const {
  out.push_back(single("quorvan_streams_opened_total",
                       "Streams opened to tunnels for public requests.", opened_));
  out.push_back(labelled("quorvan_streams_refused_total",
                         "Public requests for a tunnel refused before a stream was opened.",
                         "reason", kReasons, refused_));
}

void HandshakeMetrics::Collect(std::vector<Family>& out) const {
  out.push_back(single("quorvan_handshakes_total",
                       "Control handshakes begun by tunnel connections.", begun_));
  out.push_back(single("quorvan_handshakes_registered_total",
                       "Control handshakes that ended with a registered tunnel.", registered_));
  out.push_back(labelled("quorvan_handshake_failures_total",
                         "Control handshakes that ended without a tunnel.", "reason", kReasons,
                         failed_));
}

void SignInMetrics::Collect(std::vector<Family>& out) const {
  out.push_back(single("quorvan_signin_codes_sent_total",
                       "Sign-in codes sent (or logged in development mode).", codesSent_));
  out.push_back(labelled("quorvan_signin_code_failures_total",
                         "Sign-in code requests that sent no code.", "reason", kCodeReasons,
                         codeFailed_));
  out.push_back(single("quorvan_signins_total", "Sign-ins that made a login session.", signIns_));
  out.push_back(labelled("quorvan_signin_failures_total",
                         "Sign-in code checks that made no login session.", "reason", kReasons,
                         failed_));
}

// Upper bounds in seconds, ascending, from 100 microseconds to 2.5 seconds.
std::vector<double> StoreCallBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
          0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
}

// Families come in a fixed order: live tunnels, relay, streams, handshakes, sign-in, then store
// call durations.
std::vector<Family> ServerMetrics::Collect(const TunnelCounts& tunnels) const {
  std::vector<Family> out;
  Family live{"quorvan_tunnels", "Live tunnels by transport.", Type::kGauge, {}};
  for (std::size_t t = 0; t < kTransports.size(); ++t) {
    // tunnels[t] is exported under the name kTransports[t], so the caller must fill the array in
    // that order.
    live.samples.push_back(
        {"", {{"transport", std::string(kTransports[t])}}, static_cast<double>(tunnels[t])});
  }
  out.push_back(std::move(live));
  relay.Collect(out);
  streams.Collect(out);
  handshakes.Collect(out);
  signIn.Collect(out);
  out.push_back({"quorvan_store_call_duration_seconds",
                 "Store calls from their hand-over to the store's thread to their answer.",
                 Type::kHistogram, HistogramSamples(storeCalls.Snapshot())});
  return out;
}

}  // namespace quorvan::metrics
