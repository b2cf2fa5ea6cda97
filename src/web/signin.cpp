// Phone sign-in: the page's three steps (number, code, names), the three form actions with their
// limiters, code delivery (SMS, or the log in development mode), the signed pending-phone
// cookie and sign-out. Every outcome is a redirect with a message, so the flow works as plain
// form posts without any script.

#include "http/forms.hpp"
#include "http/values.hpp"
#include "phone/phone.hpp"
#include "web/public_views.hpp"
#include "common/text.hpp"
#include "web/pending.hpp"
#include "web/signin_area.hpp"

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

}  // namespace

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

SignInArea::SignInArea(Services s)
    : s_(std::move(s)),
      pendingKey_(pendingCookieKey(s_.cfg.OTPPepper)),
      counted_(s_.metrics != nullptr ? *s_.metrics : uncounted_) {}

std::chrono::system_clock::time_point SignInArea::now() const {
  return s_.now ? s_.now() : std::chrono::system_clock::now();
}

std::chrono::system_clock::duration SignInArea::sessionLifetime() const {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::hours(24) * s_.cfg.SessionDays);
}

void SignInArea::SetPendingPhone(Response& response, std::string_view phone) const {
  s_.cookies.SetPending(response, pendingValue(pendingKey_, phone, now()));
}

std::optional<std::string> SignInArea::pendingPhone(const Request& request) const {
  const auto value = s_.cookies.PendingCookie(request);
  if (!value) return std::nullopt;
  return parsePending(pendingKey_, *value, now());
}

asio::awaitable<Response> SignInArea::Page(Request& request) {
  ShellView d = co_await s_.shell.PublicPage(request, "ورود", "");
  d.Messages.Error = request.QueryValue("err");
  d.Messages.OK = request.QueryValue("ok");
  LoginPage page;
  page.OTPStep = request.QueryValue("otp") == "1";
  page.OTPPhone = request.QueryValue("phone");
  page.ProfileStep = request.QueryValue("profile") == "1";
  if (page.ProfileStep) {
    if (auto phone = pendingPhone(request)) {
      page.OTPPhone = *phone;
    } else if (d.Messages.Error.empty()) {
      co_return toLogin("err", kExpiredVerification);
    }
  }
  page.OTPResendSec = 60;
  page.OTPCooldown = request.QueryValue("cd") == "1";
  co_return s_.shell.Render("login.html", d, pageView(page));
}

asio::awaitable<Status> SignInArea::deliver(std::string phone, std::string code) {
  const std::string masked = phone::Mask(phone);
  if (s_.sms->Configured()) {
    auto job = [sms = s_.sms, stop = s_.stop, phone, code] {
      return sms->SendVerify(stop, phone, code);
    };
    Status sent = co_await s_.blocking.Run(std::move(job));
    if (sent) co_return Status{};
    s_.log.Error("otp sms send failed", {{"err", sent.error()}, {"phone", masked}});
    co_return Fail("ارسال پیامک ناموفق بود؛ بعداً دوباره امتحان کنید");
  }
  if (s_.cfg.DevLogOTP) {
    s_.log.Warn("SMS.ir not configured — OTP logged (DEV_LOG_OTP)", {{"phone", masked}, {"otp", code}});
    co_return Status{};
  }
  s_.log.Error("SMS.ir not configured — refusing to pretend SMS was sent", {{"phone", masked}});
  co_return Fail("ارسال پیامک پیکربندی نشده است (SMSIR_API_KEY / SMSIR_TEMPLATE_ID)");
}

asio::awaitable<Response> SignInArea::RequestCode(Request& request) {
  const http::Form form = co_await readActionForm(request);
  using CodeFailure = metrics::SignInMetrics::CodeFailure;
  auto phone = phone::Normalize(form.Get("phone"));
  if (!phone) {
    counted_.CodeFailed(CodeFailure::kInvalidPhone);
    co_return toLogin("err", phone.error().Message());
  }

  // Each limiter that allows records the attempt, even when a later one refuses.
  if (!s_.limits.otpIPRL.allow(std::string(kOTPIPKey) + s_.guard.ClientKey(request))) {
    s_.guard.SecurityEvent("limit-otp-ip", "rate limit refused", request, {"limiter", "otp-ip"}, *phone);
    counted_.CodeFailed(CodeFailure::kLimit);
    co_return toLogin("err", kTooManyRequests);
  }
  if (!s_.limits.otpPhoneRL.allow(std::string(kOTPPhoneKey) + *phone)) {
    s_.guard.SecurityEvent("limit-otp-phone", "rate limit refused", request, {"limiter", "otp-phone"},
                  *phone);
    counted_.CodeFailed(CodeFailure::kLimit);
    co_return toLogin("err", "برای این شماره زیاد درخواست شده؛ کمی صبر کنید");
  }
  if (!s_.limits.otpCooldown.allow(std::string(kOTPCooldownKey) + *phone)) {
    // The code sent a moment ago stays valid.
    counted_.CodeFailed(CodeFailure::kLimit);
    co_return Response::Redirect(otpStepURL(*phone, "لطفاً کمی صبر کنید و دوباره ارسال کنید", true));
  }
  // Last, so that only texts about to go out count: each one is paid for, and many numbers
  // from many addresses must not spend the operator's money without end.
  if (!s_.limits.otpHourRL.allow(kOTPHourKey)) {
    if (auto held = s_.lines.Admit(kOTPHourKey)) {
      s_.log.Warn("sign-in texts per hour reached; code requests refused",
               {{"limit", s_.cfg.OTPMaxPerHour}, {"suppressed", *held}});
    }
    counted_.CodeFailed(CodeFailure::kLimit);
    co_return toLogin("err", kTooManyRequests);
  }

  auto code = co_await s_.store.Call(&store::Store::CreateOTP, *phone, kAuthPurpose, s_.cfg.OTPPepper,
                                   std::chrono::system_clock::duration(kOTPLifetime));
  if (!code) {
    counted_.CodeFailed(CodeFailure::kStore);
    co_return toLogin("err", code.error().Message());
  }
  if (Status sent = co_await deliver(*phone, *code); !sent) {
    counted_.CodeFailed(CodeFailure::kSend);
    co_return toLogin("err", sent.error().Message());
  }
  counted_.CodeSent();
  co_return Response::Redirect(otpStepURL(*phone, "کد تأیید پیامک شد"));
}

