#include "client/refusal.hpp"

#include <string>

namespace quorvan::client {

namespace proto = protocol;

namespace {

struct Advice {
  std::string_view code;
  std::string_view todo;
};

// The refusals that stay whatever the client does, with what the user can do about them.
constexpr Advice kFinal[] = {
    {proto::kCodeAccountBlocked, "ask the server's administrator to unblock your account"},
    {proto::kCodeFixedSubdomain,
     "run without --subdomain or move to a plan that allows fixed subdomains"},
    {proto::kCodeSubdomainInvalid,
     "choose a --subdomain of 2 to 48 letters, digits and inner hyphens that is not reserved"},
    {proto::kCodeSubdomainTaken, "choose another --subdomain"},
    {proto::kCodeUnsupportedVersion, "use a client release that matches the server"},
    {proto::kCodeAccessInvalid, "correct --basic-auth or --allow-ip"},
};

}  // namespace

Error authRefusal(const proto::ErrorData& answer) {
  return Error("authentication failed: " + answer.Message +
                   "; check --token (or QUORVAN_TOKEN) or create a new API token in your account",
               ErrorKind::kRefused);
}

Error registrationRefusal(const proto::ErrorData& answer) {
  const bool version = answer.Code == proto::kCodeUnsupportedVersion;
  const std::string text =
      (version ? "the server does not speak this client's protocol: " : "tunnel registration: ") +
      answer.Message;
  for (const Advice& advice : kFinal) {
    if (answer.Code == advice.code) {
      return Error(text + "; " + std::string(advice.todo), ErrorKind::kRefused);
    }
  }
  if (answer.Code == proto::kCodeTunnelLimit) return Error(text, ErrorKind::kTunnelLimit);
  return Error(text, ErrorKind::kUnavailable);
}

bool serverRefused(const Error& error) {
  return error.Is(ErrorKind::kRefused) || error.Is(ErrorKind::kTunnelLimit) ||
         error.Is(ErrorKind::kUnavailable);
}

}  // namespace quorvan::client
