// Phone sign-in served in process: the three steps as plain form posts and redirects, the
// limiters under concurrent requests, code delivery through a real sms.ir client against a
// local stub, and the signed pending-phone cookie.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <regex>

#include "http/values.hpp"
#include "testing/http_stub.hpp"
#include "web/pending.hpp"
#include "web/testing/portal_fixture.hpp"

namespace quorvan::web {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using std::chrono::seconds;

// The value a Set-Cookie header of the response gives `name` ("" when none; nullopt when the
// response does not set it).
std::optional<std::string> CookieSet(const Response& r, std::string_view name) {
  // Headers are scanned in order, and the first Set-Cookie line that begins with exactly name= is
  // used, so "quorvan_session" never matches "__Host-quorvan_session=". The value runs from after
  // the = to the first ';'. For example, "quorvan_pending=abc; Path=/" gives "abc", and a clearing
  // line "quorvan_pending=; Max-Age=0" gives "", which the tests read as the cookie being removed.
  for (const auto& [k, v] : r.Headers()) {
    if (k != "Set-Cookie" || !v.starts_with(std::string(name) + "=")) continue;
    const auto end = v.find(';');
    // When the line has no ';', end is npos and the length wraps to a huge count, so substr takes
    // the rest of the line.
    return v.substr(name.size() + 1, end - name.size() - 1);
  }
  return std::nullopt;
}

// "۰۱۲…" for "012…".
std::string PersianDigits(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    // Each ASCII digit maps to U+06F0 plus its value, written as two-byte UTF-8. For example, '5'
    // gives U+06F5, whose top bits 0x1B make 0xDB and whose low six bits 0x35 make 0xB5. Only
    // digits keep the code point under 0x800, where two bytes are enough.
    const char32_t r = 0x06F0 + static_cast<char32_t>(c - '0');
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  return out;
}

// Returns the whole header line so that attributes such as Max-Age or Secure can be searched. An
// empty result makes every find on it return npos.
std::string CookieHeader(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers()) {
    if (k == "Set-Cookie" && v.starts_with(std::string(name) + "=")) return v;
  }
  return {};
}

class SignInTest : public PortalTest {
 protected:
  // Development logging lets codes be read back from the log with no gateway. A non-empty pepper
  // is needed because, with none and no key file, Handler::New fails, as the cookie tests show.
  void SetUp() override {
    cfg_.DevLogOTP = true;
    cfg_.OTPPepper = "pepper-for-tests";
    cfg_.SessionDays = 14;
    PortalTest::SetUp();
  }

  // The newest code the development mode logged for the masked number.
  std::string LoggedCode(const std::string& masked) {
    const std::string log = LogText();
    // masked goes into the regex as it stands, so callers escape its asterisks. The loop keeps the
    // last match, so after a resend the newest code is returned, and "" when nothing matched.
    const std::regex line("phone=" + masked + " otp=([0-9]{6})");
    std::string code;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      code = (*it)[1];
    }
    return code;
  }
};

