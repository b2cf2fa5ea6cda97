/*
 * Adapts the sms.ir client to the OTPSender interface: NewSMSIRSender copies four server settings
 * into an smsir::Config, and the sender it returns owns a client built from it and forwards
 * Configured and SendVerify to that client, handing the stop token on.
 */
#include "account/otp_sender.hpp"

#include "smsir/client.hpp"

namespace quorvan::account {

namespace {

class smsirSender : public OTPSender {
 public:
  explicit smsirSender(smsir::Config cfg) : client_(std::move(cfg)) {}
  bool Configured() const override { return client_.Configured(); }
  Status SendVerify(std::stop_token stop, std::string_view mobile,
                    std::string_view code) const override {
    return client_.SendVerify(std::move(stop), mobile, code);
  }

 private:
  smsir::Client client_;
};

}  // namespace

std::shared_ptr<OTPSender> NewSMSIRSender(const config::ServerConfig& cfg) {
  smsir::Config c;
  c.APIKey = cfg.SMSIRAPIKey;
  c.TemplateID = cfg.SMSIRTemplateID;
  c.ParamName = cfg.SMSIROTPParam;
  c.BaseURL = cfg.SMSIRBaseURL;
  return std::make_shared<smsirSender>(std::move(c));
}

}  // namespace quorvan::account
