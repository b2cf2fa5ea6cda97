// Phone sign-in: the page's three steps (number, code, names), the three form actions with their
// limiters, code delivery (SMS, or the log in development mode), the signed pending-phone
// cookie and sign-out. Every outcome is a redirect with a message, so the flow works as plain
// form posts without any script.

#include "http/forms.hpp"
#include "http/values.hpp"
#include "phone/phone.hpp"
#include "common/text.hpp"
#include "smsir/client.hpp"
#include "web/handler.hpp"
#include "web/pending.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kExpiredVerification = "جلسه تأیید منقضی شده؛ دوباره کد بگیرید";
constexpr std::string_view kTooManyRequests = "تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید";
constexpr auto kOTPLifetime = std::chrono::minutes(10);
constexpr std::string_view kAuthPurpose = "auth";

// The code step of the sign-in page for `phone`, with an optional success text and the
// cooldown marker.
std::string otpStepURL(std::string_view phone, std::string_view ok = {}, bool cooldown = false) {
  std::string url = "/login?otp=1&phone=" + http::QueryEscape(phone);
  if (!ok.empty()) url += "&ok=" + http::QueryEscape(ok);
  if (cooldown) url += "&cd=1";
  return url;
}

Response toLogin(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/login", key, message));
}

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

asio::awaitable<Result<http::Form>> readFieldsForm(Request& request, std::size_t maxBytes) {
  http::FormLimits limits;
  limits.maxBody = maxBytes;
  limits.maxFieldBytes = maxBytes;
  limits.maxFileBytes = 0;
  co_return co_await http::ReadForm(request, limits);
}

asio::awaitable<http::Form> readActionForm(Request& request) {
  auto form = co_await readFieldsForm(request, 16 * 1024);
  // An unreadable body counts as empty fields: each action then answers with its own message.
  if (!form) co_return http::Form{};
  co_return std::move(*form);
}

void Handler::setPendingPhone(Response& response, std::string_view phone) const {
  setPending(response, pendingValue(pendingKey_, phone, now()));
}

std::optional<std::string> Handler::pendingPhone(const Request& request) const {
  const auto value = pendingCookie(request);
  if (!value) return std::nullopt;
  return parsePending(pendingKey_, *value, now());
}

asio::awaitable<Response> Handler::pageLogin(Request& request) {
  auto user = co_await currentUser(request);
  pageData d = co_await base(user ? &*user : nullptr);
  d.Title = "ورود";
  d.Error = request.QueryValue("err");
  d.OK = request.QueryValue("ok");
  d.OTPStep = request.QueryValue("otp") == "1";
  d.OTPPhone = request.QueryValue("phone");
  d.ProfileStep = request.QueryValue("profile") == "1";
  if (d.ProfileStep) {
    if (auto phone = pendingPhone(request)) {
      d.OTPPhone = *phone;
    } else if (d.Error.empty()) {
      co_return toLogin("err", kExpiredVerification);
    }
  }
  d.OTPResendSec = 60;
  d.OTPCooldown = request.QueryValue("cd") == "1";
  co_return render("login.html", d);
}

asio::awaitable<Status> Handler::deliverOTP(std::string phone, std::string code) {
  const std::string masked = phone::Mask(phone);
  if (sms_->Configured()) {
    auto job = [sms = sms_, stop = stop_.get_token(), phone, code] {
      return sms->SendVerify(stop, phone, code);
    };
    Status sent = co_await blocking_.Run(std::move(job));
    if (sent) co_return Status{};
    Log.Error("otp sms send failed", {{"err", sent.error()}, {"phone", masked}});
    co_return Fail("ارسال پیامک ناموفق بود؛ بعداً دوباره امتحان کنید");
  }
  if (cfg_.DevLogOTP) {
    Log.Warn("SMS.ir not configured — OTP logged (DEV_LOG_OTP)", {{"phone", masked}, {"otp", code}});
    co_return Status{};
  }
  Log.Error("SMS.ir not configured — refusing to pretend SMS was sent", {{"phone", masked}});
  co_return Fail("ارسال پیامک پیکربندی نشده است (SMSIR_API_KEY / SMSIR_TEMPLATE_ID)");
}

asio::awaitable<Response> Handler::apiOTPRequest(Request& request) {
  const http::Form form = co_await readActionForm(request);
  auto phone = phone::Normalize(form.Get("phone"));
  if (!phone) co_return toLogin("err", phone.error().Message());

  // Each limiter that allows records the attempt, even when a later one refuses.
  if (!limits_.otpIPRL.allow(std::string(kOTPIPKey) + clientKey(request))) {
    securityEvent("limit-otp-ip", "rate limit refused", request, {"limiter", "otp-ip"}, *phone);
    co_return toLogin("err", kTooManyRequests);
  }
  if (!limits_.otpPhoneRL.allow(std::string(kOTPPhoneKey) + *phone)) {
    securityEvent("limit-otp-phone", "rate limit refused", request, {"limiter", "otp-phone"},
                  *phone);
    co_return toLogin("err", "برای این شماره زیاد درخواست شده؛ کمی صبر کنید");
  }
  if (!limits_.otpCooldown.allow(std::string(kOTPCooldownKey) + *phone)) {
    // The code sent a moment ago stays valid.
    co_return Response::Redirect(otpStepURL(*phone, "لطفاً کمی صبر کنید و دوباره ارسال کنید", true));
  }
  // Last, so that only texts about to go out count: each one is paid for, and many numbers
  // from many addresses must not spend the operator's money without end.
  if (!limits_.otpHourRL.allow(kOTPHourKey)) {
    if (auto held = securityLog_.Admit(kOTPHourKey)) {
      Log.Warn("sign-in texts per hour reached; code requests refused",
               {{"limit", cfg_.OTPMaxPerHour}, {"suppressed", *held}});
    }
    co_return toLogin("err", kTooManyRequests);
  }

  auto code = co_await store_.Call(&store::Store::CreateOTP, *phone, kAuthPurpose, cfg_.OTPPepper,
                                   std::chrono::system_clock::duration(kOTPLifetime));
  if (!code) co_return toLogin("err", code.error().Message());
  if (Status sent = co_await deliverOTP(*phone, *code); !sent) {
    co_return toLogin("err", sent.error().Message());
  }
  co_return Response::Redirect(otpStepURL(*phone, "کد تأیید پیامک شد"));
}

