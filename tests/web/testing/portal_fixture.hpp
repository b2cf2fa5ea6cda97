#pragma once
// The portal served in process: the real Handler over a real store in a temporary directory,
// requests handed to its router, the handler's clock a fake one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>

#include "e2e/harness.hpp"
#include "http/values.hpp"
#include "store/sqlite.hpp"
#include "testing/async.hpp"
#include "web/handler.hpp"
#include "web/testing/fake_clock.hpp"
#include "web/testing/services.hpp"

namespace quorvan::web {

// A message as the portal puts it into a redirect's query.
inline std::string Esc(std::string_view s) { return http::QueryEscape(s); }

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start(HandlerOptions options = {}) {
    handler_.reset();
    accounts_.reset();
    cfg_.Domain = "example.test";
    cfg_.PublicURLScheme = scheme_;
    cfg_.TrustedProxies = trustedProxies_;
    if (cfg_.OTPPepper.empty()) cfg_.OTPPepper = "portal-test-secret";
    if (!db_) {
      // The store keeps the handler's time: records that expire (codes, sessions, spent
      // sign-in cookies) expire on the same clock the test moves.
      auto db = store::Store::Open((dir_.Path() / "quorvan.db").string(),
                                   store::Options{clock_.AsClock()});
      ASSERT_TRUE(db.has_value());
      db_ = std::move(*db);
      store_ = std::make_unique<store::AsyncStore>(*db_);
      ASSERT_TRUE(db_->EnsurePlans(cfg_.BillingDefaults).has_value());
      ASSERT_TRUE(db_->EnsureAdmin("09120000000").has_value());
    }
    if (!options.now) options.now = clock_.AsClock();
    const log::Logger logger(log::Options{
        .level = log::Level::kDebug, .sink = [this](std::string_view record) {
          std::lock_guard lock(logMu_);
          logText_ += record;
        }});
    options = web::testing::WithServices(std::move(options), cfg_, *store_, lister_, pay_, logger, accounts_);
    auto h = Handler::New(cfg_, *store_, lister_, std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = std::move(*h);
    handler_->Log = logger;
    router_ = http::Router();
    handler_->Mount(router_);
  }

  http::Response Serve(std::string method, std::string target, http::Request::HeaderList headers = {},
                 std::string body = {}, std::string remote = "198.51.100.7:4000") {
    headers.emplace_back("Host", "example.test");
    boost::asio::io_context ctx;
    auto run = [&]() -> boost::asio::awaitable<http::Response> {
      http::Request r = http::Request::Make(std::move(method), std::move(target), std::move(headers),
                                std::move(body), std::move(remote));
      co_return co_await router_.Serve(r);
    };
    return quorvan::testing::RunAsync(ctx, run(), 1);
  }

  // A form post from the portal's own pages, with an optional cookie header value.
  http::Response Post(std::string target, std::string form, std::string cookie = {},
                      std::string remote = "198.51.100.7:4000") {
    http::Request::HeaderList headers = {{"Origin", scheme_ + "://example.test"},
                                         {"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
    return Serve("POST", std::move(target), std::move(headers), std::move(form), std::move(remote));
  }

  // Serves every request at once on several threads; the answers in request order.
  struct Concurrent {
    std::string target, form, remote;
    std::string cookie = {};  // a Cookie header value, if any
  };
  std::vector<http::Response> ServeAtOnce(const std::vector<Concurrent>& posts) {
    boost::asio::thread_pool pool(4);
    std::vector<std::future<http::Response>> answers;
    // The request's parts are the coroutine's parameters, so its frame owns them (a lambda's
    // captures would die with the lambda before the coroutine runs).
    auto run = [this](std::string target, std::string form, std::string remote,
                      std::string cookie) -> boost::asio::awaitable<http::Response> {
        http::Request::HeaderList headers = {{"Host", "example.test"},
                                             {"Origin", scheme_ + "://example.test"},
                                             {"Content-Type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        http::Request r = http::Request::Make("POST", target, std::move(headers), form, remote);
        co_return co_await router_.Serve(r);
    };
    for (const auto& [target, form, remote, cookie] : posts) {
      answers.push_back(
          boost::asio::co_spawn(pool, run(target, form, remote, cookie), boost::asio::use_future));
    }
    std::vector<http::Response> out;
    for (auto& f : answers) {
      EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      out.push_back(f.get());
    }
    pool.join();
    return out;
  }

  // A contact form post from the portal's own page.
  http::Response Contact(const std::string& form, std::string remote = "198.51.100.7:4000") {
    return Serve("POST", "/contact",
                 {{"Origin", scheme_ + "://example.test"},
                  {"Content-Type", "application/x-www-form-urlencoded"}},
                 form, std::move(remote));
  }

  std::string SessionFor(const std::string& phone) {
    auto user = db_->GetUserByPhone(phone);
    if (!user) user = db_->CreateUserPhone(phone, "سارا", "<b>کاظمی</b>", "user", "free");
    EXPECT_TRUE(user.has_value());
    auto session = db_->CreateSession(user->ID, std::chrono::hours(24), !Secure());
    EXPECT_TRUE(session.has_value());
    return SessionCookieName() + "=" + session->ID;
  }

  bool Secure() const {
    std::string s = scheme_;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "https";
  }
  // The session cookie's name as the portal sets it for scheme_.
  std::string SessionCookieName() const {
    return Secure() ? "__Host-quorvan_session" : "quorvan_session";
  }

  std::int64_t ContactRows() {
    auto conn = store::sql::SqliteConn::Open((dir_.Path() / "quorvan.db").string(), false);
    EXPECT_TRUE(conn.has_value());
    auto n = (*conn)->QueryInt("SELECT COUNT(*) FROM contact_messages");
    return n.value_or(-1);
  }

  // What the handler logged so far.
  std::string LogText() {
    std::lock_guard lock(logMu_);
    return logText_;
  }

  e2e::TempDir dir_;
  std::string scheme_ = "http";
  std::string trustedProxies_;  // TRUSTED_PROXIES
  config::ServerConfig cfg_;
  std::unique_ptr<store::Store> db_;
  // The one facade over db_, shared by the account service and the portal.
  std::unique_ptr<store::AsyncStore> store_;
  registry::Registry registry_{"example.test", "http"};
  RegistryLister lister_{registry_};
  web::testing::FakeClock clock_;
  // The payment gateway the account service is built with; null: payments off.
  std::shared_ptr<const zarinpal::Client> pay_;
  std::unique_ptr<account::Service> accounts_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::mutex logMu_;
  std::string logText_;
};

}  // namespace quorvan::web