asio::awaitable<Response> SignInArea::VerifyCode(Request& request) {
  const http::Form form = co_await readActionForm(request);
  const std::string typed = form.Get("phone");
  auto phone = phone::Normalize(typed);
  const std::string code = Trimmed(form.Get("code"));
  using Failure = metrics::SignInMetrics::Failure;
  if (!phone || code.empty()) {
    counted_.Failed(Failure::kInvalidInput);
    const std::string message = !phone ? phone.error().Message() : "شماره یا کد نامعتبر است";
    co_return Response::Redirect(withMessage(otpStepURL(typed), "err", message));
  }
  if (!s_.limits.authRL.allow(std::string(kOTPVerifyKey) + s_.guard.ClientKey(request))) {
    s_.guard.SecurityEvent("limit-otp-verify", "rate limit refused", request, {"limiter", "otp-verify"},
                  *phone);
    counted_.Failed(Failure::kLimit);
    co_return Response::Redirect(withMessage(otpStepURL(*phone), "err",
                                             "تعداد تلاش زیاد است؛ کمی بعد دوباره امتحان کنید"));
  }
  if (Status ok = co_await s_.store.Call(&store::Store::VerifyOTP, *phone, kAuthPurpose,
                                       s_.cfg.OTPPepper, code);
      !ok) {
    s_.guard.SecurityEvent("otp-refused", "sign-in code refused", request, {"err", ok.error()}, *phone);
    counted_.Failed(Failure::kBadCode);
    co_return Response::Redirect(withMessage(otpStepURL(*phone), "err", ok.error().Message()));
  }
  auto user = co_await s_.store.Call(&store::Store::GetUserByPhone, *phone);
  if (!user) {
    // A new number: the account is made once the names are given.
    Response r = Response::Redirect("/login?profile=1");
    SetPendingPhone(r, *phone);
    co_return r;
  }
  co_return co_await signIn(user->ID, false);
}

asio::awaitable<Response> SignInArea::signIn(std::int64_t userID, bool clearPendingCookie) {
  auto session = co_await s_.store.Call(&store::Store::CreateSession, userID, sessionLifetime(),
                                      s_.cookies.PlainSessions());
  if (!session) {
    counted_.Failed(metrics::SignInMetrics::Failure::kStore);
    co_return toLogin("err", session.error().Message());
  }
  counted_.SignedIn();
  Response r = Response::Redirect("/app");
  if (clearPendingCookie) s_.cookies.ClearPending(r);
  s_.cookies.SetSession(r, *session);
  co_return r;
}

asio::awaitable<Response> SignInArea::CompleteProfile(Request& request) {
  const auto cookie = s_.cookies.PendingCookie(request);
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
  if (!co_await s_.store.Call(&store::Store::SpendPending, pending->digest, pending->expires)) {
    Response r = toLogin("err", kExpiredVerification);
    s_.cookies.ClearPending(r);
    co_return r;
  }
  // A number that got an account meanwhile just signs in; its names stay as they are.
  if (auto existing = co_await s_.store.Call(&store::Store::GetUserByPhone, number)) {
    co_return co_await signIn(existing->ID, true);
  }
  auto slug = co_await s_.store.Call(&store::Store::DefaultPlanSlug);
  const std::string plan = slug && !slug->empty() ? *slug : std::string(store::kPlanFree);
  auto created = co_await s_.store.Call(&store::Store::CreateUserPhone, number, first, last,
                                      store::kRoleUser, plan);
  if (!created) {
    // The value is spent, so the name step would only lead to the expiry message: the visitor
    // starts again from the number.
    Response r = toLogin("err", created.error().Message());
    s_.cookies.ClearPending(r);
    co_return r;
  }
  s_.log.Info("user created", {{"user_id", created->ID}, {"plan", plan}});
  co_return co_await signIn(created->ID, true);
}

asio::awaitable<Response> SignInArea::LogOut(Request& request) {
  const std::string id = s_.cookies.SessionID(request);
  if (!id.empty()) co_await s_.store.Call(&store::Store::DeleteSession, id);
  Response r = Response::Redirect("/");
  s_.cookies.ClearSession(r);
  co_return r;
}

}  // namespace quorvan::web
