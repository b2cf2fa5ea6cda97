#pragma once
// Errors are values: every fallible operation returns Result<T>. An Error carries the exact
// message text the program defines (callers and peers see it verbatim) and a Kind, so that
// identity errors ("no row", "token limit", end of stream, …) are recognised without comparing
// strings. A layer that passes an error up prefixes it with Wrap("db") -> "db: <text>",
// keeping the kind.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan {

enum class ErrorKind {
  kOther,
  kEof,             // end of stream: the peer finished writing
  kCanceled,        // the operation's cancellation signal (or the process stop) fired
  kDeadline,        // a read/write deadline or time limit passed
  kClosed,          // the object was closed locally
  kReset,           // the peer aborted the stream or connection
  kNoRow,           // a single-row lookup found nothing
  kTokenLimit,      // the plan's API-token limit is reached
  kTunnelLimit,     // the plan's concurrent-tunnel limit is reached
  kInvalidArgument, // the caller's input was rejected
  kProtocol,        // the peer broke the wire protocol
  kRefused,         // the peer understood and said no (a token, a tunnel registration)
  kDuplicate,       // a stored row already holds a value that must be unique
  kConstraint,      // the database refused a write that breaks another of its rules
  kUsage,           // the operator's command line or settings are wrong (exit status 2)
  kBlocked,         // the account may not do this at all
  kQuota,           // an allowance of the plan is used up for now
  kNotAllowed,      // the account's plan does not include this
  kUnavailable,     // refused for now; the same request may succeed later
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // "prefix: message", same kind.
  Error Wrap(std::string_view prefix) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// `return Fail("invalid port");` in any function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Passes a failed result up with a prefix: `return Wrapped(r, "db");`.
template <typename T>
std::unexpected<Error> Wrapped(const Result<T>& failed, std::string_view prefix) {
  return std::unexpected<Error>(failed.error().Wrap(prefix));
}

// The text used for end of stream, matching what peers and logs expect.
inline constexpr std::string_view kEofText = "EOF";
inline Error EofError() { return Error(std::string(kEofText), ErrorKind::kEof); }

}  // namespace quorvan
