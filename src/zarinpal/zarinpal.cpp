/*
 * Client for the payment gateway's v4 REST calls. Request and Verify each check the merchant id,
 * build a JSON payload and pass it to post. post sends the payload through curl with the client's
 * timeout, stop token and CA file, then decodes the body with decodeAnswer. An answer whose code
 * is not a success code becomes an error text built by refusalText. URLs come from base, which
 * prefers the operator's BaseURL, then the sandbox host, then whichever production host the caller
 * names.
 */
#include "zarinpal/zarinpal.hpp"

#include <nlohmann/json.hpp>

#include "curl/easy.hpp"
#include "zarinpal/answer.hpp"
#include "zarinpal/codes.hpp"
#include "common/text.hpp"

namespace quorvan::zarinpal {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kAPIPath = "/pg/v4/payment/";
constexpr std::string_view kStartPayPath = "/pg/StartPay/";
constexpr std::string_view kNotConfigured =
    "پرداخت فعال نیست — ZARINPAL_MERCHANT_ID تنظیم نشده";
// Far above any real answer; a longer one is cut and then fails to decode.
constexpr std::size_t kMaxAnswer = 4 << 20;

// "code=-9 msg=…", with the code's meaning when it has a known one.
std::string refusalText(std::string_view call, const answerData& d) {
  // With code -11 the text gets the table's meaning after a dash. With code 0, from an answer with
  // neither data nor refusal, only code and message appear.
  std::string text = "زرینپال " + std::string(call) + ": code=" + std::to_string(d.code) +
                     " msg=" + d.message;
  if (std::string_view meaning = CodeText(d.code); !meaning.empty()) {
    text += " — ";
    text += meaning;
  }
  return text;
}

}  // namespace

Client::Client(std::string merchantID, bool sandbox, Options opts)
    : MerchantID(std::move(merchantID)), Sandbox(sandbox), opts_(std::move(opts)) {
  // A whitespace-only BaseURL counts as unset. Trailing slashes are stripped because every
  // appended path starts with '/', so a base ending in '/' would otherwise give '//'. Surrounding
  // spaces on a non-blank value are kept.
  if (TrimSpace(opts_.BaseURL).empty()) opts_.BaseURL.clear();
  while (opts_.BaseURL.ends_with('/')) opts_.BaseURL.pop_back();
}

bool Client::Configured() const { return !TrimSpace(MerchantID).empty(); }

std::string Client::base(std::string_view gatewayHost) const {
  if (!opts_.BaseURL.empty()) return opts_.BaseURL;
  // In sandbox one host serves both the API and the payment page, so gatewayHost is ignored.
  return std::string(Sandbox ? kSandboxHost : gatewayHost);
}

std::string Client::requestURL(std::string_view last) const {
  // The API host (or override), then the fixed v4 payment path, then `last`.
  return base(kProductionAPI) + std::string(kAPIPath) + std::string(last);
}

std::string Client::startPayURL(std::string_view authority) const {
  // Same base rule as the API, but the production default is the payment-page host, not the API
  // host.
  return base(kProductionPayPage) + std::string(kStartPayPath) + std::string(authority);
}

namespace {

Result<answerData> post(const std::string& url, const json& payload, std::stop_token stop,
                        const Options& opts) {
  const curl::CallOptions call{.timeout = opts.Timeout, .stop = std::move(stop),
                               .caFile = opts.CAFile};
  // Text that is not UTF-8 goes out with replacement characters rather than failing.
  const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  // The body is read up to kMaxAnswer (4 MiB). A transport or timeout failure is returned as is,
  // before any decoding.
  auto answer = curl::PostJSON(url, body, {"Accept: application/json"}, kMaxAnswer, call);
  if (!answer) return Fail(answer.error());
  return decodeAnswer(answer->Body);
}

}  // namespace

Result<Payment> Client::Request(std::stop_token stop, std::int64_t amount,
                                std::string_view callbackURL,
                                std::string_view description) const {
  // Checked first, so an unconfigured client makes no network call.
  if (!Configured()) return Fail(std::string(kNotConfigured));
  json payload;
  payload["merchant_id"] = MerchantID;
  payload["amount"] = amount;
  payload["callback_url"] = callbackURL;
  payload["description"] = description;
  auto d = post(requestURL("request.json"), payload, std::move(stop), opts_);
  if (!d) return Fail(d.error());
  // Only code 100 opens a payment. The returned authority is both stored in Payment and appended
  // to the pay-page URL.
  if (d->code != kCodeOK) {
    return Fail(refusalText("request", *d));
  }
  return Payment{d->authority, startPayURL(d->authority)};
}

Result<std::string> Client::Verify(std::stop_token stop, std::int64_t amount,
                                   std::string_view authority) const {
  if (!Configured()) return Fail(std::string(kNotConfigured));
  json payload;
  payload["merchant_id"] = MerchantID;
  payload["amount"] = amount;
  payload["authority"] = authority;
  auto d = post(requestURL("verify.json"), payload, std::move(stop), opts_);
  if (!d) return Fail(d.error());
  // Code 101 means this authority was verified before. It is accepted, so a repeated callback
  // still yields the reference id.
  if (d->code != kCodeOK && d->code != kCodeAlreadyVerified) {
    return Fail(refusalText("verify", *d));
  }
  // An answer without ref_id gives "0".
  return std::to_string(d->refID);
}

}  // namespace quorvan::zarinpal
