/*
 * Tests the payment gateway client against an in-process HTTP stub that records each request it
 * receives. The tests cover URL building for production, sandbox and an overridden base URL. They
 * check that a blank merchant id sends nothing, and they compare exact JSON request bodies. They
 * also check how answer bodies turn into an authority, a reference id or an error text, and how a
 * slow gateway ends at the time limit or on a stop request.
 */
#include "zarinpal/zarinpal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/http_stub.hpp"

namespace quorvan::zarinpal {
namespace {

using namespace std::chrono_literals;
using quorvan::testing::HTTPStub;
using quorvan::testing::StubAnswer;
using quorvan::testing::StubRequest;

// The merchant id is expected verbatim inside every request and verify body.
constexpr char kMerchant[] = "1344b5d4-0048-11e8-94db-005056a205be";
// The gateway's validation message, reused so that expected error texts can embed it exactly.
constexpr char kValidation[] = "The input params invalid, validation error.";

// A refusal as the gateway sends it: nothing under "data", the code and message under "errors".
std::string Refusal(int code, std::string_view message) {
  // The message is spliced in without JSON escaping, so it must not contain quotes or backslashes.
  return R"({"data":[],"errors":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + R"(","validations":[]}})";
}

Client Local(const HTTPStub& stub, std::chrono::milliseconds timeout = 5s) {
  return Client(kMerchant, true, {.BaseURL = stub.URL() + "/", .Timeout = timeout});
}

TEST(ZarinPal, URLs) {
  const Client prod("m", false), sandbox("m", true);
  EXPECT_EQ(prod.requestURL("request.json"), "https://api.zarinpal.com/pg/v4/payment/request.json");
  EXPECT_EQ(prod.requestURL("verify.json"), "https://api.zarinpal.com/pg/v4/payment/verify.json");
  EXPECT_EQ(prod.startPayURL("A0000012"), "https://www.zarinpal.com/pg/StartPay/A0000012");
  EXPECT_EQ(sandbox.requestURL("request.json"),
            "https://sandbox.zarinpal.com/pg/v4/payment/request.json");
  EXPECT_EQ(sandbox.startPayURL("A0000012"), "https://sandbox.zarinpal.com/pg/StartPay/A0000012");
  // Repeated trailing slashes on the base are trimmed, giving ".../zp/pg/..." rather than
  // ".../zp//pg/...".
  const Client proxied("m", false, {.BaseURL = "http://127.0.0.1:9/zp//"});
  EXPECT_EQ(proxied.requestURL("verify.json"), "http://127.0.0.1:9/zp/pg/v4/payment/verify.json");
  EXPECT_EQ(proxied.startPayURL("A1"), "http://127.0.0.1:9/zp/pg/StartPay/A1");
  // A base URL made only of whitespace falls back to the sandbox host.
  const Client blank("m", true, {.BaseURL = "  "});
  EXPECT_EQ(blank.startPayURL("A1"), "https://sandbox.zarinpal.com/pg/StartPay/A1");
}

TEST(ZarinPal, NotConfiguredSendsNothing) {
  HTTPStub stub([](const StubRequest&) { return StubAnswer{.body = R"({"data":{"code":100}})"}; });
  for (std::string merchant : {"", "   ", "\t"}) {
    SCOPED_TRACE("[" + merchant + "]");
    Client c(merchant, true, {.BaseURL = stub.URL()});
    EXPECT_FALSE(c.Configured());
    EXPECT_FALSE(Configured(&c));
    const std::string want = "پرداخت فعال نیست — ZARINPAL_MERCHANT_ID تنظیم نشده";
    auto r = c.Request({}, 1000, "https://x/pay/callback", "d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
    auto v = c.Verify({}, 1000, "A1");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), want);
  }
  // The free Configured function treats a null client as not configured.
  EXPECT_FALSE(Configured(nullptr));
  EXPECT_TRUE(stub.Requests().empty());
}

TEST(ZarinPal, RequestOnTheWire) {
  HTTPStub stub([](const StubRequest&) {
    return StubAnswer{.body = R"({"data":{"code":100,"message":"Success","authority":"A0000000000000000000000000000wwOGYpd","fee_type":"Merchant","fee":100},"errors":[]})"};
  });
  const Client c = Local(stub);
  auto r = c.Request({}, 5000000, "https://quorvan.ir/pay/callback?pid=7", "خرید پلن حرفه‌ای");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Authority, "A0000000000000000000000000000wwOGYpd");
  EXPECT_EQ(r->PayURL, stub.URL() + "/pg/StartPay/A0000000000000000000000000000wwOGYpd");
  const auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/pg/v4/payment/request.json");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, std::string(R"({"merchant_id":")") + kMerchant +
                              R"(","amount":5000000,"callback_url":"https://quorvan.ir/pay/callback?pid=7","description":"خرید پلن حرفه‌ای"})");
}

TEST(ZarinPal, VerifyOnTheWire) {
  HTTPStub stub([](const StubRequest&) {
    // ref_id 9007199254740993 is 2^53+1, which a double cannot hold; it would round to ...992.
    // Getting back the exact string shows the integer is read without passing through a double.
    return StubAnswer{.body = R"({"data":{"code":100,"message":"Verified","card_hash":"1EBE3EBEBE35C7EC0F8D6EE4F2F859107A87822CA179BC9528767EA7B5489B69","card_pan":"502229******5995","ref_id":9007199254740993,"fee_type":"Merchant","fee":0},"errors":[]})"};
  });
  auto v = Local(stub).Verify({}, 5000000, "A00000000000000000000000000217885159");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "9007199254740993");
  const auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/pg/v4/payment/verify.json");
  EXPECT_EQ(reqs[0].body, std::string(R"({"merchant_id":")") + kMerchant +
                              R"(","amount":5000000,"authority":"A00000000000000000000000000217885159"})");
}

