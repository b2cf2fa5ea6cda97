// Administrator routes served in process by the real Handler over a real store: the load
// figures, the certificate card, releases and the download routes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "registry/registry.hpp"
#include "store/sqlite.hpp"
#include "testing/async.hpp"
#include "web/handler.hpp"

namespace quorvan::web {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

[[maybe_unused]] std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Domain = "example.test";
    cfg_.PublicURLScheme = "http";
    cfg_.DataDir = (dir_.Path() / "data").string();
    cfg_.ReleasesDir = (dir_.Path() / "releases").string();
    fs::create_directories(cfg_.DataDir);
    fs::create_directories(proc_);
    auto db = store::Store::Open((dir_.Path() / "quorvan.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db_->EnsurePlans(cfg_.BillingDefaults).has_value());
    ASSERT_TRUE(db_->EnsureAdmin("09120000000").has_value());
    HandlerOptions options;
    options.procRoot = proc_.string();
    auto h = Handler::New(cfg_, *db_, lister_, std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = std::move(*h);
    handler_->Log = log::Logger::Discard();
    handler_->Mount(router_);
    admin_ = SessionFor("09120000000");
    user_ = SessionFor("09121111111");
  }

  std::string SessionFor(const std::string& phone) {
    auto user = db_->GetUserByPhone(phone);
    if (!user) user = db_->CreateUserPhone(phone, "سارا", "کاظمی", "user", "free");
    EXPECT_TRUE(user.has_value());
    auto session = db_->CreateSession(user->ID, std::chrono::hours(24));
    EXPECT_TRUE(session.has_value());
    return "quorvan_session=" + session->ID;
  }

  Response Serve(std::string method, std::string target, std::string cookie = {},
                 Request::HeaderList headers = {}, std::string body = {}) {
    headers.emplace_back("Host", "example.test");
    headers.emplace_back("Origin", "http://example.test");
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    asio::io_context ctx;
    auto run = [&]() -> asio::awaitable<Response> {
      Request r = Request::Make(std::move(method), std::move(target), std::move(headers),
                                std::move(body));
      co_return co_await router_.Serve(r);
    };
    return quorvan::testing::RunAsync(ctx, run(), 10);
  }

  e2e::TempDir dir_;
  fs::path proc_ = dir_.Path() / "proc";
  config::ServerConfig cfg_;
  std::unique_ptr<store::Store> db_;
  registry::Registry registry_{"example.test", "http"};
  RegistryLister lister_{registry_};
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::string admin_, user_;
};

TEST_F(AdminTest, AdminRoutesRefuseVisitorsAndUsersForEveryMethod) {
  for (const char* target :
       {"/admin", "/admin/users/1", "/api/admin/users/1", "/api/admin/metrics",
        "/api/admin/upload-release", "/api/admin/plans/create", "/api/admin/site-contact"}) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
      for (const std::string& cookie : {std::string(), user_}) {
        SCOPED_TRACE(std::string(method) + " " + target + (cookie.empty() ? " visitor" : " user"));
        Response r = Serve(method, target, cookie);
        EXPECT_EQ(r.Status(), 403);
        EXPECT_EQ(r.Body(), "دسترسی ندارید\n");
      }
    }
  }
}

TEST_F(AdminTest, MetricsFromTheProcTreeAndTheDataDirectory) {
  WriteFile(proc_ / "loadavg", "0.25 0.50 0.75 1/100 42\n");
  WriteFile(proc_ / "uptime", "3600.5 100.0\n");
  WriteFile(proc_ / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  WriteFile(proc_ / "stat", "cpu 10 0 10 80 0\n");

  EXPECT_EQ(Serve("POST", "/api/admin/metrics", admin_).Body(), "method not allowed\n");
  Response r = Serve("GET", "/api/admin/metrics", admin_);
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  auto j = nlohmann::json::parse(r.Body());
  EXPECT_DOUBLE_EQ(j["load5"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["uptime_sec"].get<double>(), 3600.5);
  EXPECT_EQ(j["mem_used"].get<std::uint64_t>(), 750u * 1024);
  EXPECT_DOUBLE_EQ(j["mem_percent"].get<double>(), 75.0);
  EXPECT_DOUBLE_EQ(j["cpu_percent"].get<double>(), 0.0);  // the fixture does not move
  EXPECT_EQ(j["disk_path"], cfg_.DataDir);
  EXPECT_GT(j["disk_total"].get<std::uint64_t>(), 0u);

  // No data directory configured: the root file system is measured.
  cfg_.DataDir.clear();
  j = nlohmann::json::parse(Serve("GET", "/api/admin/metrics", admin_).Body());
  EXPECT_EQ(j["disk_path"], "/");
}

}  // namespace
}  // namespace quorvan::web