TEST_F(SignInTest, EveryStepIsAPlainFormPostAndRedirect) {
  // Number step: any written form of the number, then the code step.
  Response sent = Post("/api/auth/otp/request", "phone=%2B98+912-123-4567");
  ASSERT_EQ(sent.Status(), 302);
  EXPECT_EQ(sent.Get("Location"),
            "/login?otp=1&phone=09121234567&ok=" + Esc("کد تأیید پیامک شد"));
  // The log carries the number with its middle four digits masked.
  EXPECT_NE(LogText().find("level=WARN msg=\"SMS.ir not configured — OTP logged (DEV_LOG_OTP)\" "
                           "phone=0912****567 otp="),
            std::string::npos)
      << LogText();
  const std::string code = LoggedCode("0912\\*\\*\\*\\*567");
  ASSERT_EQ(code.size(), 6u);

  Response codeStep = Serve("GET", sent.Get("Location"));
  ASSERT_EQ(codeStep.Status(), 200);
  EXPECT_NE(codeStep.Body().find("action=\"/api/auth/otp/verify\""), std::string::npos);
  EXPECT_NE(codeStep.Body().find("name=\"phone\" value=\"09121234567\""), std::string::npos);
  EXPECT_NE(codeStep.Body().find("autocomplete=\"one-time-code\""), std::string::npos);
  EXPECT_NE(codeStep.Body().find("href=\"/login\">تغییر شماره"), std::string::npos);

  // Code step: an empty and a wrong code come back to the code step with the reason.
  Response empty = Post("/api/auth/otp/verify", "phone=09121234567&code=+");
  EXPECT_EQ(empty.Get("Location"), "/login?otp=1&phone=09121234567&err=" + Esc("شماره یا کد نامعتبر است"));
  Response badPhone = Post("/api/auth/otp/verify", "phone=12&code=123456");
  // The rejected number is echoed back into the redirect as it was typed.
  EXPECT_EQ(badPhone.Get("Location"), "/login?otp=1&phone=12&err=" + Esc("شماره موبایل نامعتبر است"));
  // Picks a code certain to differ from the real one.
  const std::string wrongCode = code == "000000" ? "111111" : "000000";
  Response wrong = Post("/api/auth/otp/verify", "phone=09121234567&code=" + wrongCode);
  EXPECT_EQ(wrong.Get("Location"), "/login?otp=1&phone=09121234567&err=" + Esc("کد تأیید نادرست است"));

  // A new number: the pending cookie, then the name step.
  Response verified = Post("/api/auth/otp/verify", "phone=09121234567&code=+" + code + "+");
  ASSERT_EQ(verified.Status(), 302);
  EXPECT_EQ(verified.Get("Location"), "/login?profile=1");
  const auto pending = CookieSet(verified, "quorvan_pending");
  ASSERT_TRUE(pending.has_value());
  const std::string pendingAttrs = CookieHeader(verified, "quorvan_pending");
  // Max-Age=900 is fifteen minutes, the same span parsePending gives an expiry below; over plain
  // http, Secure must be absent.
  for (const char* attr : {"Path=/", "Max-Age=900", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(pendingAttrs.find(attr), std::string::npos) << pendingAttrs;
  }
  EXPECT_EQ(pendingAttrs.find("Secure"), std::string::npos);
  // Verifying the code alone creates no user.
  EXPECT_FALSE(db_->GetUserByPhone("09121234567").has_value()) << "no account before the names";
  const std::string pendingCookie = "quorvan_pending=" + *pending;

  Response nameStep = Serve("GET", "/login?profile=1", {{"Cookie", pendingCookie}});
  ASSERT_EQ(nameStep.Status(), 200);
  EXPECT_NE(nameStep.Body().find("action=\"/api/auth/complete-profile\""), std::string::npos);
  EXPECT_NE(nameStep.Body().find("09121234567"), std::string::npos);
  // Without the pending cookie the name step is not shown; the portal redirects with the expired
  // message instead.
  Response noCookie = Serve("GET", "/login?profile=1");
  EXPECT_EQ(noCookie.Get("Location"), "/login?err=" + Esc("جلسه تأیید منقضی شده؛ دوباره کد بگیرید"));

  // The last name decodes to one space, which counts as blank.
  Response blank = Post("/api/auth/complete-profile", "first_name=%D8%B3%D8%A7%D8%B1%D8%A7&last_name=+", pendingCookie);
  EXPECT_EQ(blank.Get("Location"), "/login?profile=1&err=" + Esc("نام و نام خانوادگی لازم است"));
  // The spaces around the first name are trimmed before it is stored.
  Response made = Post("/api/auth/complete-profile",
                       "first_name=" + Esc(" سارا ") + "&last_name=" + Esc("کاظمی"), pendingCookie);
  ASSERT_EQ(made.Status(), 302);
  EXPECT_EQ(made.Get("Location"), "/app");
  // Completing the profile clears the pending cookie, with an empty value and Max-Age=0.
  EXPECT_EQ(CookieSet(made, "quorvan_pending"), "");
  EXPECT_NE(CookieHeader(made, "quorvan_pending").find("Max-Age=0"), std::string::npos);
  const auto session = CookieSet(made, "quorvan_session");
  // Session ids are 64 characters long.
  ASSERT_TRUE(session.has_value() && session->size() == 64);
  auto user = db_->GetUserByPhone("09121234567");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->FirstName, "سارا");
  EXPECT_EQ(user->LastName, "کاظمی");
  EXPECT_EQ(user->Plan, "free");
  EXPECT_EQ(user->Role, "user");

  Response panel = Serve("GET", "/app", {{"Cookie", "quorvan_session=" + *session}});
  ASSERT_EQ(panel.Status(), 200);
  EXPECT_NE(panel.Body().find("سلام سارا کاظمی"), std::string::npos);

  // The same pending cookie again: it has made an account already, so it is spent.
  Response again = Post("/api/auth/complete-profile", "first_name=X&last_name=Y", pendingCookie);
  EXPECT_EQ(again.Get("Location"), "/login?err=" + Esc("جلسه تأیید منقضی شده؛ دوباره کد بگیرید"));
  EXPECT_FALSE(CookieSet(again, "quorvan_session").has_value());
  EXPECT_EQ(db_->GetUserByPhone("09121234567")->FirstName, "سارا");

  // Sign-out ends the session in the store too.
  Response out = Serve("GET", "/logout", {{"Cookie", "quorvan_session=" + *session}});
  EXPECT_EQ(out.Get("Location"), "/");
  EXPECT_NE(CookieHeader(out, "quorvan_session").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(db_->GetSessionUser(*session).has_value());
  // After sign-out the old id redirects to sign-in, because the store no longer knows it.
  EXPECT_EQ(Serve("GET", "/app", {{"Cookie", "quorvan_session=" + *session}}).Get("Location"), "/login");
  // Sign-out with no cookie at all still sends the clearing header.
  EXPECT_NE(CookieHeader(Serve("GET", "/logout"), "quorvan_session").find("Max-Age=0"), std::string::npos);

  // A known number goes straight to the panel once the cooldown has passed.
  Response early = Post("/api/auth/otp/request", "phone=09121234567");
  EXPECT_EQ(early.Get("Location"), "/login?otp=1&phone=09121234567&ok=" +
                                       Esc("لطفاً کمی صبر کنید و دوباره ارسال کنید") + "&cd=1");
  // 61 seconds passes the cooldown.
  clock_.Advance(seconds(61));
  ASSERT_EQ(Post("/api/auth/otp/request", "phone=09121234567").Status(), 302);
  // Typed with the Persian digits the field accepts: the same code.
  Response known = Post("/api/auth/otp/verify",
                        "phone=09121234567&code=" + Esc(PersianDigits(LoggedCode("0912\\*\\*\\*\\*567"))));
  // The user already exists, so verification signs in directly and no pending cookie is set.
  EXPECT_EQ(known.Get("Location"), "/app");
  EXPECT_TRUE(CookieSet(known, "quorvan_session").has_value());
  EXPECT_FALSE(CookieSet(known, "quorvan_pending").has_value());
}

TEST_F(SignInTest, LimitsHoldWhenRequestsArriveAtOnce) {
  // One number, twelve requests at once: the cooldown lets one through, the per-number limit
  // counts five (the cooldown's refusals included) and refuses the rest.
  std::vector<Concurrent> posts;
  // Each request comes from its own address, so only the per-number limiters can refuse. One code
  // is sent and four requests hit the cooldown; those five fill the per-number count, leaving
  // seven refused.
  for (int i = 0; i < 12; ++i) {
    posts.push_back({"/api/auth/otp/request", "phone=09125550000", "198.51.100." + std::to_string(20 + i) + ":1"});
  }
  int sent = 0, cooldown = 0, perNumber = 0;
  for (const Response& r : ServeAtOnce(posts)) {
    const std::string loc = r.Get("Location");
    if (loc.find(Esc("کد تأیید پیامک شد")) != std::string::npos) ++sent;
    if (loc.ends_with("&cd=1")) ++cooldown;
    if (loc == "/login?err=" + Esc("برای این شماره زیاد درخواست شده؛ کمی صبر کنید")) ++perNumber;
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(cooldown, 4);
  EXPECT_EQ(perNumber, 7);

  // A later minute is not enough: the number has used its five requests of 15 minutes.
  clock_.Advance(seconds(61));
  EXPECT_EQ(Post("/api/auth/otp/request", "phone=09125550000", "", "198.51.100.10:1").Get("Location"),
            "/login?err=" + Esc("برای این شماره زیاد درخواست شده؛ کمی صبر کنید"));
  // Fifteen minutes empties the per-number window before the next phase.
  clock_.Advance(std::chrono::minutes(15));

  // One address: ten requests for different numbers pass, the eleventh does not. That
  // address is fresh.
  posts.clear();
  // Eleven distinct numbers, 09126661000 to 09126661010, come from one address, so only the
  // per-address limit of ten can refuse.
  for (int i = 0; i < 11; ++i) {
    posts.push_back({"/api/auth/otp/request", "phone=0912666" + std::to_string(1000 + i),
                     "198.51.100.9:5000"});
  }
  int perAddress = 0;
  for (const Response& r : ServeAtOnce(posts)) {
    if (r.Get("Location") == "/login?err=" + Esc("تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید")) ++perAddress;
  }
  EXPECT_EQ(perAddress, 1);

  // Code checks: twenty per minute per address reach the store, the rest are refused first.
  posts.assign(23, {"/api/auth/otp/verify", "phone=09126661001&code=999999", "198.51.100.9:5000"});
  int refused = 0, asked = 0;
  for (const Response& r : ServeAtOnce(posts)) {
    const std::string loc = r.Get("Location");
    if (loc.find(Esc("تعداد تلاش زیاد است؛ کمی بعد دوباره امتحان کنید")) != std::string::npos) {
      ++refused;
    } else if (loc.starts_with("/login?otp=1&phone=09126661001&err=")) {
      ++asked;
    }
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(asked, 20);
}

TEST_F(SignInTest, CodeDeliveryThroughTheGatewayAndItsFailures) {
  // The stub answers 500 for one number, found by searching the request body, and success for any
  // other.
  quorvan::testing::HTTPStub gateway([](const quorvan::testing::StubRequest& r) {
    if (r.body.find("09121110000") != std::string::npos) {
      return quorvan::testing::StubAnswer{500, R"({"status":0,"message":"down"})"};
    }
    return quorvan::testing::StubAnswer{200, R"({"status":1,"message":"ok","data":{"messageId":1}})"};
  });
  cfg_.SMSIRAPIKey = "key";
  cfg_.SMSIRTemplateID = 100;
  cfg_.SMSIRBaseURL = gateway.URL();
  // Start is called after the config changes, so the portal is built with the stub's URL.
  Start();

  Response ok = Post("/api/auth/otp/request", "phone=09122223333");
  EXPECT_EQ(ok.Get("Location"), "/login?otp=1&phone=09122223333&ok=" + Esc("کد تأیید پیامک شد"));
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("\"mobile\":\"09122223333\""), std::string::npos) << requests[0].body;
  // With a gateway configured, the code goes only to the gateway.
  EXPECT_EQ(LogText().find("otp="), std::string::npos) << "a configured gateway never logs the code";

  Response failed = Post("/api/auth/otp/request", "phone=09121110000");
  // A gateway failure reaches the user as a send failure and is logged with the number masked.
  EXPECT_EQ(failed.Get("Location"), "/login?err=" + Esc("ارسال پیامک ناموفق بود؛ بعداً دوباره امتحان کنید"));
  EXPECT_NE(LogText().find("msg=\"otp sms send failed\""), std::string::npos);
  EXPECT_NE(LogText().find("phone=0912****000"), std::string::npos);

  cfg_.SMSIRAPIKey = "";
  cfg_.DevLogOTP = false;
  // With no API key and no development logging, the request is refused instead of being reported
  // as sent.
  Start();
  Response off = Post("/api/auth/otp/request", "phone=09124445555");
  EXPECT_EQ(off.Get("Location"), "/login?err=" + Esc("ارسال پیامک پیکربندی نشده است (SMSIR_API_KEY / SMSIR_TEMPLATE_ID)"));
  EXPECT_NE(LogText().find("SMS.ir not configured — refusing to pretend SMS was sent"), std::string::npos);
  // An empty number has its own message, distinct from an invalid one.
  EXPECT_EQ(Post("/api/auth/otp/request", "phone=").Get("Location"), "/login?err=" + Esc("شماره موبایل لازم است"));
}

TEST(PendingCookie, RejectsEveryAlteredValue) {
  // The value is signed for this instant, and its payload's expiry is 900 seconds later,
  // 1'800'000'900.
  const auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  const std::string pepper = "pepper";
  const std::string good = pendingValue(pepper, "09121234567", now);
  const std::string sig = good.substr(good.find('.') + 1);
  const std::string payload = "09121234567|" + std::to_string(1'800'000'900);
  // The value is the unpadded base64url payload, a dot, and a 64-character signature.
  ASSERT_EQ(good, base64URLEncode(payload) + "." + sig);
  ASSERT_EQ(sig.size(), 64u);
  // Builds values with a correct signature for any payload, so the payload checks themselves are
  // exercised.
  const auto signedValue = [&](const std::string& p) {
    return base64URLEncode(p) + "." + signPending(pepper, p);
  };
  struct Case {
    std::string name, value;
    std::chrono::seconds at;
    std::optional<std::string> phone;
  };
  const Case cases[] = {
      {"valid", good, seconds(1'800'000'000), "09121234567"},
      {"valid until its last second", good, seconds(1'800'000'900), "09121234567"},
      {"expired", good, seconds(1'800'000'901), std::nullopt},
      {"altered payload", base64URLEncode("09121234568|1800000900") + "." + sig, seconds(1'800'000'000), std::nullopt},
      {"longer expiry, old signature", base64URLEncode("09121234567|1900000900") + "." + sig, seconds(1'800'000'000), std::nullopt},
      {"signature one short", good.substr(0, good.size() - 1), seconds(1'800'000'000), std::nullopt},
      {"signature one long", good + "0", seconds(1'800'000'000), std::nullopt},
      {"signature in capitals", base64URLEncode(payload) + "." + [&] { std::string s = sig; for (auto& c : s) c = static_cast<char>(std::toupper(c)); return s; }(), seconds(1'800'000'000), std::nullopt},
      {"several dots", good + ".x", seconds(1'800'000'000), std::nullopt},
      {"dot inside the signature", base64URLEncode(payload) + "." + sig.substr(0, 32) + "." + sig.substr(32), seconds(1'800'000'000), std::nullopt},
      {"no dot", base64URLEncode(payload), seconds(1'800'000'000), std::nullopt},
      {"empty", "", seconds(1'800'000'000), std::nullopt},
      {"padded base64", base64URLEncode(payload) + "=." + sig, seconds(1'800'000'000), std::nullopt},
      {"other key", base64URLEncode(payload) + "." + signPending("other", payload), seconds(1'800'000'000), std::nullopt},
      {"no bar", signedValue("09121234567"), seconds(1'800'000'000), std::nullopt},
      {"expiry not a number", signedValue("09121234567|18x"), seconds(1'800'000'000), std::nullopt},
      {"phone not a mobile number", signedValue("12345|1800000900"), seconds(1'800'000'000), std::nullopt},
      {"phone in another written form", signedValue("+989121234567|1800000900"), seconds(1'800'000'000), "09121234567"},
  };
  // An expired or malformed value yields nullopt, and a valid one yields the normalised phone. At
  // exactly the expiry second the value still reads; one second later it does not. Changing the
  // phone or the expiry breaks the signature, and a signature with a changed length, case or extra
  // dots fails. The payload must be phone|expiry with a numeric expiry and a mobile number;
  // "+98912…" is normalised to 09121234567.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsePending(pepper, c.value, std::chrono::system_clock::time_point(c.at)), c.phone);
  }
  // Lengths zero to six cover every remainder modulo three, and the last string has bytes above
  // 0x7F.
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe"}) {
    EXPECT_EQ(base64URLDecode(base64URLEncode(s)), s);
  }
  // The bits 111110 111111 1111 plus two zero bits give 62, 63 and 60. The URL alphabet writes 62
  // and 63 as '-' and '_', and no '=' padding is added.
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  // Five characters cannot come from whole bytes (a length of 1 mod 4), and '+' and '/' belong to
  // the standard alphabet, not this one.
  EXPECT_FALSE(base64URLDecode("abcde").has_value());
  EXPECT_FALSE(base64URLDecode("ab+/").has_value());
  // Only the one encoding of each byte string reads: left-over bits must be zero.
  struct Spelling {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // "8w" is 111100 110000, which gives byte 0xF3 with leftover 0000, so it is accepted. "88"
  // leaves 1100 and is refused. "-_9" ends in 111101, leaving 01, so it is refused. "Zm9vYh"
  // likewise leaves nonzero bits.
  for (const Spelling& c : std::initializer_list<Spelling>{
           {"8w", "\xf3"}, {"88", std::nullopt}, {"-_8", "\xfb\xff"}, {"-_9", std::nullopt},
           {"Zm9vYg", "foob"}, {"Zm9vYh", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64URLDecode(c.text), c.bytes);
  }
}

TEST_F(SignInTest, ForgedOrExpiredPendingCookieCreatesNothing) {
  // The redirect expected for any pending cookie that cannot be used.
  const std::string expired = "/login?err=" + Esc("جلسه تأیید منقضی شده؛ دوباره کد بگیرید");
  // Signed with what the program once used when OTP_PEPPER was unset (a built-in constant,
  // the administrator's number and the domain), with the sign-in secret itself instead of the
  // key derived for the cookie, or not at all: none signs the administrator in.
  const std::string oldDefault = std::string("qv-otp-pep-1") + "09120000000|example.test";
  struct Case {
    std::string name, key;
  };
  const Case forgeries[] = {
      {"old default pepper", oldDefault},
      {"key derived from the old default", pendingCookieKey(oldDefault)},
      {"the sign-in secret itself", cfg_.OTPPepper},
      {"no key", ""},
  };
  // Each forgery is signed by pendingValue with a key other than the derived one. Each is refused
  // like an expired cookie and sets no session.
  for (const auto& c : forgeries) {
    SCOPED_TRACE(c.name);
    const std::string forged = "quorvan_pending=" + pendingValue(c.key, "09120000000", clock_.Now());
    Response r = Post("/api/auth/complete-profile", "first_name=A&last_name=B", forged);
    EXPECT_EQ(r.Get("Location"), expired);
    EXPECT_FALSE(CookieSet(r, "quorvan_session").has_value());
  }
  // A far expiry does not help without a valid signature.
  const std::string forged = "quorvan_pending=" + base64URLEncode("09127778888|9999999999") + "." + std::string(64, 'a');
  EXPECT_EQ(Post("/api/auth/complete-profile", "first_name=A&last_name=B", forged).Get("Location"),
            expired);
  // A genuine cookie outlives its 15 minutes only on the clock.
  const std::string genuine = "quorvan_pending=" + pendingValue(pendingCookieKey(cfg_.OTPPepper), "09127778888", clock_.Now());
  // Showing the name step does not spend the cookie; it can still be used until the expiry checked
  // below.
  Response shown = Serve("GET", "/login?profile=1", {{"Cookie", genuine}});
  EXPECT_EQ(shown.Status(), 200) << "the derived key is the one the portal checks";
  // Fifteen minutes and one second is one second past the payload's expiry.
  clock_.Advance(std::chrono::minutes(15) + seconds(1));
  EXPECT_EQ(Post("/api/auth/complete-profile", "first_name=A&last_name=B", genuine).Get("Location"),
            "/login?err=" + Esc("جلسه تأیید منقضی شده؛ دوباره کد بگیرید"));
  // None of the attempts created the account.
  EXPECT_FALSE(db_->GetUserByPhone("09127778888").has_value());
}

TEST_F(SignInTest, APendingCookieCompletesOneProfileOnly) {
  const std::string expired = "/login?err=" + Esc("جلسه تأیید منقضی شده؛ دوباره کد بگیرید");
  // Signed the way the portal signs, with the key derived from the configured pepper.
  const std::string cookie =
      "quorvan_pending=" + pendingValue(pendingCookieKey(cfg_.OTPPepper), "09127770000", clock_.Now());
  // A missing name does not spend it.
  EXPECT_EQ(Post("/api/auth/complete-profile", "first_name=A&last_name=", cookie).Get("Location"),
            "/login?profile=1&err=" + Esc("نام و نام خانوادگی لازم است"));

  // Four tabs post it at once: one account, one sign-in.
  std::vector<Concurrent> posts(4, {"/api/auth/complete-profile", "first_name=A&last_name=B",
                                    "198.51.100.7:1", cookie});
  int signedIn = 0, refused = 0;
  // Four posts arrive at once from one address. Exactly one must both reach /app and get a
  // session; the other three get the expired redirect.
  for (const Response& r : ServeAtOnce(posts)) {
    if (r.Get("Location") == "/app" && CookieSet(r, "quorvan_session")) ++signedIn;
    if (r.Get("Location") == expired) ++refused;
  }
  EXPECT_EQ(signedIn, 1);
  EXPECT_EQ(refused, 3);
  // Exactly one account was created.
  EXPECT_TRUE(db_->GetUserByPhone("09127770000").has_value());

  // The record is in the store, not in the process: a restart keeps refusing it.
  Start();
  // After Start rebuilds the portal, the spent cookie is still refused.
  EXPECT_EQ(Post("/api/auth/complete-profile", "first_name=A&last_name=B", cookie).Get("Location"),
            expired);
}

TEST_F(SignInTest, TextsPerHourAreCappedForTheWholeServer) {
  // With three texts an hour, only this cap limits the requests below.
  cfg_.OTPMaxPerHour = 3;
  Start();
  const std::string sent = Esc("کد تأیید پیامک شد");
  const std::string tooMany = "/login?err=" + Esc("تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید");
  const auto ask = [&](int i) {
    // A fresh number from a fresh address each time: no other limiter has a say.
    return Post("/api/auth/otp/request", "phone=0912800000" + std::to_string(i), "",
                "198.51.100." + std::to_string(100 + i) + ":1")
        .Get("Location");
  };
  const auto warnings = [&] {
    const std::string log = LogText();
    int n = 0;
    // Counts every occurrence of the warning in the log.
    for (auto at = log.find("sign-in texts per hour reached"); at != std::string::npos;
         at = log.find("sign-in texts per hour reached", at + 1)) {
      ++n;
    }
    return n;
  };
  // Codes are sent to 09128000000 through 09128000002; the cap of three then refuses the next
  // three.
  for (int i = 0; i < 3; ++i) EXPECT_NE(ask(i).find(sent), std::string::npos) << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(ask(i), tooMany) << i;
  // Three refusals in the same minute produce one warning.
  EXPECT_EQ(warnings(), 1) << LogText();
  EXPECT_NE(LogText().find("level=WARN msg=\"sign-in texts per hour reached; code requests refused\" limit=3"),
            std::string::npos);
  // 09128000003 was the first refused number, and no code was logged for it.
  EXPECT_EQ(LoggedCode("0912\\*\\*\\*\\*003"), "") << "nothing was sent past the cap";

  clock_.Advance(std::chrono::minutes(1));
  // A minute later the cap still refuses, and a second warning is logged.
  EXPECT_EQ(ask(6), tooMany);
  EXPECT_EQ(warnings(), 2) << "one warning a minute";
  clock_.Advance(std::chrono::hours(1));
  // An hour on, the cap has room again.
  EXPECT_NE(ask(7).find(sent), std::string::npos);
}

TEST_F(SignInTest, BehindAProxyTheClientIsTheRightMostAddressItDidNotWrite) {
  trustedProxies_ = "10.0.0.0/8";
  Start();
  const std::string tooMany = "/login?err=" + Esc("تعداد درخواست زیاد است؛ کمی بعد دوباره امتحان کنید");
  const auto ask = [&](int i, std::vector<std::string> forwarded, std::string remote) {
    // The Origin matches the portal's host; a foreign origin gets 403, as the logging test shows.
    http::Request::HeaderList headers = {{"Origin", "http://example.test"},
                                         {"Content-Type", "application/x-www-form-urlencoded"}};
    for (auto& line : forwarded) headers.emplace_back("X-Forwarded-For", std::move(line));
    return Serve("POST", "/api/auth/otp/request", std::move(headers),
                 "phone=0912810" + std::to_string(1000 + i), std::move(remote))
        .Get("Location");
  };
  // The client writes a new first entry each time; the proxies append what they saw.
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(ask(i, {"192.0.2." + std::to_string(i) + ", 203.0.113.5, 10.1.1.1"}, "10.2.2.2:1"),
              tooMany) << i;
  }
  EXPECT_EQ(ask(10, {"192.0.2.99, 203.0.113.5, 10.1.1.1"}, "10.2.2.2:1"), tooMany);
  // A proxy that adds a line of its own rather than extending the client's.
  EXPECT_EQ(ask(11, {"192.0.2.100", "203.0.113.5"}, "10.2.2.2:1"), tooMany);
  // An entry that is no address: the proxy's own address is all that is known.
  EXPECT_NE(ask(12, {"192.0.2.101, 203.0.113.5 (spoofed)"}, "10.2.2.2:1"), tooMany);

  // IPv6 clients count by their /64, over any number of addresses in it.
  for (int i = 0; i < 10; ++i) {
    // Ten different addresses in 2001:db8:7:7::/64 share one count.
    EXPECT_NE(ask(20 + i, {}, "[2001:db8:7:7::" + std::to_string(i + 1) + "]:1"), tooMany) << i;
  }
  // Another address in the same /64 is that prefix's eleventh request.
  EXPECT_EQ(ask(30, {}, "[2001:db8:7:7:ffff::1]:1"), tooMany);
  // 2001:db8:7:8::/64 has a count of its own, still at zero.
  EXPECT_NE(ask(31, {}, "[2001:db8:7:8::1]:1"), tooMany) << "the next /64 is someone else";
}

TEST_F(SignInTest, SecurityEventsAreLoggedOnceAMinutePerClient) {
  ASSERT_EQ(Post("/api/auth/otp/request", "phone=09121234567").Status(), 302);
  const auto count = [&](const std::string& text) {
    const std::string log = LogText();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string code = LoggedCode("0912\\*\\*\\*\\*567");
  // Picks a code certain to differ from the logged one.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post("/api/auth/otp/verify", "phone=09121234567&code=" + wrong).Status(), 302);
  }
  // Three refusals in one minute produce a single log line.
  EXPECT_EQ(count("msg=\"sign-in code refused\" ip=198.51.100.7 phone=0912****567 err="), 1)
      << LogText();
  EXPECT_EQ(LogText().find("09121234567"), std::string::npos) << "the number is masked";
  // Another address is another line; a minute later the first one's line says what it held.
  ASSERT_EQ(Post("/api/auth/otp/verify", "phone=09121234567&code=" + wrong, "", "198.51.100.8:1").Status(), 302);
  EXPECT_EQ(count("msg=\"sign-in code refused\" ip=198.51.100.8"), 1);
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_EQ(Post("/api/auth/otp/verify", "phone=09121234567&code=" + wrong).Status(), 302);
  EXPECT_EQ(count("msg=\"sign-in code refused\" ip=198.51.100.7"), 2);
  // The line logged after the minute reports the two refusals held back in the first minute.
  EXPECT_NE(LogText().rfind("suppressed=2\n"), std::string::npos) << LogText();

  // A cross-origin post and a limiter's refusal.
  Response foreign = Serve("POST", "/api/auth/otp/request",
                           {{"Origin", "http://evil.example.test"},
                            {"Content-Type", "application/x-www-form-urlencoded"}},
                           "phone=09121234567", "198.51.100.9:1");
  // An Origin other than the portal's is refused with 403, and the log's path field carries the
  // origin.
  EXPECT_EQ(foreign.Status(), 403);
  EXPECT_EQ(count("msg=\"cross-origin request refused\" ip=198.51.100.9 path=\"/api/auth/otp/request from http://evil.example.test\""), 1)
      << LogText();
  // Twenty-five wrong codes come from one address. Past the twenty a minute that are allowed, the
  // verify limiter refuses the rest, and its log line appears only once.
  for (int i = 0; i < 25; ++i) {
    (void)Post("/api/auth/otp/verify", "phone=09121234567&code=" + wrong, "", "198.51.100.10:1");
  }
  EXPECT_EQ(count("msg=\"rate limit refused\" ip=198.51.100.10 phone=0912****567 limiter=otp-verify"), 1)
      << LogText();
}

}  // namespace
}  // namespace quorvan::web