TEST(ZarinPal, Answers) {
  struct Case {
    const char* name;
    bool verify;
    int status;
    std::string body;
    std::string want;  // the authority or reference id; empty when an error is expected
    std::string err;   // exact error text; "json:" checks only the start
  };
  // The cases show these rules. Code 100 succeeds for both calls, while 101 succeeds only for
  // verify. Errors may be an object or a list, and from a list the first entry wins (-10, not -9).
  // A missing code reads as 0. Known codes add a description and unknown codes keep only the
  // gateway's message. HTTP status is ignored. A data object overrides errors. Wrong types, a data
  // array without a refusal, and bad or empty JSON all give "json: " errors.
  const Case cases[] = {
      {"request code -9 in data", false, 200, R"({"data":{"code":-9,"message":"x"},"errors":[]})",
       "", "زرینپال request: code=-9 msg=x — خطای اعتبارسنجی"},
      {"request refused the real way", false, 200, Refusal(-9, kValidation), "",
       std::string("زرینپال request: code=-9 msg=") + kValidation + " — خطای اعتبارسنجی"},
      {"request refused with a list of errors", false, 200,
       R"({"data":[],"errors":[{"code":-10,"message":"Terminal is not valid."},{"code":-9}]})", "",
       "زرینپال request: code=-10 msg=Terminal is not valid. — آی‌پی یا مرچنت‌کد پذیرنده صحیح نیست"},
      {"request code 101 is no success", false, 200, R"({"data":{"code":101,"message":"m"}})", "",
       "زرینپال request: code=101 msg=m — این پرداخت پیش‌تر تأیید شده است"},
      {"request refused without data", false, 200, R"({"errors":{"code":-11}})", "",
       "زرینپال request: code=-11 msg= — مرچنت‌کد فعال نیست"},
      {"request with neither data nor errors", false, 200, R"({"errors":[]})", "",
       "زرینپال request: code=0 msg="},
      {"unknown code keeps the gateway's words only", false, 200, Refusal(-99, "new rule"), "",
       "زرینپال request: code=-99 msg=new rule"},
      {"request, HTTP status not examined", false, 500,
       R"({"data":{"code":100,"authority":"A1"}})", "A1", ""},
      {"refusal with HTTP 400", false, 400, Refusal(-12, "Too many attempts"), "",
       "زرینپال request: code=-12 msg=Too many attempts — تلاش بیش از حد در یک بازهٔ زمانی کوتاه"},
      {"data object wins over errors", false, 200,
       R"({"data":{"code":100,"authority":"A2"},"errors":{"code":-9}})", "A2", ""},
      {"verify code 101", true, 200, R"({"data":{"code":101,"message":"Verified","ref_id":201}})",
       "201", ""},
      {"verify code -51", true, 200, R"({"data":{"code":-51,"message":"failed"}})", "",
       "زرینپال verify: code=-51 msg=failed — پرداخت ناموفق"},
      {"verify refused the real way", true, 200, Refusal(-50, "amount mismatch"), "",
       "زرینپال verify: code=-50 msg=amount mismatch — مبلغ پرداخت‌شده با مبلغ ارسالی در تأیید پرداخت متفاوت است"},
      {"data an empty array without a refusal", false, 200, R"({"data":[],"errors":[]})", "",
       "json:"},
      {"data a non-empty array", false, 200, R"({"data":[{"code":100}]})", "", "json:"},
      {"refusal code of the wrong type", true, 200, R"({"data":[],"errors":{"code":"-9"}})", "",
       "json:"},
      {"malformed JSON", false, 200, R"({"data":{"code":100)", "", "json:"},
      {"empty body", true, 502, "", "", "json:"},
      {"code of the wrong type", true, 200, R"({"data":{"code":"100","ref_id":5}})", "", "json:"},
      {"ref id of the wrong type", true, 200, R"({"data":{"code":100,"ref_id":"5"}})", "",
       "json:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub is made per case, and it answers with that case's status and body, captured by
    // reference.
    HTTPStub stub([&](const StubRequest&) { return StubAnswer{.status = c.status, .body = c.body}; });
    const Client client = Local(stub);
    Result<std::string> got;
    if (c.verify) {
      got = client.Verify({}, 1000, "A1");
    } else if (auto p = client.Request({}, 1000, "http://cb", "d"); p) {
      got = p->Authority;
    } else {
      got = std::unexpected(p.error());
    }
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else if (c.err == "json:") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with("json: ")) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ZarinPal, SilenceEndsAtTheTimeLimit) {
  // The stub waits 10s, far beyond the 300ms limit. The 5s bound shows the client gave up near its
  // limit instead of waiting for the answer.
  HTTPStub slow([](const StubRequest&) { return StubAnswer{.body = "{}", .delay = 10s}; });
  const auto started = std::chrono::steady_clock::now();
  auto r = Local(slow, 300ms).Request({}, 1000, "http://cb", "d");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline)) << r.error().Message();
  // Deadline errors start with the method and the full URL.
  EXPECT_TRUE(r.error().Message().starts_with("Post \"" + slow.URL() + "/pg/v4/payment/request.json\": "))
      << r.error().Message();

  // Here the timeout stays at the default 5s and a stop is requested after 200ms. The error is
  // therefore a cancellation, not a deadline.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto v = Local(slow).Verify(stop.get_token(), 1000, "A1");
  stopper.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrorKind::kCanceled)) << v.error().Message();
}

}  // namespace
}  // namespace quorvan::zarinpal
