#pragma once
// Text forms shared by the logger and by every message that shows a value "%q"-style: Go's
// strconv.Quote escapes, the quoting decision of a key=value log line, Go's shortest float form
// and Go's duration form ("1m30s", "250ms"). Pure functions, safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::log {

// `s` in double quotes; backslash, quote and every non-printable character escaped (\n, \t,
// \x01, \u00a0, …); bytes that are not valid UTF-8 become \xNN each.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// True when a log value must be quoted: empty, or holding a blank, "=", a quote, a control
// character, a non-printable character or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// Shortest text that reads back as the same double ("0.5", "1e+06", "+Inf", "NaN").
std::string FormatFloat(double v);

// "0s", "1.5s", "2m0s", "1h0m0s", "250ms", "12µs", "-3ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvan::log
