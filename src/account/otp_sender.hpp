#pragma once
// What the sign-in flow needs of an SMS gateway, and the sms.ir client seen as one; the
// server builds it once and hands it to the portal.

#include <memory>
#include <stop_token>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"

namespace quorvan::account {

// SendVerify blocks (the portal runs it on its blocking pool) and ends early when `stop` is
// requested.
class OTPSender {
 public:
  virtual ~OTPSender() = default;
  virtual bool Configured() const = 0;
  virtual Status SendVerify(std::stop_token stop, std::string_view mobile,
                            std::string_view code) const = 0;
};

// The sms.ir verify client built from the settings (SMSIR_API_KEY, SMSIR_TEMPLATE_ID,
// SMSIR_OTP_PARAM, SMSIR_BASE_URL).
std::shared_ptr<OTPSender> NewSMSIRSender(const config::ServerConfig& cfg);

}  // namespace quorvan::account
