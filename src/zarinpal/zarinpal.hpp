#pragma once
// The ZarinPal payment gateway (REST interface v4): open a payment and get its authority, send
// the buyer to the gateway's payment page, and verify the payment when the buyer comes back.
//
// Threading: the client holds only its settings; calls may run concurrently. Request and
// Verify block for up to the time limit (run them on the blocking pool); a stop request aborts
// them. Failure: every failure is an error value whose text the portal shows; nothing is
// logged or retried here. A refusal names the gateway's code and message, whether the gateway
// put them under "data" or (as it does for refusals) under "errors", and the code's Persian
// meaning when it is a known one.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::zarinpal {

// The gateway's own hosts.
inline constexpr std::string_view kProductionAPI = "https://api.zarinpal.com";
inline constexpr std::string_view kProductionPayPage = "https://www.zarinpal.com";
inline constexpr std::string_view kSandboxHost = "https://sandbox.zarinpal.com";
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// Success codes of the gateway: a payment opened or verified, and a payment verified before.
inline constexpr std::int64_t kCodeOK = 100;
inline constexpr std::int64_t kCodeAlreadyVerified = 101;

struct Options {
  // Replaces the gateway's hosts (API and payment page alike), for an operator's proxy or a
  // local stand-in; empty: the production or sandbox hosts by `Sandbox`.
  std::string BaseURL;
  std::chrono::milliseconds Timeout = kDefaultTimeout;  // the whole exchange
  std::string CAFile;  // PEM roots; empty: the system's trust store
};

struct Payment {
  std::string Authority;
  std::string PayURL;  // where the buyer's browser goes
};

class Client {
 public:
  Client(std::string merchantID, bool sandbox, Options opts = {});

  std::string MerchantID;  // ZARINPAL_MERCHANT_ID; blank: payments are off
  bool Sandbox = false;    // ZARINPAL_SANDBOX: the gateway's test environment

  // A merchant identifier that is not blank.
  bool Configured() const;

  // Opens a payment of `amount` rials; the gateway sends the buyer back to `callbackURL`.
  Result<Payment> Request(std::stop_token stop, std::int64_t amount, std::string_view callbackURL,
                          std::string_view description) const;
  // Verifies the payment of `authority`; `amount` must be the one it was opened with. Returns
  // the gateway's reference id in decimal.
  Result<std::string> Verify(std::stop_token stop, std::int64_t amount,
                             std::string_view authority) const;

  // The API URL ending in `last` ("request.json", "verify.json"), and the payment page of an
  // authority.
  std::string requestURL(std::string_view last) const;
  std::string startPayURL(std::string_view authority) const;

 private:
  std::string base(std::string_view gatewayHost) const;

  Options opts_;
};

// Configured() of a client that may be absent.
inline bool Configured(const Client* c) { return c != nullptr && c->Configured(); }

}  // namespace quorvan::zarinpal
