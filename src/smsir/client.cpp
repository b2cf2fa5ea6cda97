/*
 * Sends a sign-in code through the gateway's template endpoint and turns the HTTP outcome into a
 * Status. The constructor fills a blank parameter name or base URL with the defaults. Configured
 * gates every send, and VerifyURL builds the endpoint from the base. SendVerify builds the JSON
 * body and posts it with the API key header and a cap on the answer size. It then decodes the body
 * and picks a message by HTTP status, using safeMessage to bound any gateway text it passes on.
 */
#include "smsir/client.hpp"

#include <nlohmann/json.hpp>

#include "curl/easy.hpp"
#include "smsir/answer.hpp"
#include "common/text.hpp"

namespace quorvan::smsir {
namespace {

// Cap in bytes on the answer body handed to PostJSON: 1 << 20 is 1,048,576.
constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::size_t kMaxMessageBytes = 120;

// Trims the gateway text and cuts it to 120 bytes, or falls back to the number when nothing is
// left. For example, a blank message with number 400 gives "code 400".
std::string safeMessage(std::string_view text, std::int64_t number) {
  std::string_view t = TrimSpace(text);
  if (t.size() > kMaxMessageBytes) t = t.substr(0, kMaxMessageBytes);
  if (t.empty()) return "code " + std::to_string(number);
  return std::string(t);
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  if (TrimSpace(cfg_.ParamName).empty()) cfg_.ParamName = kDefaultParamName;
  if (TrimSpace(cfg_.BaseURL).empty()) cfg_.BaseURL = kDefaultBaseURL;
}

bool Client::Configured() const {
  return !TrimSpace(cfg_.APIKey).empty() && cfg_.TemplateID > 0;
}

std::string Client::VerifyURL() const {
  std::string_view base = cfg_.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/send/verify";
}

Status Client::SendVerify(std::stop_token stop, std::string_view mobile,
                          std::string_view code) const {
  if (!Configured()) return Fail("sms.ir not configured");
  const std::string_view to = TrimSpace(mobile);
  const std::string_view value = TrimSpace(code);
  if (to.empty() || value.empty()) return Fail("mobile and code required");

  // ordered_json keeps insertion order, so the body is serialized as mobile, templateId,
  // parameters.
  nlohmann::ordered_json body;
  body["mobile"] = to;
  body["templateId"] = cfg_.TemplateID;
  body["parameters"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"name", cfg_.ParamName}, {"value", value}}});

  const curl::CallOptions call{.timeout = cfg_.Timeout, .stop = std::move(stop),
                               .caFile = cfg_.CAFile};
  // The replace error handler substitutes invalid UTF-8 in the mobile or code instead of letting
  // dump throw.
  auto answer = curl::PostJSON(VerifyURL(), body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                               {"Accept: application/json", "X-API-KEY: " + cfg_.APIKey},
                               kMaxAnswer, call);
  if (!answer) return Fail(answer.error().Wrap("sms.ir request failed"));

  const apiResponse r = decodeAnswer(answer->Body);
  switch (answer->Status) {
    case 200:
      // On 200 the body decides the result. Status 1 succeeds, and so does a body that decoded to
      // nothing (status 0, no message, as with a non-JSON body). Anything else fails with the
      // gateway's text.
      if (r.status == 1 || (r.status == 0 && r.message.empty())) return {};
      return Fail("sms.ir: " + safeMessage(r.message, r.status));
    case 400:
      // Only 400 carries the gateway's text; 401, 429 and 500 use fixed local messages.
      return Fail("sms.ir: درخواست نامعتبر (" + safeMessage(r.message, 400) + ")");
    case 401:
      return Fail("sms.ir: کلید API نامعتبر است");
    case 429:
      return Fail("sms.ir: محدودیت نرخ ارسال");
    case 500:
      return Fail("sms.ir: خطای سرور پیامک");
    default:
      // Any other status reports its number; a 503 with no message gives "sms.ir: HTTP 503 (code
      // 503)".
      return Fail("sms.ir: HTTP " + std::to_string(answer->Status) + " (" +
                  safeMessage(r.message, answer->Status) + ")");
  }
}

}  // namespace quorvan::smsir
