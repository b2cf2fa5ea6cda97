#include "zarinpal/zarinpal.hpp"

#include <nlohmann/json.hpp>

#include "curl/easy.hpp"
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

// The fields this client reads from an answer: from "data" when the gateway accepted, from
// "errors" when it refused. Absent or null members keep their zero values; members of the wrong
// type fail the decoding.
struct answerData {
  std::int64_t code = 0;
  std::string message;
  std::string authority;
  std::int64_t refID = 0;
};

Error decodeError(std::string what) { return Error("json: " + std::move(what), ErrorKind::kProtocol); }

Status readFields(const json& obj, std::string_view where, answerData& d) {
  auto field = [&](const char* name, auto& out) -> Status {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    using T = std::decay_t<decltype(out)>;
    const bool ok = std::is_same_v<T, std::string> ? it->is_string() : it->is_number_integer();
    if (!ok) {
      return Fail(decodeError(std::string("cannot decode ") + it->type_name() + " as " +
                              std::string(where) + ".\"" + name + "\""));
    }
    out = it->template get<T>();
    return {};
  };
  for (Status s : {field("code", d.code), field("message", d.message),
                   field("authority", d.authority), field("ref_id", d.refID)}) {
    if (!s) return s;
  }
  return {};
}

// The refusal in "errors": the gateway sends one object, or a list of them of which the first
// is the cause. Null when "errors" holds no refusal.
const json* refusalOf(const json& answer) {
  auto errors = answer.find("errors");
  if (errors == answer.end()) return nullptr;
  if (errors->is_object() && errors->contains("code")) return &*errors;
  if (errors->is_array() && !errors->empty() && errors->front().is_object() &&
      errors->front().contains("code")) {
    return &errors->front();
  }
  return nullptr;
}

Result<answerData> decodeAnswer(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(decodeError(e.what()));
  }
  if (!j.is_object()) return Fail(decodeError(std::string("cannot decode ") + j.type_name() + " as the answer object"));
  answerData d;
  auto data = j.find("data");
  const bool noData = data == j.end() || data->is_null() || (data->is_array() && data->empty());
  // A refusal comes with "data": [] and its code under "errors"; a "data" object always wins.
  if (noData) {
    const json* refusal = refusalOf(j);
    if (refusal != nullptr) {
      if (Status s = readFields(*refusal, "\"errors\"", d); !s) return Fail(s.error());
      return d;
    }
    if (data == j.end() || data->is_null()) return d;
  }
  if (!data->is_object()) {
    return Fail(decodeError(std::string("cannot decode ") + data->type_name() + " as \"data\""));
  }
  if (Status s = readFields(*data, "\"data\"", d); !s) return Fail(s.error());
  return d;
}

// "code=-9 msg=…", with the code's meaning when it has a known one.
std::string refusalText(std::string_view call, const answerData& d) {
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
  if (TrimSpace(opts_.BaseURL).empty()) opts_.BaseURL.clear();
  while (opts_.BaseURL.ends_with('/')) opts_.BaseURL.pop_back();
}

bool Client::Configured() const { return !TrimSpace(MerchantID).empty(); }

std::string Client::base(std::string_view gatewayHost) const {
  if (!opts_.BaseURL.empty()) return opts_.BaseURL;
  return std::string(Sandbox ? kSandboxHost : gatewayHost);
}

std::string Client::requestURL(std::string_view last) const {
  return base(kProductionAPI) + std::string(kAPIPath) + std::string(last);
}

std::string Client::startPayURL(std::string_view authority) const {
  return base(kProductionPayPage) + std::string(kStartPayPath) + std::string(authority);
}

namespace {

Result<answerData> post(const std::string& url, const json& payload, std::stop_token stop,
                        const Options& opts) {
  const curl::CallOptions call{.timeout = opts.Timeout, .stop = std::move(stop),
                               .caFile = opts.CAFile};
  // Text that is not UTF-8 goes out with replacement characters rather than failing.
  const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = curl::PostJSON(url, body, {"Accept: application/json"}, kMaxAnswer, call);
  if (!answer) return Fail(answer.error());
  return decodeAnswer(answer->Body);
}

}  // namespace

Result<Payment> Client::Request(std::stop_token stop, std::int64_t amount,
                                std::string_view callbackURL,
                                std::string_view description) const {
  if (!Configured()) return Fail(std::string(kNotConfigured));
  json payload;
  payload["merchant_id"] = MerchantID;
  payload["amount"] = amount;
  payload["callback_url"] = callbackURL;
  payload["description"] = description;
  auto d = post(requestURL("request.json"), payload, std::move(stop), opts_);
  if (!d) return Fail(d.error());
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
  if (d->code != kCodeOK && d->code != kCodeAlreadyVerified) {
    return Fail(refusalText("verify", *d));
  }
  return std::to_string(d->refID);
}

}  // namespace quorvan::zarinpal
