/*
 * Formats log records as key=value lines and hands them to a sink. Each Logger holds a Shared
 * block (level, sink, clock, mutex) that its copies share, and a prefix of its own with the
 * attributes added by With. LogAll filters by level, reads the clock, formats the whole record
 * outside the lock, and then passes it to the sink under the mutex. FormatTime writes the time
 * with a given offset; localOffset gets that offset from localtime_r.
 */
#include "log/logger.hpp"

#include "common/file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "log/text.hpp"

namespace quorvan::log {
namespace {

// NeedsQuoting decides the form: "demo" is written as it stands, and "tunnel registered" is
// written quoted.
void appendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// The leading space makes " key=value"; records and With's prefix both use this, so a prefix looks
// the same as the record's own attributes.
void appendAttr(std::string& out, const Attr& a) {
  out.push_back(' ');
  appendText(out, a.key);
  out.push_back('=');
  appendText(out, a.value.Text());
}

// tm_gmtoff is seconds east of UTC: +03:30 is 12600. If localtime_r fails the offset is 0, and
// FormatTime then writes "Z". It is looked up for each record's own time, so a change of zone
// offset shows from the next record on.
std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string formatRecord(std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset,
                         Level level, std::string_view msg, std::string_view prefix,
                         std::span<const Attr> attrs) {
  // The order is time, level, msg, With's prefix, then the record's own attributes.
  std::string record = "time=" + FormatTime(time, utcOffset);
  record += " level=";
  record += LevelName(level);
  record += " msg=";
  appendText(record, msg);
  record += prefix;
  for (const Attr& a : attrs) appendAttr(record, a);
  record.push_back('\n');
  return record;
}

}  // namespace

// Only ASCII letters are lowered, so "WARN" gives warn while "warning" and "" give info.
Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached for a value outside the four levels, such as the 1000 that Discard uses.
  return "INFO";
}

std::string Value::Text() const {
  struct Visitor {
    // One overload for each alternative of v_; strings are returned raw, and quoting happens later
    // in appendText.
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

Sink StdoutSink() {
  // A record that cannot be written has nowhere left to be reported.
  return [](std::string_view record) { (void)WriteAll(STDOUT_FILENO, record, "stdout"); };
}

struct Logger::Shared {
  Level level;
  Sink sink;
  Clock clock;
  std::mutex mu;  // one record at a time reaches the sink
};

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->level = options.level;
  shared_->sink = options.sink ? std::move(options.sink) : StdoutSink();
  shared_->clock = options.clock ? std::move(options.clock)
                                 : Clock([] { return std::chrono::system_clock::now(); });
}

Logger Logger::Discard() {
  // Above every level, so nothing is even formatted.
  return Logger(
      Options{.level = static_cast<Level>(1000), .sink = [](std::string_view) {}, .clock = {}});
}

// Compares the numbers, -4 < 0 < 4 < 8: an info logger writes INFO, WARN and ERROR records and
// drops DEBUG.
bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(shared_->level);
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  LogAll(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::LogAll(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  const auto now = shared_->clock();
  // Formatting happens before the lock, so threads format in parallel and only the sink call is
  // serialised.
  const std::string record = formatRecord(now, localOffset(now), level, msg, prefix_, attrs);
  std::lock_guard lock(shared_->mu);
  shared_->sink(record);
}

Logger Logger::With(Attrs attrs) const {
  // The copy shares Shared through the shared_ptr and extends only its own prefix, so With calls
  // add up: With({{"transport","quic"}}) adds " transport=quic".
  Logger copy = *this;
  for (const Attr& a : attrs) appendAttr(copy.prefix_, a);
  return copy;
}

std::string FormatRecord(std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset,
                         Level level, std::string_view msg, Attrs attrs) {
  return formatRecord(time, utcOffset, level, msg, {},
                      std::span<const Attr>(attrs.begin(), attrs.size()));
}

std::string FormatTime(std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  // Floor to milliseconds, then to seconds, so millis stays within 0..999 even before the epoch.
  // The seconds are shifted by the offset and read with gmtime_r, so no time zone is consulted
  // here: 12:00:00.123 UTC with offset 12600 gives 15:30:00.123+03:30.
  const auto ms = floor<milliseconds>(time);
  const auto secs = floor<seconds>(ms);
  const auto millis = (ms - secs).count();
  const std::time_t shifted = system_clock::to_time_t(secs + utcOffset);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(millis));
  std::string out(buf, static_cast<std::size_t>(n));
  const long off = static_cast<long>(utcOffset.count());
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is written apart from the magnitude: a=12600 gives 3 hours and (12600/60)%60 = 30
    // minutes, and -18000 gives "-05:00". Any seconds in the offset are dropped.
    const long a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                      (a / 60) % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quorvan::log
