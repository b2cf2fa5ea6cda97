#pragma once
// The program's logger: one text line per record, made of space-separated key=value pairs:
//   time=2026-01-02T15:04:05.123+03:30 level=INFO msg="tunnel registered" subdomain=demo user_id=7
// "time" is local time (RFC 3339, milliseconds, zone offset; "Z" at UTC), then "level"
// (DEBUG, INFO, WARN, ERROR), "msg", then the attributes in the order given. A key or value
// that is empty or holds a blank, "=", a quote, a control or non-printable character is
// written in double quotes with Go-style escapes.
//
// Usage:
//   log::Logger logger(log::Options{.level = log::ParseLevel(cfg.LogLevel)});
//   logger.Info("tunnel registered", {{"subdomain", sub}, {"user_id", id}});
//   auto sessionLog = logger.With({{"transport", "quic"}});   // attributes on every record
//
// Threading: a Logger may be used from any thread; records are formatted by the caller and
// handed to the sink whole, one record at a time, so lines never interleave. The default sink
// writes each record with a single write(2) on standard output (retrying a short write).
// Lifetime: Logger is a cheap copyable handle; copies and With() share the sink.
// Failure: logging never fails; write errors on the sink are dropped.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace quorvan::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// LOG_LEVEL: "debug", "warn", "error" in any letter case; anything else is info.
Level ParseLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute value: text, integers, bools, doubles, durations (Go's form: "1.5s") or an
// Error (its message).
class Value {
 public:
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}
  Value(bool b) : v_(b) {}
  Value(char) = delete;  // ambiguous: a character or a number
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>) Value(U u)
      : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const quorvan::Error& e) : v_(e.Message()) {}

  // The value's text before quoting ("7", "true", "1.5s", the string itself).
  std::string Text() const;

 private:
  std::variant<std::string, std::int64_t, std::uint64_t, bool, double, std::chrono::nanoseconds> v_;
};

struct Attr {
  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Receives one whole record, line feed included. Calls are serialised by the logger.
using Sink = std::function<void(std::string_view record)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Writes records to standard output (fd 1), one write per record.
Sink StdoutSink();

struct Options {
  Level level = Level::kInfo;
  Sink sink;    // empty: StdoutSink()
  Clock clock;  // empty: the system clock
};

class Logger {
 public:
  Logger();  // info level, standard output
  explicit Logger(Options options);
  // Drops every record (for tests and tools that want silence).
  static Logger Discard();

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }
  // The same with attributes gathered at run time (a list whose length varies).
  void LogAll(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  // A logger that writes `attrs` after "msg" on every record, before the record's own.
  Logger With(Attrs attrs) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::string prefix_;  // pre-formatted " key=value" pairs from With()
};

// A record's text, line feed included; `utcOffset` is the local zone's offset for `time`.
std::string FormatRecord(std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset,
                         Level level, std::string_view msg, Attrs attrs);
// RFC 3339 with milliseconds: "2026-01-02T15:04:05.123+03:30", or "…Z" at offset zero.
std::string FormatTime(std::chrono::system_clock::time_point time, std::chrono::seconds utcOffset);

}  // namespace quorvan::log
