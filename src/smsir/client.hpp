#pragma once
// The sms.ir "verify" (template) client: one call that asks the gateway to send a registered
// message template with the sign-in code as its single parameter.
//
// Threading: the client holds only its settings; calls may run concurrently. SendVerify blocks
// for up to the time limit (run it on the blocking pool); a stop request aborts it.
// Failure: every failure is an error value; nothing is logged or retried here.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::smsir {

// The gateway's production API origin.
inline constexpr std::string_view kDefaultBaseURL = "https://api.sms.ir";
inline constexpr std::string_view kDefaultParamName = "CODE";
inline constexpr std::chrono::seconds kDefaultTimeout{15};

struct Config {
  std::string APIKey;          // SMSIR_API_KEY
  std::int64_t TemplateID = 0; // SMSIR_TEMPLATE_ID
  std::string ParamName;       // SMSIR_OTP_PARAM; blank: "CODE"
  std::string BaseURL;         // blank: kDefaultBaseURL (SMSIR_BASE_URL routes through a proxy)
  std::chrono::milliseconds Timeout = kDefaultTimeout;  // the whole exchange
  std::string CAFile;          // PEM roots; empty: the system's trust store
};

class Client {
 public:
  explicit Client(Config cfg);

  // An API key that is not blank and a template identifier above 0.
  bool Configured() const;

  // Sends `code` to `mobile` (both trimmed; the portal passes the 09… national form).
  // Errors: "sms.ir not configured", "mobile and code required", "sms.ir request failed: …"
  // when no answer arrived (the time limit included), and "sms.ir: …" for the gateway's
  // refusals by HTTP status.
  Status SendVerify(std::stop_token stop, std::string_view mobile, std::string_view code) const;

  // The URL SendVerify posts to.
  std::string VerifyURL() const;

 private:
  Config cfg_;
};

}  // namespace quorvan::smsir
