/*
 * Tests smsir::Client against a local HTTP stub: settings are refused before any request is sent,
 * the verify request has a fixed JSON shape and headers, answers map to success or to set error
 * texts, and slow, absent or stopped calls end with the right error kinds. Each test builds its
 * Client from Settings with only the fields it varies changed.
 */
#include "smsir/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/http_stub.hpp"

namespace quorvan::smsir {
namespace {

using namespace std::chrono_literals;
using quorvan::testing::HTTPStub;
using quorvan::testing::StubAnswer;
using quorvan::testing::StubRequest;

Config Settings(const std::string& base) {
  // An empty ParamName makes the client send the parameter name CODE, as RequestOnTheWire shows.
  return {.APIKey = "key-123", .TemplateID = 456789, .ParamName = "", .BaseURL = base,
          .Timeout = 5s};
}

TEST(SMSIR, RefusedBeforeAnyTraffic) {
  // The stub would answer success, so every failure below has to come from the client's own
  // checks.
  HTTPStub stub([](const StubRequest&) { return StubAnswer{.body = R"({"status":1})"}; });
  struct Case {
    const char* name;
    std::string key;
    std::int64_t templ;
    std::string mobile, code;
    bool configured;
    std::string err;
  };
  // The key is trimmed, so spaces alone count as unconfigured, as does a template ID of zero or
  // below; a blank code or mobile fails later, with Configured still true.
  const Case cases[] = {
      {"key of spaces", "   ", 1, "09121234567", "123456", false, "sms.ir not configured"},
      {"template 0", "k", 0, "09121234567", "123456", false, "sms.ir not configured"},
      {"negative template", "k", -3, "09121234567", "123456", false, "sms.ir not configured"},
      {"code of spaces", "k", 1, "09121234567", "  ", true, "mobile and code required"},
      {"empty mobile", "k", 1, "", "123456", true, "mobile and code required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Settings(stub.URL());
    cfg.APIKey = c.key;
    cfg.TemplateID = c.templ;
    Client client(cfg);
    EXPECT_EQ(client.Configured(), c.configured);
    // A default stop token, which is never stopped.
    auto sent = client.SendVerify({}, c.mobile, c.code);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.err);
  }
  // None of the refused calls reached the network.
  EXPECT_TRUE(stub.Requests().empty());
}

TEST(SMSIR, RequestOnTheWire) {
  HTTPStub stub([](const StubRequest&) { return StubAnswer{.body = R"({"status":1,"message":"موفق"})"}; });
  // Trailing slashes on the base URL are removed, so each base gives the same verify URL.
  for (std::string base : {stub.URL(), stub.URL() + "/", stub.URL() + "//"}) {
    SCOPED_TRACE(base);
    Client client(Settings(base));
    EXPECT_EQ(client.VerifyURL(), stub.URL() + "/v1/send/verify");
    // Surrounding spaces and tabs are trimmed from mobile and code before they go into the body.
    auto sent = client.SendVerify({}, " 09121234567 ", "\t482913 ");
    ASSERT_TRUE(sent) << sent.error().Message();
  }
  const auto reqs = stub.Requests();
  // One request per base URL; the last is checked in detail.
  ASSERT_EQ(reqs.size(), 3u);
  const StubRequest& r = reqs.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/send/verify");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("accept"), "application/json");
  EXPECT_EQ(r.headers.at("x-api-key"), "key-123");
  // templateId is a JSON number, and mobile and code appear trimmed.
  EXPECT_EQ(r.body,
            R"({"mobile":"09121234567","templateId":456789,)"
            R"("parameters":[{"name":"CODE","value":"482913"}]})");

  Config named = Settings(stub.URL());
  named.ParamName = "OTP";
  ASSERT_TRUE(Client(named).SendVerify({}, "09121234567", "1"));
  EXPECT_EQ(stub.Requests().back().body,
            R"({"mobile":"09121234567","templateId":456789,)"
            R"("parameters":[{"name":"OTP","value":"1"}]})");
}

TEST(SMSIR, Answers) {
  const std::string long_message(300, 'm');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string err;  // empty: success
  };
  // HTTP 200 is success unless the JSON status is neither 1 nor 0, or is 0 with a message; an
  // empty or non-JSON body counts as success. Messages are trimmed and cut to 120 bytes. 400, 401,
  // 429 and 500 get fixed Persian texts, 400 adding the message or the code; any other HTTP status
  // reads "HTTP n" with the message or code.
  const Case cases[] = {
      {"status 1", 200, R"({"status":1,"message":"ok","data":{"messageId":7}})", ""},
      {"empty body", 200, "", ""},
      {"not JSON", 200, "<html>ok</html>", ""},
      {"status 0 without message", 200, R"({"status":0})", ""},
      {"status 0 with a message", 200, R"({"status":0,"message":" x "})", "sms.ir: x"},
      {"other status without message", 200, R"({"status":10,"message":""})", "sms.ir: code 10"},
      {"long message cut to 120 bytes", 200, R"({"status":0,"message":")" + long_message + "\"}",
       "sms.ir: " + std::string(120, 'm')},
      {"400 without message", 400, R"({"status":0,"message":""})",
       "sms.ir: درخواست نامعتبر (code 400)"},
      {"400 with message", 400, R"({"status":0,"message":"شماره نامعتبر"})",
       "sms.ir: درخواست نامعتبر (شماره نامعتبر)"},
      {"401", 401, R"({"status":0,"message":"bad key"})", "sms.ir: کلید API نامعتبر است"},
      {"429", 429, "", "sms.ir: محدودیت نرخ ارسال"},
      {"500", 500, "oops", "sms.ir: خطای سرور پیامک"},
      {"503 with message", 503, R"({"message":"x"})", "sms.ir: HTTP 503 (x)"},
      {"503 without JSON", 503, "down", "sms.ir: HTTP 503 (code 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stub per case answers with that case's HTTP status and body.
    HTTPStub stub([&](const StubRequest&) { return StubAnswer{.status = c.status, .body = c.body}; });
    auto sent = Client(Settings(stub.URL())).SendVerify({}, "09121234567", "123456");
    if (c.err.empty()) {
      EXPECT_TRUE(sent) << sent.error().Message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(), c.err);
    }
  }
}

