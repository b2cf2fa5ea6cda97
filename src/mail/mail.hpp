#pragma once
// Stand-in until the SMTP sender lands: the Sender interface and a sender that is configured
// only when host and from are set.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace quorvan::mail {

struct Message {
  std::string To;
  std::string Subject;
  std::string Body;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool Configured() const = 0;
  virtual Status Send(const Message& message) = 0;
};

struct SMTPConfig {
  std::string Host;
  std::int64_t Port = 587;
  std::string User;
  std::string Password;
  std::string From;
  bool TLS = true;
};

class SMTP : public Sender {
 public:
  explicit SMTP(SMTPConfig cfg) : cfg_(std::move(cfg)) {}
  bool Configured() const override { return !cfg_.Host.empty() && !cfg_.From.empty(); }
  Status Send(const Message&) override { return Fail("smtp not configured"); }

 private:
  SMTPConfig cfg_;
};

}  // namespace quorvan::mail
