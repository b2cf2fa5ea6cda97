/*
 * Checks the text exposition writer. WriteText prints each Family in vector order as a HELP line,
 * a TYPE line and then one line per sample, made of the name plus suffix and the labels in the
 * order given. Help text goes through EscapeHelp, label values through EscapeLabelValue and values
 * through FormatValue. HistogramSamples turns a Histogram snapshot into cumulative _bucket samples
 * with an le label, followed by _sum and _count.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvan::metrics {
namespace {

// A sample with an empty suffix and no labels prints as the bare family name, and a zero value is
// still printed, as the quic line shows.
TEST(Exposition, FamiliesWithHelpTypeAndLabelledSamples) {
  const std::vector<Family> families = {
      {"quorvan_tunnels", "Live tunnels.", Type::kGauge,
       {{"", {{"transport", "ws"}}, 2}, {"", {{"transport", "quic"}}, 0}}},
      {"quorvan_streams_opened_total", "Streams opened.", Type::kCounter, {{"", {}, 7}}},
      {"quorvan_relayed_requests_total", "Requests.", Type::kCounter,
       {{"", {{"transport", "tcp"}, {"code", "5xx"}}, 3}}},
  };
  EXPECT_EQ(WriteText(families),
            "# HELP quorvan_tunnels Live tunnels.\n"
            "# TYPE quorvan_tunnels gauge\n"
            "quorvan_tunnels{transport=\"ws\"} 2\n"
            "quorvan_tunnels{transport=\"quic\"} 0\n"
            "# HELP quorvan_streams_opened_total Streams opened.\n"
            "# TYPE quorvan_streams_opened_total counter\n"
            "quorvan_streams_opened_total 7\n"
            "# HELP quorvan_relayed_requests_total Requests.\n"
            "# TYPE quorvan_relayed_requests_total counter\n"
            "quorvan_relayed_requests_total{transport=\"tcp\",code=\"5xx\"} 3\n");
}

TEST(Exposition, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string name, in, label, help;
  };
  // The "all" case is backslash, quote, line feed. A label value escapes all three, while help
  // text escapes only the backslash and the line feed and leaves the quote as it is. UTF-8 bytes
  // pass through either way.
  const Case cases[] = {
      {"plain", "ws", "ws", "ws"},
      {"quote", R"(a"b)", R"(a\"b)", R"(a"b)"},
      {"backslash", R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"line feed", "a\nb", R"(a\nb)", R"(a\nb)"},
      {"all", "\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
      {"utf-8 stays", "تانل", "تانل", "تانل"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(EscapeHelp(c.in), c.help);
  }
  const std::vector<Family> families = {
      {"m", "line one\nline two", Type::kCounter, {{"", {{"l", "x\"y\nz"}}, 1}}}};
  EXPECT_EQ(WriteText(families),
            "# HELP m line one\\nline two\n# TYPE m counter\nm{l=\"x\\\"y\\nz\"} 1\n");
}

TEST(Exposition, FormatsValues) {
  struct Case {
    double in;
    std::string want;
  };
  // Whole values print without a fraction or exponent, even at 1e15. 0.1 prints as 0.1 and not as
  // a long binary expansion, and infinities and NaN use the +Inf, -Inf and NaN spellings.
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1e15, "1000000000000000"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.in), c.want);
  }
}

// Traced: 0.125 and 0.25 are at most 0.25, giving 2; 0.375 brings the 0.5 bucket to 3; the two
// 0.75s bring the 1 bucket to 5; 3.0 exceeds every bound, so only +Inf reaches 6. The sum is
// 0.125+0.25+0.375+0.75+0.75+3 = 5.25, and le goes after the caller's labels.
TEST(Exposition, HistogramBucketsAreCumulativeEndingInInfWithSumAndCount) {
  Histogram histogram({0.25, 0.5, 1});
  // On a bound counts in that bound's bucket; above every bound only in +Inf.
  for (double v : {0.125, 0.25, 0.375, 0.75, 0.75, 3.0}) histogram.Observe(v);
  const std::vector<Family> families = {
      {"quorvan_store_call_duration_seconds", "Store calls.", Type::kHistogram,
       HistogramSamples(histogram.Snapshot(), {{"op", "x"}})}};
  EXPECT_EQ(WriteText(families),
            "# HELP quorvan_store_call_duration_seconds Store calls.\n"
            "# TYPE quorvan_store_call_duration_seconds histogram\n"
            "quorvan_store_call_duration_seconds_bucket{op=\"x\",le=\"0.25\"} 2\n"
            "quorvan_store_call_duration_seconds_bucket{op=\"x\",le=\"0.5\"} 3\n"
            "quorvan_store_call_duration_seconds_bucket{op=\"x\",le=\"1\"} 5\n"
            "quorvan_store_call_duration_seconds_bucket{op=\"x\",le=\"+Inf\"} 6\n"
            "quorvan_store_call_duration_seconds_sum{op=\"x\"} 5.25\n"
            "quorvan_store_call_duration_seconds_count{op=\"x\"} 6\n");
}

// Two bounds give buckets 1, 2 and +Inf plus _sum and _count, five samples in all, each of them
// zero. With no labels passed, le is the only label.
TEST(Exposition, EmptyHistogramStillHasEveryBucket) {
  Histogram histogram({1, 2});
  const auto samples = HistogramSamples(histogram.Snapshot());
  ASSERT_EQ(samples.size(), 5u);
  EXPECT_EQ(samples[2].labels.back(), (std::pair<std::string, std::string>("le", "+Inf")));
  for (const auto& s : samples) EXPECT_EQ(s.value, 0) << s.suffix;
}

}  // namespace
}  // namespace quorvan::metrics