TEST(SMSIR, NoAnswer) {
  // A gateway that answers too late, and one that is not there at all.
  HTTPStub slow([](const StubRequest&) { return StubAnswer{.body = "{}", .delay = 10s}; });
  Config cfg = Settings(slow.URL());
  // The 300 ms timeout is far below the stub's 10 s delay, so the call must fail on its deadline,
  // well within 5 s.
  cfg.Timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto sent = Client(cfg).SendVerify({}, "09121234567", "123456");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Message().starts_with("sms.ir request failed: ")) << sent.error().Message();
  EXPECT_TRUE(sent.error().Is(ErrorKind::kDeadline));

  int closed_port;
  {
    HTTPStub gone([](const StubRequest&) { return StubAnswer{}; });
    // The stub is destroyed at the end of this block, so nothing listens on its port afterwards
    // and the next call is refused.
    closed_port = gone.Port();
  }
  auto refused = Client(Settings("http://127.0.0.1:" + std::to_string(closed_port)))
                     .SendVerify({}, "09121234567", "123456");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("sms.ir request failed: "));
}

TEST(SMSIR, StopAbortsTheCall) {
  // The 10 s delay is longer than the 5 s timeout from Settings, so only the stop at 200 ms can
  // end this call early and yield kCanceled.
  HTTPStub slow([](const StubRequest&) { return StubAnswer{.body = "{}", .delay = 10s}; });
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto sent = Client(Settings(slow.URL())).SendVerify(stop.get_token(), "09121234567", "1");
  // Joined before the checks so the stopper thread is finished before the test ends.
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrorKind::kCanceled)) << sent.error().Message();
}

}  // namespace
}  // namespace quorvan::smsir
