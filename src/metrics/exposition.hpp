#pragma once
// Prometheus's text exposition format, version 0.0.4: families of samples in, the scrape's body
// out. Pure: no figures are read here, so every rule of the format is testable on its own.
//
//   # HELP quorvan_relayed_requests_total Requests relayed to a tunnel, by the answer's class.
//   # TYPE quorvan_relayed_requests_total counter
//   quorvan_relayed_requests_total{transport="ws",code="2xx"} 12

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metric.hpp"

namespace quorvan::metrics {

// The Content-Type of the body that WriteText makes.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string suffix;  // added to the family's name: "", "_bucket", "_sum", "_count"
  Labels labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<Sample> samples;
};

// The samples of one histogram: cumulative "_bucket" lines for each bound and "+Inf", then
// "_sum" and "_count", each with `labels` (and "le" on the buckets).
std::vector<Sample> HistogramSamples(const HistogramSnapshot& histogram, const Labels& labels = {});

// Every family with its HELP and TYPE lines, then its samples, in the order given.
std::string WriteText(const std::vector<Family>& families);

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// HELP text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: whole numbers without exponent or fraction, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace quorvan::metrics
