/*
 * Renders metric families as Prometheus text. WriteText emits the HELP and TYPE lines of each
 * family, then one line per sample: name plus suffix, an optional {label="value"} list and the
 * value from FormatValue. HistogramSamples turns a snapshot's per-bucket counts into the
 * cumulative bucket, sum and count samples that a histogram family carries. Label values also
 * escape double quotes, while help text does not.
 */
#include "metrics/exposition.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvan::metrics {

namespace {

std::string_view typeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "untyped";
}

std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return escaped(value, true); }

std::string EscapeHelp(std::string_view help) { return escaped(help, false); }

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[40];
  // Counts stay exact up to 2^53.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  // The shortest form that reads back as the same value ("0.1", not "0.10000000000000001").
  for (int digits = 15; digits < 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    if (std::strtod(buf, nullptr) == value) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

std::vector<Sample> HistogramSamples(const HistogramSnapshot& histogram, const Labels& labels) {
  std::vector<Sample> out;
  out.reserve(histogram.counts.size() + 2);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
    // Each bucket includes all lower ones: counts {2,3,1} with bounds {0.1,1} give le="0.1" 2,
    // le="1" 5 and le="+Inf" 6.
    cumulative += histogram.counts[i];
    Labels withBound = labels;
    withBound.emplace_back("le", i < histogram.bounds.size() ? FormatValue(histogram.bounds[i])
                                                             : std::string("+Inf"));
    out.push_back({"_bucket", std::move(withBound), static_cast<double>(cumulative)});
  }
  out.push_back({"_sum", labels, histogram.sum});
  // _count is the final running total, so it always equals the +Inf bucket.
  out.push_back({"_count", labels, static_cast<double>(cumulative)});
  return out;
}

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (const auto& family : families) {
    out.append("# HELP ").append(family.name).append(" ").append(EscapeHelp(family.help));
    out.append("\n# TYPE ").append(family.name).append(" ").append(typeName(family.type));
    out += '\n';
    for (const auto& sample : family.samples) {
      out.append(family.name).append(sample.suffix);
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out += ',';
          // Label names are written unescaped; only their values pass through EscapeLabelValue.
          out.append(sample.labels[i].first).append("=\"");
          out.append(EscapeLabelValue(sample.labels[i].second)).append("\"");
        }
        out += '}';
      }
      out.append(" ").append(FormatValue(sample.value)).append("\n");
    }
  }
  return out;
}

}  // namespace quorvan::metrics
