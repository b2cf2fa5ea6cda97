#pragma once
// Outgoing mail: the Sender interface the portal forwards contact messages through, and its
// SMTP implementation on libcurl. One plain-text UTF-8 message to one recipient per call.
//
// Threading: an SMTP sender holds only its settings; every Send opens its own connection, so
// calls may run concurrently. Send blocks (run it on the blocking pool). Failure: errors are
// returned, never retried or queued.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "mail/message.hpp"

namespace quorvan::mail {

struct SMTPConfig {
  std::string Host;
  std::int64_t Port = 587;  // 0 or less: 587 as well
  std::string User;       // empty: no authentication
  std::string Password;
  std::string From;       // "a@b" or "Name <a@b>"
  bool TLS = true;  // the careful path: connect time limit, certificate checks, AUTH only when offered
};

struct Message {
  std::string To;
  std::string Subject;
  std::string Body;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool Configured() const = 0;
  // `stop` aborts a send in progress.
  virtual Status Send(const Message& msg, std::stop_token stop = {}) = 0;
};

// What a deployment does not set: where the trusted roots are (tests bring their own
// authority) and how long one whole send may take.
struct SMTPOptions {
  std::string CAFile;                          // PEM roots; empty: the system's trust store
  std::chrono::milliseconds Timeout{60'000};   // the whole exchange
};

// "host:port", or "[host]:port" for an IPv6 literal; port 0 or less means 587.
std::string ServerAddress(std::string_view host, std::int64_t port);

class SMTP final : public Sender {
 public:
  explicit SMTP(SMTPConfig cfg, SMTPOptions opts = {});

  // Host and From both non-blank.
  bool Configured() const override;

  // Delivers one message (see BuildMessage). STARTTLS is used whenever the server offers it (the
  // certificate must name Host, TLS 1.2 or later); with credentials, AUTH with the strongest
  // mechanism the server offers that libcurl knows (LOGIN-only servers too), and never over an unencrypted
  // connection to anything but localhost. With TLS set, a server that offers no AUTH gets the
  // mail without authentication; with TLS unset, that fails.
  Status Send(const Message& msg, std::stop_token stop = {}) override;

 private:
  SMTPConfig cfg_;
  SMTPOptions opts_;
};

}  // namespace quorvan::mail