asio::awaitable<Response> Handler::apiOTPVerify(Request& request) {
  const http::Form form = co_await readActionForm(request);
  const std::string typed = form.Get("phone");
  auto phone = phone::Normalize(typed);
  const std::string code = Trimmed(form.Get("code"));
  if (!phone || code.empty()) {
    const std::string message = !phone ? phone.error().Message() : "شماره یا کد نامعتبر است";
    co_return Response::Redirect(withMessage(otpStepURL(typed), "err", message));
  }
  if (!limits_.authRL.allow(std::string(kOTPVerifyKey) + clientKey(request))) {
    securityEvent("limit-otp-verify", "rate limit refused", request, {"limiter", "otp-verify"},
                  *phone);
    co_return Response::Redirect(withMessage(otpStepURL(*phone), "err",
                                             "تعداد تلاش زیاد است؛ کمی بعد دوباره امتحان کنید"));
  }
  if (Status ok = co_await store_.Call(&store::Store::VerifyOTP, *phone, kAuthPurpose,
                                       cfg_.OTPPepper, code);
      !ok) {
    securityEvent("otp-refused", "sign-in code refused", request, {"err", ok.error()}, *phone);
    co_return Response::Redirect(withMessage(otpStepURL(*phone), "err", ok.error().Message()));
  }
  auto user = co_await store_.Call(&store::Store::GetUserByPhone, *phone);
  if (!user) {
    // A new number: the account is made once the names are given.
    Response r = Response::Redirect("/login?profile=1");
    setPendingPhone(r, *phone);
    co_return r;
  }
  co_return co_await signIn(user->ID, false);
}

asio::awaitable<Response> Handler::signIn(std::int64_t userID, bool clearPendingCookie) {
  auto session = co_await store_.Call(&store::Store::CreateSession, userID, sessionLifetime(),
                                      !secureCookies());
  if (!session) co_return toLogin("err", session.error().Message());
  Response r = Response::Redirect("/app");
  if (clearPendingCookie) clearPending(r);
  setSession(r, *session);
  co_return r;
}

asio::awaitable<Response> Handler::apiCompleteProfile(Request& request) {
  const auto cookie = pendingCookie(request);
  const auto pending = cookie ? readPending(pendingKey_, *cookie, now()) : std::nullopt;
  if (!pending) co_return toLogin("err", kExpiredVerification);
  const std::string& number = pending->phone;
  const http::Form form = co_await readActionForm(request);
  const std::string first = Trimmed(form.Get("first_name"));
  const std::string last = Trimmed(form.Get("last_name"));
  if (first.empty() || last.empty()) {
    co_return Response::Redirect(withMessage("/login?profile=1", "err", "نام و نام خانوادگی لازم است"));
  }
  // From here the value signs someone in or makes an account, so it is spent first: a copy
  // of it (a second tab, a replay) finds it used. A store failure refuses it too.
  if (!co_await store_.Call(&store::Store::SpendPending, pending->digest, pending->expires)) {
    Response r = toLogin("err", kExpiredVerification);
    clearPending(r);
    co_return r;
  }
  // A number that got an account meanwhile just signs in; its names stay as they are.
  if (auto existing = co_await store_.Call(&store::Store::GetUserByPhone, number)) {
    co_return co_await signIn(existing->ID, true);
  }
  auto slug = co_await store_.Call(&store::Store::DefaultPlanSlug);
  const std::string plan = slug && !slug->empty() ? *slug : std::string(store::kPlanFree);
  auto created = co_await store_.Call(&store::Store::CreateUserPhone, number, first, last,
                                      store::kRoleUser, plan);
  if (!created) {
    // The value is spent, so the name step would only lead to the expiry message: the visitor
    // starts again from the number.
    Response r = toLogin("err", created.error().Message());
    clearPending(r);
    co_return r;
  }
  Log.Info("user created", {{"user_id", created->ID}, {"plan", plan}});
  co_return co_await signIn(created->ID, true);
}

asio::awaitable<Response> Handler::handleLogout(Request& request) {
  const std::string id = sessionID(request);
  if (!id.empty()) co_await store_.Call(&store::Store::DeleteSession, id);
  Response r = Response::Redirect("/");
  clearSession(r);
  co_return r;
}

}  // namespace quorvan::web
