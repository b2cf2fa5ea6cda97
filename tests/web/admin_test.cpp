// Administrator routes served in process by the real Handler over a real store: access rules,
// users and plans, gift tokens, contact details, backups over a real S3 peer, the load figures,
// the certificate card, releases and the download routes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "arvan/s3_server.hpp"
#include "e2e/harness.hpp"
#include "http/server.hpp"
#include "http/serve.hpp"
#include "registry/registry.hpp"
#include "store/sqlite.hpp"
#include "testing/async.hpp"
#include "certrenew/info.hpp"
#include "http/values.hpp"
#include "web/handler.hpp"
#include "web/testing/services.hpp"

namespace quorvan::web {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

// Writes in binary mode so fixture text reaches disk byte for byte; the temporary stream flushes
// and closes at the end of the statement, before any request reads the file.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty string, which the
// upload test uses to show nothing landed outside the releases directory.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A multipart body with one file part (or, with an empty field, none).
std::string Multipart(const std::string& field, const std::string& filename,
                      const std::string& data, bool close = true) {
  // Every body starts with a plain note field, so the file part is never the first part; all
  // delimiters use the XyZ boundary that kMultipart announces.
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
  // An empty field name leaves the file part out entirely, giving a well-formed form with no
  // upload in it.
  if (!field.empty()) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  // Without the closing delimiter the body simply stops, which the upload route must treat as a
  // failed, incomplete form.
  if (close) body += "--XyZ--\r\n";
  return body;
}

// The boundary must match the XyZ delimiters Multipart writes, or the handler finds no parts.
const Request::HeaderList kMultipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

// Standard output and error of a shell command line made of test-controlled text only.
std::string Shell(const std::string& command) {
  std::string out;
  // The command runs under sh -c inside single quotes with a 120-second timeout, and 2>&1 folds
  // error output into the result so a failing tool explains itself in the assertion message.
  FILE* pipe = popen(("timeout 120 sh -c '" + command + "' 2>&1").c_str(), "r");
  // An unopenable pipe yields empty output, which the shellcheck test reads as the tool being
  // absent.
  if (pipe == nullptr) return out;
  char buf[65536];
  // Reads in 64 KiB chunks until fread returns zero at the end of the output.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The text of a redirect's message, unescaped: "ok:<text>#<fragment>" or "err:…".
std::string Outcome(const Response& r) {
  // Turns a Location such as /admin?ok=...#plans into /admin ok:<decoded text>#plans, so tests
  // compare readable messages instead of percent-encoded ones.
  std::string loc = r.Get("Location");
  std::string fragment;
  // The fragment is cut off first; left in place it would become part of the last query value.
  if (auto hash = loc.find('#'); hash != std::string::npos) {
    fragment = loc.substr(hash);
    loc.erase(hash);
  }
  const auto q = loc.find('?');
  if (q == std::string::npos) return loc + fragment;
  const http::Values values = http::ParseQuery(loc.substr(q + 1));
  // ok is tried before err and only the first one found is reported; any other key, such as warn,
  // is dropped from the result.
  for (const char* key : {"ok", "err"}) {
    if (values.Has(key)) return loc.substr(0, q) + " " + key + ":" + values.Get(key) + fragment;
  }
  return loc + fragment;
}

// Each test gets a fresh temporary directory holding the data, releases and fake proc trees, a
// real SQLite store seeded with the default plans and the administrator 09120000000, an empty
// tunnel registry and the portal handler mounted on router_; admin_ and user_ hold session cookies
// for the administrator and for the ordinary user 09121111111.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Domain = "example.test";
    cfg_.PublicURLScheme = "http";
    cfg_.OTPPepper = "admin-test-secret";
    cfg_.DataDir = (dir_.Path() / "data").string();
    cfg_.ReleasesDir = (dir_.Path() / "releases").string();
    // proc_ starts empty; the metrics test fills it with fake loadavg, uptime, meminfo and stat
    // files.
    fs::create_directories(cfg_.DataDir);
    fs::create_directories(proc_);
    auto db = store::Store::Open((dir_.Path() / "quorvan.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    // The async facade is built over db_, so db_ has to stay alive as long as the facade and
    // everything given it.
    facade_ = std::make_unique<store::AsyncStore>(*db_);
    // Plans are seeded before the administrator and before Start, so the plan slugs the tests use
    // without creating them (free, pro, blocked) exist from the first request.
    ASSERT_TRUE(db_->EnsurePlans(cfg_.BillingDefaults).has_value());
    ASSERT_TRUE(db_->EnsureAdmin("09120000000").has_value());
    Start();
    // SessionFor creates 09121111111 on first use, so every test starts with the administrator and
    // this one ordinary user.
    admin_ = SessionFor("09120000000");
    user_ = SessionFor("09121111111");
  }

  // (Re)builds the portal, with an object store when one is given.
  void Start(std::shared_ptr<const arvan::Client> arvan = nullptr) {
    // The router is replaced and the old handler and account service released before new ones are
    // built, so a second call leaves no routes of the previous handler; the two are released in
    // the reverse of the order they were made.
    router_ = http::Router();
    handler_.reset();
    accounts_.reset();
    // Records go to logText_ under logMu_, the same lock LogText takes, so tests can read what the
    // handler logged while requests may still be writing.
    const log::Logger logger(log::Options{
        .level = log::Level::kDebug, .sink = [this](std::string_view record) {
          std::lock_guard lock(logMu_);
          logText_ += record;
        }});
    HandlerOptions options;
    options.procRoot = proc_.string();
    // A null client means no object store: backup and restore then answer that Arvan S3 is not
    // ready, and the dashboard shows no backup button.
    options.arvan = std::move(arvan);
    options = web::testing::WithServices(std::move(options), cfg_, *facade_, lister_, nullptr, logger,
                                         accounts_);
    auto h = Handler::New(cfg_, *facade_, lister_, std::move(options));
    // On failure the handler's error message is printed and SetUp stops with handler_ empty.
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = std::move(*h);
    handler_->Log = logger;
    // Routes go on the fresh router_, which both Serve and the raw-connection server dispatch
    // through.
    handler_->Mount(router_);
  }

  // Returns a copy taken under the lock, so the caller can search it while logging continues.
  std::string LogText() {
    std::lock_guard lock(logMu_);
    return logText_;
  }

  // A form post of the administrator.
  Response AdminPost(std::string target, std::string form) {
    // Posts a urlencoded form with the administrator's cookie; Serve adds Host and Origin.
    return Serve("POST", std::move(target), admin_,
                 {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(form));
  }

  // Returns 0 when the phone is unknown, after recording a non-fatal failure, so the test goes on
  // with an ID no user has.
  std::int64_t UserID(const std::string& phone) {
    auto u = db_->GetUserByPhone(phone);
    EXPECT_TRUE(u.has_value());
    return u ? u->ID : 0;
  }

  // Finds or creates the user (role user, plan free, with the names the user-page test later looks
  // for) and opens a 24-hour session, returned as the cookie header value.
  std::string SessionFor(const std::string& phone) {
    auto user = db_->GetUserByPhone(phone);
    if (!user) user = db_->CreateUserPhone(phone, "سارا", "کاظمی", "user", "free");
    EXPECT_TRUE(user.has_value());
    auto session = db_->CreateSession(user->ID, std::chrono::hours(24));
    EXPECT_TRUE(session.has_value());
    return "quorvan_session=" + session->ID;
  }

  // Runs one request through router_ on its own io_context and waits for the response; Host and
  // Origin always match the configured site, and caller headers are kept ahead of them.
  Response Serve(std::string method, std::string target, std::string cookie = {},
                 Request::HeaderList headers = {}, std::string body = {}) {
    headers.emplace_back("Host", "example.test");
    headers.emplace_back("Origin", "http://example.test");
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    asio::io_context ctx;
    // The coroutine captures its arguments by reference and moves them into the request; this
    // holds only because RunAsync finishes it before Serve returns.
    auto run = [&]() -> asio::awaitable<Response> {
      Request r = Request::Make(std::move(method), std::move(target), std::move(headers),
                                std::move(body));
      co_return co_await router_.Serve(r);
    };
    return quorvan::testing::RunAsync(ctx, run(), 10);
  }

  // dir_ is declared first so the temporary tree outlives every member built inside it, and proc_
  // can be initialised from it.
  e2e::TempDir dir_;
  fs::path proc_ = dir_.Path() / "proc";
  config::ServerConfig cfg_;
  // Members are destroyed in reverse order, so router_, handler_ and accounts_ go before the
  // facade they were given, and facade_ before db_.
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<store::AsyncStore> facade_;  // shared by the account service and the portal
  registry::Registry registry_{"example.test", "http"};
  // Wraps registry_, which is declared first so it is built before and destroyed after the lister.
  RegistryLister lister_{registry_};
  std::unique_ptr<account::Service> accounts_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::string admin_, user_;
  std::mutex logMu_;
  std::string logText_;
};

// Fifteen targets, seven methods and two callers make 210 requests, and each must get 403 with the
// fixed body: the role check comes before method, ID or body handling, so a wrong method or a bad
// ID never shows a 405 or 404 to outsiders.
TEST_F(AdminTest, AdminRoutesRefuseVisitorsAndUsersForEveryMethod) {
  for (const char* target :
       {"/admin", "/admin/users/1", "/admin/users/abc", "/api/admin/users/1",
        "/api/admin/users/abc", "/api/admin/metrics", "/api/admin/upload-release",
        "/api/admin/plans/create", "/api/admin/plans/update", "/api/admin/plans/delete",
        "/api/admin/gift-token", "/api/admin/set-plan", "/api/admin/backup",
        "/api/admin/restore", "/api/admin/site-contact"}) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"}) {
      for (const std::string& cookie : {std::string(), user_}) {
        SCOPED_TRACE(std::string(method) + " " + target + (cookie.empty() ? " visitor" : " user"));
        Response r = Serve(method, target, cookie);
        EXPECT_EQ(r.Status(), 403);
        EXPECT_EQ(r.Body(), "دسترسی ندارید\n");
      }
    }
  }
}

// Each POST-only action answers 405 with the short method body to GET, PUT and DELETE from the
// administrator; the user fragment is the reverse case, where GET is allowed and POST refused.
TEST_F(AdminTest, PostActionsRefuseOtherMethodsForTheAdministrator) {
  for (const char* target :
       {"/api/admin/plans/create", "/api/admin/plans/update", "/api/admin/plans/delete",
        "/api/admin/gift-token", "/api/admin/set-plan", "/api/admin/backup", "/api/admin/restore",
        "/api/admin/site-contact", "/api/admin/users/1"}) {
    for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
      const bool fragment = std::string_view(target).starts_with("/api/admin/users/");
      // Skips the allowed method: for /api/admin/users/1 fragment is true, so everything but POST
      // is skipped; for every other target only POST is skipped.
      if ((std::string_view(method) == "POST") == !fragment) continue;  // the allowed one
      SCOPED_TRACE(std::string(method) + " " + target);
      Response r = Serve(method, target, admin_);
      EXPECT_EQ(r.Status(), 405);
      EXPECT_EQ(r.Body(), "method\n");
    }
  }
}

TEST_F(AdminTest, UserPageAndFragmentNeedAnExistingDecimalID) {
  const std::int64_t id = UserID("09121111111");
  for (const std::string prefix : {"/admin/users/", "/api/admin/users/"}) {
    // Zero, signs, trailing text, a decimal point, an encoded leading space and an ID with no user
    // all give the plain 404 body, the same as an unknown route, on both the page and the fragment
    // route.
    for (const std::string bad : {"0", "abc", "-1", "+1", "1x", "99999", "%201", "1.0"}) {
      SCOPED_TRACE(prefix + bad);
      Response r = Serve("GET", prefix + bad, admin_);
      EXPECT_EQ(r.Status(), 404);
      EXPECT_EQ(r.Body(), "404 page not found\n");
    }
  }
  ASSERT_TRUE(db_->CreateAPIToken(id, "laptop", 0).has_value());
  Response page = Serve("GET", "/admin/users/" + std::to_string(id), admin_);
  ASSERT_EQ(page.Status(), 200);
  // The full page is a whole HTML document with a hidden redirect field that sends form results
  // back to this user's page.
  EXPECT_NE(page.Body().find("<html"), std::string::npos);
  EXPECT_NE(page.Body().find("سارا کاظمی"), std::string::npos);
  EXPECT_NE(page.Body().find("name=\"redirect\" value=\"/admin/users/" + std::to_string(id) + "\""),
            std::string::npos);
  EXPECT_NE(page.Body().find("laptop"), std::string::npos);

  Response fragment = Serve("GET", "/api/admin/users/" + std::to_string(id), admin_);
  ASSERT_EQ(fragment.Status(), 200);
  // The fragment has no document wrapper and no redirect field, but links to the full page of the
  // same user.
  EXPECT_EQ(fragment.Body().find("<html"), std::string::npos);
  EXPECT_EQ(fragment.Body().find("name=\"redirect\""), std::string::npos);
  EXPECT_NE(fragment.Body().find("laptop"), std::string::npos);
  EXPECT_NE(fragment.Body().find("href=\"/admin/users/" + std::to_string(id) + "\""), std::string::npos);

  // Four tokens make two pages of three; the pager stays on the fragment's own route.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->CreateAPIToken(id, "t" + std::to_string(i), 0));
  const std::string paged = Serve("GET", "/api/admin/users/" + std::to_string(id), admin_).Body();
  EXPECT_NE(paged.find("صفحه 1 از 2 · 4 مورد"), std::string::npos) << paged;
  // The next-page link points at the fragment route with tok=2, not at the full page.
  EXPECT_NE(paged.find("href=\"/api/admin/users/" + std::to_string(id) + "?tok=2\""), std::string::npos);
}

TEST_F(AdminTest, PlanFormsConvertUnitsAndReadCheckBoxes) {
  // Each row gives the expected stored price in rials, monthly bytes, tunnel cap and boxes. Tomans
  // are ten rials each and win over price_rials: 49000 gives 490000, 100 with price_rials=7 gives
  // 1000, an unreadable toman value gives 0. Megabytes are shifted by 20 bits and win over
  // monthly_bytes: 10 gives 10485760.
  struct Case {
    std::string name, form;
    std::int64_t priceRials, monthlyBytes, maxTunnels;
    bool active, isDefault, purchasable, subdomain;
  };
  // Each case creates plan "p1" from its fields and a common remainder, then deletes it.
  const Case creates[] = {
      {"tomans to rials", "price_toman=49000", 490000, 0, 2, true, false, false, false},
      {"tomans win over rials", "price_toman=100&price_rials=7", 1000, 0, 2, true, false, false, false},
      {"rials when no tomans", "price_rials=7", 7, 0, 2, true, false, false, false},
      {"unreadable tomans are zero", "price_toman=abc", 0, 0, 2, true, false, false, false},
      {"megabytes to bytes", "monthly_mb=10&monthly_bytes=5", 0, 10LL << 20, 2, true, false, false, false},
      {"bytes when no megabytes", "monthly_bytes=12345", 0, 12345, 2, true, false, false, false},
      {"boxes take on and 1", "purchasable=on&allow_subdomain=1&is_default=yes", 0, 0, 2,
       true, false, true, true},
      {"spaces around numbers", "max_tunnels=+7+&price_toman=+3", 30, 0, 7, true, false, false, false},
  };
  // Boxes count as on when sent as on or 1; plus signs decode to spaces that are trimmed before
  // parsing, so +7+ gives 7 tunnels and +3 tomans gives 30 rials.
  for (const auto& c : creates) {
    SCOPED_TRACE(c.name);
    // The shared remainder sends a percent-encoded Persian name and slug +P1+, which is stored
    // trimmed and lower-cased as p1, the slug looked up below.
    const std::string form = "name_fa=%D9%BE%D9%84%D9%86&slug=+P1+&max_tunnels=2&"
                             "token_limit=0&duration_days=30&sort_order=10&" + c.form;
    // A later field of the same name does not override the first: the case's own values go
    // first.
    Response r = AdminPost("/api/admin/plans/create", c.form + "&" + form);
    EXPECT_EQ(Outcome(r), "/admin ok:پلن جدید ساخته شد#plans");
    auto p = db_->GetPlanBySlug("p1");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->NameFA, "پلن");
    EXPECT_EQ(p->PriceRials, c.priceRials);
    EXPECT_EQ(p->MonthlyBytes, c.monthlyBytes);
    EXPECT_EQ(p->MaxTunnels, c.maxTunnels);
    EXPECT_EQ(p->Active, c.active);
    EXPECT_EQ(p->Purchasable, c.purchasable);
    EXPECT_EQ(p->AllowSubdomain, c.subdomain);
    // is_default=yes has no effect here: the creation form leaves every plan non-default, whatever
    // the row sends.
    EXPECT_FALSE(p->IsDefault);
    // Deleting the plan frees slug p1 for the next case.
    EXPECT_EQ(Outcome(AdminPost("/api/admin/plans/delete", "id=" + std::to_string(p->ID))),
              "/admin ok:پلن حذف شد#plans");
  }

  // Plan gold starts at 50 rials (5 tomans), 4 tunnels, 100 MB, both boxes on and 30 days; each
  // edit below starts from the state the previous one left.
  ASSERT_EQ(Outcome(AdminPost("/api/admin/plans/create",
                              "name_fa=x&slug=gold&price_toman=5&max_tunnels=4&monthly_mb=100&"
                              "purchasable=1&allow_subdomain=1&duration_days=30")),
            "/admin ok:پلن جدید ساخته شد#plans");
  const std::int64_t id = db_->GetPlanBySlug("gold")->ID;
  struct Edit {
    std::string name, form;
    std::int64_t monthlyBytes, maxTunnels, priceRials;
    bool active, purchasable, subdomain;
  };
  // In update, monthly_mb=abc sets the bytes to 0 while max_tunnels=abc keeps 4; an absent price
  // stays 50; boxes count only when sent as 1, so active=on reads as off, and a box left out turns
  // off; monthly_bytes=abc leaves the 0 from the first edit; price_rials alone replaces the price.
  const Edit edits[] = {
      {"unreadable megabytes are zero, unreadable cap is kept", "monthly_mb=abc&max_tunnels=abc&active=1",
       0, 4, 50, true, false, false},
      {"on is not 1 when editing", "active=on&purchasable=on", 0, 4, 50, false, false, false},
      {"absent fields keep their values", "monthly_bytes=abc&active=1&purchasable=1&allow_subdomain=1",
       0, 4, 50, true, true, true},
      {"rials when no tomans", "price_rials=77&active=1", 0, 4, 77, true, false, false},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Outcome(AdminPost("/api/admin/plans/update", "id=" + std::to_string(id) + "&" + e.form)),
              "/admin ok:پلن به‌روز شد#plans");
    auto p = db_->GetPlanByID(id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Slug, "gold");
    EXPECT_EQ(p->NameFA, "x");
    EXPECT_EQ(p->MonthlyBytes, e.monthlyBytes);
    EXPECT_EQ(p->MaxTunnels, e.maxTunnels);
    EXPECT_EQ(p->PriceRials, e.priceRials);
    EXPECT_EQ(p->Active, e.active);
    EXPECT_EQ(p->Purchasable, e.purchasable);
    EXPECT_EQ(p->AllowSubdomain, e.subdomain);
    // Duration was never sent in an edit and stays 30.
    EXPECT_EQ(p->DurationDays, 30);
  }

  // Refusals carry the store's words (or the handler's for a missing plan).
  EXPECT_EQ(Outcome(AdminPost("/api/admin/plans/update", "id=abc")), "/admin err:پلن پیدا نشد#plans");
  // An unknown numeric ID gets the same not-found message as the unreadable id=abc above.
  EXPECT_EQ(Outcome(AdminPost("/api/admin/plans/update", "id=99999")), "/admin err:پلن پیدا نشد#plans");
  // A slug starting with a digit is refused by the store, whose message follows err:; no plan is
  // written.
  const std::string badSlug = Outcome(AdminPost("/api/admin/plans/create", "name_fa=x&slug=9bad"));
  EXPECT_TRUE(badSlug.starts_with("/admin err:")) << badSlug;
  EXPECT_FALSE(db_->GetPlanBySlug("9bad").has_value());
  // Once the ordinary user is on gold, deleting gold fails and the plan remains.
  ASSERT_TRUE(db_->SetUserPlan(UserID("09121111111"), "gold").has_value());
  const std::string inUse = Outcome(AdminPost("/api/admin/plans/delete", "id=" + std::to_string(id)));
  EXPECT_TRUE(inUse.starts_with("/admin err:")) << inUse;
  EXPECT_TRUE(db_->GetPlanByID(id).has_value());
}

// The server's local zone for the duration of a test.
class LocalZone {
 public:
  // Sets TZ and calls tzset so the C library's local-time conversions in the handler follow the
  // given zone; the previous TZ, if any, is kept for the destructor.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the earlier TZ, or removes it when there was none, and calls tzset again so later
  // tests see the usual zone.
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Parses YYYY-MM-DDTHH:MM:SS as UTC through timegm; anything after the seconds is ignored.
std::chrono::system_clock::time_point UTC(const char* rfc3339) {
  std::tm tm{};
  std::istringstream in(rfc3339);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Walks set-plan through each way of picking an expiry, an explicit date, no change, zero days, a
// day count, the free plan and the plan's own duration, then the refusals and the redirect rule.
TEST_F(AdminTest, SetPlanDaysDatesAndTheRedirectRule) {
  LocalZone tehran("Asia/Tehran");
  const std::int64_t id = UserID("09121111111");
  const std::string page = "/admin/users/" + std::to_string(id);
  const std::string who = "user_id=" + std::to_string(id) + "&";
  const auto expiry = [&] { return db_->GetUser(id)->PlanExpiresAt; };

  // A date: that day's last second in the server's zone (+03:30), whatever the days say.
  Response r = AdminPost("/api/admin/set-plan", who + "plan=pro&expires_at=2025-01-31&duration_days=5");
  EXPECT_EQ(Outcome(r), "/admin ok:پلن کاربر به‌روز شد#users");
  EXPECT_EQ(db_->GetUser(id)->Plan, "pro");
  // Tehran is +03:30, so the last local second 2025-01-31 23:59:59 is 20:29:59 UTC; the 5 days
  // sent alongside the date are ignored.
  EXPECT_EQ(expiry(), UTC("2025-01-31T20:29:59"));

  // The same paid plan, nothing else: the expiry stays.
  EXPECT_EQ(Outcome(AdminPost("/api/admin/set-plan", who + "plan=pro")), "/admin ok:پلن کاربر به‌روز شد#users");
  EXPECT_EQ(expiry(), UTC("2025-01-31T20:29:59"));
  // Zero days: no end at all.
  AdminPost("/api/admin/set-plan", who + "plan=pro&duration_days=0");
  // Zero days keeps the plan with no end, so expiry() is empty.
  EXPECT_FALSE(expiry().has_value());
  // Days count from now (or a later expiry).
  const auto before = std::chrono::system_clock::now();
  AdminPost("/api/admin/set-plan", who + "plan=pro&duration_days=+3+");
  ASSERT_TRUE(expiry().has_value());
  // The window allows 2 seconds before the reading of now and 5 after, covering the request's own
  // run time; the step before cleared the expiry, so the days count from now.
  EXPECT_GE(*expiry(), before + std::chrono::hours(72) - std::chrono::seconds(2));
  EXPECT_LE(*expiry(), before + std::chrono::hours(72) + std::chrono::seconds(5));
  // Free with a date: the date is ignored, free has no end.
  AdminPost("/api/admin/set-plan", who + "plan=free&expires_at=2030-01-01");
  EXPECT_EQ(db_->GetUser(id)->Plan, "free");
  // The free plan drops any expiry, even with a date given.
  EXPECT_FALSE(expiry().has_value());
  // Another paid plan without days: the plan's own duration (pro: 30 days).
  AdminPost("/api/admin/set-plan", who + "plan=pro");
  // Moving from free to pro with neither days nor date uses pro's 30 days; only the lower bound is
  // checked.
  ASSERT_TRUE(expiry().has_value());
  EXPECT_GE(*expiry(), before + std::chrono::hours(24 * 30) - std::chrono::seconds(2));

  // Dates must be YYYY-MM-DD with two-digit month and day and a real calendar day: day-first,
  // 2025-02-30 and a one-digit month get the same refusal; gold does not exist in this test's
  // store, so it is an unknown plan.
  struct Case {
    std::string name, form, outcome;
  };
  // A redirect equal, after trimming spaces, to this user's own page is followed, with the message
  // in that page's query and no fragment, on success and error alike; another user's page or
  // another site is ignored in favour of /admin#users.
  const Case cases[] = {
      {"day first", who + "plan=pro&expires_at=31/01/2025", "/admin err:تاریخ انقضا نامعتبر#users"},
      {"no such day", who + "plan=pro&expires_at=2025-02-30", "/admin err:تاریخ انقضا نامعتبر#users"},
      {"one-digit month", who + "plan=pro&expires_at=2025-1-31", "/admin err:تاریخ انقضا نامعتبر#users"},
      {"unknown plan", who + "plan=gold", "/admin err:پلن نامعتبر#users"},
      {"nobody", "user_id=99999&plan=pro", "/admin err:کاربر پیدا نشد#users"},
      {"own page", who + "plan=pro&redirect=" + http::QueryEscape(" " + page + " "),
       page + " ok:پلن کاربر به‌روز شد"},
      {"own page, error", who + "plan=gold&redirect=" + http::QueryEscape(page), page + " err:پلن نامعتبر"},
      {"another user's page", who + "plan=pro&redirect=%2Fadmin%2Fusers%2F1",
       "/admin ok:پلن کاربر به‌روز شد#users"},
      {"another site", who + "plan=pro&redirect=https%3A%2F%2Fevil.example%2F",
       "/admin ok:پلن کاربر به‌روز شد#users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(AdminPost("/api/admin/set-plan", c.form)), c.outcome);
  }
}

// Gift tokens create an account for an unknown phone or upgrade an existing one, add one API token
// and show its secret on the next dashboard view only.
TEST_F(AdminTest, GiftTokensCreateOrUpgradeAccountsAndShowTheSecretOnce) {
  struct Case {
    std::string name, form, outcome;
  };
  // Refusals redirect to /admin#gift with nothing in the query; the error appears as a banner on
  // the following GET /admin, so it is held on the server between the two requests. The bad-number
  // row checks only that some error banner appears.
  const Case refusals[] = {
      {"bad number", "phone=12345&plan=pro", ""},
      {"unknown plan", "phone=09123334444&plan=gold", "پلن نامعتبر"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Response r = AdminPost("/api/admin/gift-token", c.form);
    EXPECT_EQ(r.Get("Location"), "/admin#gift");
    const std::string html = Serve("GET", "/admin", admin_).Body();
    EXPECT_NE(html.find("banner-error"), std::string::npos);
    if (!c.outcome.empty()) {
      EXPECT_NE(html.find(c.outcome), std::string::npos);
    }
    // No refused request creates the account.
    EXPECT_FALSE(db_->GetUserByPhone("09123334444").has_value());
  }

  // A new number: the account is made with the default names, the plan for its days.
  Response r = AdminPost("/api/admin/gift-token", "phone=%DB%B0%DB%B9%DB%B1%DB%B2%DB%B3%DB%B3%DB%B3%DB%B4%DB%B4%DB%B4%DB%B4&plan=pro&duration_days=10");
  // The percent-encoded phone must come out as 09123334444, the number looked up next;
  // duration_days=10 gives an expiry at most 240 hours away.
  EXPECT_EQ(r.Get("Location"), "/admin#gift");
  auto made = db_->GetUserByPhone("09123334444");
  ASSERT_TRUE(made.has_value());
  // A new account gets the default first and last name, not names from the form.
  EXPECT_EQ(made->FirstName, "کاربر");
  EXPECT_EQ(made->LastName, "هدیه");
  EXPECT_EQ(made->Plan, "pro");
  ASSERT_TRUE(made->PlanExpiresAt.has_value());
  EXPECT_LE(*made->PlanExpiresAt, std::chrono::system_clock::now() + std::chrono::hours(240));
  auto tokens = db_->ListTokens(made->ID);
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 1u);
  // Without token_name the token is named gift.
  EXPECT_EQ((*tokens)[0].Name, "gift");
  // The secret once, in the dialog; never again.
  const std::string first = Serve("GET", "/admin", admin_).Body();
  const auto at = first.find("id=\"secret-dialog-value\"");
  ASSERT_NE(at, std::string::npos);
  const auto value = first.find("value=\"qv_", at);
  ASSERT_NE(value, std::string::npos);
  // value=" is 7 characters, so the substring starts at qv_ and runs to the closing quote: the
  // whole secret, which must resolve in the store.
  const std::string secret = first.substr(value + 7, first.find('"', value + 7) - value - 7);
  EXPECT_TRUE(db_->LookupToken(secret).has_value());
  EXPECT_NE(first.find("توکن هدیه ساخته شد"), std::string::npos);
  // A second view of the dashboard must not contain the secret anywhere.
  EXPECT_EQ(Serve("GET", "/admin", admin_).Body().find(secret), std::string::npos);

  // An existing account keeps its names, changes plan, gets one more token.
  const std::int64_t userID = UserID("09121111111");
  // token_name is trimmed to car; first_name is ignored because the account exists.
  AdminPost("/api/admin/gift-token", "phone=09121111111&plan=pro&token_name=+car+&first_name=x");
  auto user = db_->GetUser(userID);
  EXPECT_EQ(user->Plan, "pro");
  EXPECT_EQ(user->FirstName, "سارا");
  tokens = db_->ListTokens(userID);
  // The user had no tokens before, so the gift leaves exactly one.
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].Name, "car");

  // A plan with a token cap the account already fills.
  ASSERT_EQ(Outcome(AdminPost("/api/admin/plans/create", "name_fa=%D8%AA%DA%A9&slug=one&token_limit=1")),
            "/admin ok:پلن جدید ساخته شد#plans");
  // Plan one allows a single active token and the user already holds car, so the gift must refuse
  // with a message naming the plan and the limit of 1, and add no token.
  AdminPost("/api/admin/gift-token", "phone=09121111111&plan=one");
  const std::string capped = Serve("GET", "/admin", admin_).Body();
  EXPECT_NE(capped.find("کاربر پلن تک فقط 1 توکن فعال می‌تواند داشته باشد. ابتدا یک توکن را لغو کنید یا پلن را تغییر دهید."),
            std::string::npos);
  EXPECT_EQ(db_->ListTokens(userID)->size(), 1u);
}

TEST_F(AdminTest, ContactSettingsLimitsAndAddressCheck) {
  // 188 letters plus the 12 characters of @example.com make exactly 200, the accepted maximum.
  const std::string email200 = std::string(188, 'a') + "@example.com";
  // Forty Persian digits take 80 bytes in UTF-8 yet are accepted, so the phone limit of 40 counts
  // characters, not bytes.
  const std::string persian40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "۰";
    return s;
  }();
  // saved tells whether the row's values replace the stored ones; when false, the old values must
  // survive.
  struct Case {
    std::string name, email, phone, outcome;
    bool saved;
  };
  // A display-name form passes the address check and is stored as typed, not reduced to the bare
  // address; both fields empty are accepted; a 201-character e-mail or a 41-character phone
  // refuses the whole save; a list of two addresses is refused like text that is no address.
  const Case cases[] = {
      {"both", "info@example.com", "021-1234", "/admin ok:اطلاعات تماس ذخیره شد#site", true},
      {"display name", "Sara <s@example.com>", "", "/admin ok:اطلاعات تماس ذخیره شد#site", true},
      {"longest e-mail", email200, "", "/admin ok:اطلاعات تماس ذخیره شد#site", true},
      {"forty Persian digits", "", persian40, "/admin ok:اطلاعات تماس ذخیره شد#site", true},
      {"both empty", "", "", "/admin ok:اطلاعات تماس ذخیره شد#site", true},
      {"e-mail of 201", "a" + email200, "", "/admin err:مقادیر تماس بیش از حد طولانی است#site", false},
      {"phone of 41", "", persian40 + "1", "/admin err:مقادیر تماس بیش از حد طولانی است#site", false},
      {"not an address", "not-an-address", "", "/admin err:ایمیل تماس معتبر نیست#site", false},
      {"two addresses", "a@example.com, b@example.com", "", "/admin err:ایمیل تماس معتبر نیست#site", false},
  };
  // Old values are stored first so that a refused save can be seen to leave them untouched.
  ASSERT_TRUE(db_->SaveContactSettings("old@example.com", "old").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The e-mail is sent wrapped in spaces yet stored equal to the row's text, so it is trimmed
    // before the checks and the save.
    Response r = AdminPost("/api/admin/site-contact", "contact_email=" + http::QueryEscape(" " + c.email + " ") +
                                                          "&contact_phone=" + http::QueryEscape(c.phone));
    EXPECT_EQ(Outcome(r), c.outcome);
    const store::ContactSettings now = db_->GetContactSettings();
    if (c.saved) {
      EXPECT_EQ(now.Email, c.email);
      EXPECT_EQ(now.Phone, c.phone);
      // Restores the old values after each successful save so the next row starts from the same
      // state.
      ASSERT_TRUE(db_->SaveContactSettings("old@example.com", "old").has_value());
    } else {
      EXPECT_EQ(now.Email, "old@example.com");
      EXPECT_EQ(now.Phone, "old");
    }
  }
  // The form shows what is stored.
  const std::string html = Serve("GET", "/admin", admin_).Body();
  // After the last reset the form shows the stored old address, with a maxlength of 200 matching
  // the server's limit.
  EXPECT_NE(html.find("name=\"contact_email\" type=\"text\" dir=\"ltr\" maxlength=\"200\" value=\"old@example.com\""),
            std::string::npos);
}

// One payment is added so the payments panel has a row; every section anchor, both plan forms, the
// user's modal link, the plan options and the page title must all appear.
TEST_F(AdminTest, DashboardListsEveryPanel) {
  const std::int64_t id = UserID("09121111111");
  ASSERT_TRUE(db_->CreatePayment(id, "pro", 490000).has_value());
  const std::string html = Serve("GET", "/admin", admin_).Body();
  for (const std::string& part : std::vector<std::string>{
           "id=\"overview\"", "id=\"plans\"", "id=\"gift\"", "id=\"backup\"", "id=\"releases\"",
        "id=\"tunnels\"", "id=\"users\"", "id=\"payments\"", "id=\"events\"", "id=\"site\"",
        "action=\"/api/admin/plans/create\"", "action=\"/api/admin/plans/update\"",
        "href=\"/admin/users/" + std::to_string(id) + "\" data-user-modal",
        "<option value=\"blocked\">مسدود</option>", "<option value=\"pro\" selected>",
        "490،000 تومان", "پیکربندی نشده", "<title>ادمین</title>"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(html.find(part), std::string::npos);
  }
  // Without an object store there is no backup button.
  EXPECT_EQ(html.find("action=\"/api/admin/backup\""), std::string::npos);
}

// What a live tunnel of the user looks like to the portal, over a real multiplexed session
// is covered end to end below; here the registry's own bookkeeping is enough to see the
// blocked user's tunnels go and the others stay.
TEST_F(AdminTest, BlockingClosesOnlyThatUsersTunnels) {
  const std::int64_t id = UserID("09121111111");
  // Two tunnels are registered directly in the registry, one for the ordinary user and one for an
  // ID 1000 higher.
  registry::RegisterOpts mine{.Desired = "mine", .Transport = "ws", .UserID = id};
  registry::RegisterOpts other{.Desired = "other", .Transport = "ws", .UserID = id + 1000};
  ASSERT_TRUE(registry_.Register(mine).has_value());
  ASSERT_TRUE(registry_.Register(other).has_value());
  // Before the block the user's tunnel shows on the dashboard under the registry's domain.
  EXPECT_NE(Serve("GET", "/admin", admin_).Body().find("http://mine.example.test"), std::string::npos);
  // Blocking with an expiry date drops the date: blocked has no end.
  Response r = AdminPost("/api/admin/set-plan", "user_id=" + std::to_string(id) +
                                                     "&plan=blocked&expires_at=2030-01-01");
  EXPECT_EQ(Outcome(r), "/admin ok:پلن کاربر به‌روز شد#users");
  EXPECT_EQ(db_->GetUser(id)->Plan, "blocked");
  EXPECT_FALSE(db_->GetUser(id)->PlanExpiresAt.has_value());
  EXPECT_TRUE(registry_.ListByUser(id).empty());
  EXPECT_EQ(registry_.ListByUser(id + 1000).size(), 1u);
  // The handler logs how many tunnels it closed; the one tunnel here gives tunnels_closed=1.
  EXPECT_NE(LogText().find("tunnels_closed=1"), std::string::npos) << LogText();
}

// Each row registers another tunnel for the user; non-blocking plans leave all accumulated tunnels
// open, while blocked in any case and spacing closes all of them.
TEST_F(AdminTest, PlanSlugsTypedInAnyCaseMeanThatPlan) {
  const std::int64_t id = UserID("09121111111");
  struct Case {
    std::string typed, wantPlan;
    bool closesTunnels;
  };
  // +PRO+ decodes to " PRO ", which is trimmed and lower-cased to pro; +BLOCKED becomes blocked
  // the same way.
  const Case cases[] = {
      {"+PRO+", "pro", false},
      {"Blocked", "blocked", true},
      {"+BLOCKED", "blocked", true},
      {"Free", "free", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    registry::RegisterOpts tunnel{.Transport = "ws", .UserID = id};
    ASSERT_TRUE(registry_.Register(tunnel).has_value());
    Response r =
        AdminPost("/api/admin/set-plan", "user_id=" + std::to_string(id) + "&plan=" + c.typed);
    EXPECT_EQ(Outcome(r), "/admin ok:پلن کاربر به‌روز شد#users");
    EXPECT_EQ(db_->GetUser(id)->Plan, c.wantPlan);
    EXPECT_EQ(registry_.ListByUser(id).empty(), c.closesTunnels);
  }

  // The gift stores the slug it grants in the same form.
  AdminPost("/api/admin/gift-token", "phone=09127777777&plan=+Pro+");
  // gift-token normalises its plan the same way, for a new account and again for the same account.
  EXPECT_EQ(db_->GetUserByPhone("09127777777")->Plan, "pro");
  AdminPost("/api/admin/gift-token", "phone=09127777777&plan=BLOCKED");
  EXPECT_EQ(db_->GetUserByPhone("09127777777")->Plan, "blocked");
}

// A directory that does not exist counts as empty, so the checks on DataDir/tmp pass whether or
// not the handler ever created it.
bool EmptyDir(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// Builds a client for the test S3 peer with its fixed keys and the qv-backups bucket; the
// remaining settings stay empty.
std::shared_ptr<const arvan::Client> S3Client(const std::string& endpoint) {
  auto c = arvan::Client::New({endpoint, quorvan::testing::S3Server::kAccessKey,
                               quorvan::testing::S3Server::kSecretKey, "qv-backups", "", "", ""});
  EXPECT_TRUE(c.has_value());
  return std::make_shared<const arvan::Client>(std::move(*c));
}

// The portal with a real S3 peer behind its object store.
class AdminBackupTest : public AdminTest {
 protected:
  // The base SetUp builds the portal without an object store first; then the S3 peer starts and
  // the portal is rebuilt pointing at it.
  void SetUp() override {
    AdminTest::SetUp();
    fs::create_directories(dir_.Path() / "s3");
    s3_ = std::make_unique<quorvan::testing::S3Server>((dir_.Path() / "s3").string());
    store_ = Client(s3_->Endpoint());
    Start(store_);
  }

  static std::shared_ptr<const arvan::Client> Client(const std::string& endpoint) {
    return S3Client(endpoint);
  }

  // Puts an object straight into the bucket through the client, bypassing the portal, so tests can
  // fake older backups.
  void Upload(const std::string& key, const std::string& data) {
    std::istringstream in(data);
    ASSERT_TRUE(store_->UploadKey({}, key, in, static_cast<std::int64_t>(data.size()), ""));
  }

  std::unique_ptr<quorvan::testing::S3Server> s3_;
  std::shared_ptr<const arvan::Client> store_;
};

// Backs up through the portal, lists backups newest first with paging, then restores that backup
// over a later change.
TEST_F(AdminBackupTest, BackUpListNewestFirstAndRestore) {
  Response made = Serve("POST", "/api/admin/backup", admin_);
  const std::string outcome = Outcome(made);
  std::smatch m;
  // The success message carries the backup name, quorvan-YYYYMMDD-HHMMSS.db, and its size in B, KB
  // or MB.
  ASSERT_TRUE(std::regex_match(outcome, m,
                               std::regex("/admin ok:بکآپ ذخیره شد: (quorvan-[0-9]{8}-[0-9]{6}\\.db) "
                                          "\\(([0-9.]+ (B|KB|MB))\\)#backup")))
      << outcome;
  const std::string name = m[1];
  // Nothing is left under DataDir/tmp after the backup.
  EXPECT_TRUE(EmptyDir(fs::path(cfg_.DataDir) / "tmp"));

  // Older names around it: the list is newest first, six a page.
  for (int i = 1; i <= 6; ++i) Upload("backups/quorvan-20000101-00000" + std::to_string(i) + ".db", "x");
  // Six objects dated 2000 plus the new backup make seven; at six a page, page one holds the new
  // one and 000006 down to 000002, and 000001 moves to page two.
  const std::string first = Serve("GET", "/admin", admin_).Body();
  EXPECT_NE(first.find("صفحه 1 از 2 · 7 مورد"), std::string::npos);
  ASSERT_NE(first.find(name), std::string::npos);
  EXPECT_LT(first.find(name), first.find("quorvan-20000101-000006.db"));
  EXPECT_LT(first.find("quorvan-20000101-000006.db"), first.find("quorvan-20000101-000002.db"));
  EXPECT_EQ(first.find("quorvan-20000101-000001.db"), std::string::npos);
  EXPECT_NE(first.find("action=\"/api/admin/backup\""), std::string::npos);
  // bp selects the page of the backup list.
  const std::string second = Serve("GET", "/admin?bp=2", admin_).Body();
  EXPECT_NE(second.find("quorvan-20000101-000001.db"), std::string::npos);
  EXPECT_EQ(second.find(name), std::string::npos);

  // A change after the backup is undone by restoring it; a path before the name is dropped.
  ASSERT_TRUE(db_->CreateUserPhone("09129998888", "تازه", "کاربر", "user", "free").has_value());
  // The ../../ prefix is stripped and only the name is restored; the success message repeats the
  // bare name.
  EXPECT_EQ(Outcome(AdminPost("/api/admin/restore", "name=" + http::QueryEscape("../../" + name))),
            "/admin ok:ریستور انجام شد: " + name + "#backup");
  // The user added after the backup is gone and the one present before it is back.
  EXPECT_FALSE(db_->GetUserByPhone("09129998888").has_value());
  EXPECT_TRUE(db_->GetUserByPhone("09121111111").has_value());
  EXPECT_TRUE(EmptyDir(fs::path(cfg_.DataDir) / "tmp"));

  // An empty name is refused before any download.
  EXPECT_EQ(Outcome(AdminPost("/api/admin/restore", "name=")), "/admin err:نام بکآپ لازم است#backup");
  // A deeper object is listed by its last element but cannot be restored by it.
  Upload("backups/nested/quorvan-nested.db", "x");
  // Restore looks for the name directly under backups/, so the nested object is not found and the
  // store's NoSuchKey error is passed through; the database is not touched.
  const std::string nested = Outcome(AdminPost("/api/admin/restore", "name=quorvan-nested.db"));
  EXPECT_TRUE(nested.starts_with("/admin err:download: NoSuchKey")) << nested;
  EXPECT_TRUE(db_->GetUserByPhone("09121111111").has_value());
}

// Keys that may write objects but not ask about the bucket: the backup is stored, and the panel
// shows what was refused as a warning beside the success.
TEST_F(AdminTest, BackupWithARefusedBucketCheckWarns) {
  // The S3 peer here accepts uploads but refuses the bucket check; the portal is rebuilt on it.
  fs::create_directories(dir_.Path() / "s3");
  quorvan::testing::S3Server s3((dir_.Path() / "s3").string(),
                                {.buckets = "qv-backups", .refuseBucketCheck = true});
  Start(S3Client(s3.Endpoint()));
  const std::string location = Serve("POST", "/api/admin/backup", admin_).Get("Location");
  const auto q = location.find('?');
  const auto hash = location.find('#');
  ASSERT_NE(q, std::string::npos) << location;
  ASSERT_NE(hash, std::string::npos) << location;
  EXPECT_EQ(location.substr(0, q), "/admin");
  EXPECT_EQ(location.substr(hash), "#backup");
  // Parses only the part between ? and #, since both the ok and the warn values are read.
  const http::Values values = http::ParseQuery(location.substr(q + 1, hash - q - 1));
  // The backup still counts as saved, with the refusal carried in a separate warn key.
  EXPECT_TRUE(values.Get("ok").starts_with("بکآپ ذخیره شد: quorvan-")) << location;
  const std::string warning = values.Get("warn");
  EXPECT_NE(warning.find("the upload went through"), std::string::npos) << location;

  // Following the redirect without its fragment renders the success banner and a warning banner
  // holding the refused check's text.
  const std::string page = Serve("GET", location.substr(0, hash), admin_).Body();
  EXPECT_NE(page.find("banner banner-ok"), std::string::npos);
  const auto banner = page.find("<div class=\"banner banner-warn\" role=\"status\"><span>");
  ASSERT_NE(banner, std::string::npos);
  EXPECT_NE(page.find("the upload went through", banner), std::string::npos);

  // Without a warning there is no warning banner.
  Start();
  // Rebuilt without an object store, a page with only ok shows no warning banner, so that banner
  // needs a warn value.
  EXPECT_EQ(Serve("GET", "/admin?ok=x", admin_).Body().find("banner banner-warn"), std::string::npos);
}

// Without an object store both backup and restore refuse at once and leave no temporary files.
TEST_F(AdminTest, BackupActionsWithoutAnObjectStore) {
  EXPECT_EQ(Outcome(Serve("POST", "/api/admin/backup", admin_)), "/admin err:Arvan S3 is not ready#backup");
  EXPECT_EQ(Outcome(AdminPost("/api/admin/restore", "name=quorvan-20260101-000000.db")),
            "/admin err:Arvan S3 is not ready#backup");
  EXPECT_TRUE(EmptyDir(fs::path(cfg_.DataDir) / "tmp"));
}

// Over a real connection: the browser leaves while the object store does not answer, and the
// backup is given up at once instead of when the store's own two-minute limit runs out.
TEST_F(AdminTest, BackupStopsWhenTheBrowserGoesAway) {
  // The object store endpoint is a listener that never answers, so the upload would wait until
  // something cancels it.
  quorvan::testing::SilentListener silent;
  Start(S3Client(silent.Endpoint()));
  asio::io_context ctx;
  // Port 0 lets the system pick a free port, read back from the acceptor.
  auto acceptor = http::Listen(ctx.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor.has_value());
  const auto port = acceptor->local_endpoint().port();
  // A real HTTP server dispatches through the same router_ the fixture built.
  http::Server server([this](http::Exchange& ex) { return http::ServeExchange(router_, ex, {}); });
  asio::co_spawn(ctx, server.Serve(std::move(*acceptor)), asio::detached);
  // An empty form post with the administrator's cookie and the site's Host and Origin.
  const std::string request =
      "POST /api/admin/backup HTTP/1.1\r\nHost: example.test\r\nOrigin: http://example.test\r\n"
      "Cookie: " + admin_ + "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 0\r\n\r\n";
  auto body = [&]() -> asio::awaitable<bool> {
    asio::ip::tcp::socket socket(ctx);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    // Half a second gives the handler time to start the backup and wait on the store before the
    // connection closes.
    asio::steady_timer pause(ctx, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
    socket.close();
    bool stopped = false;
    // Polls the log up to 100 times at 50 ms, about five seconds, for the abandon record, far
    // below the store's two-minute limit.
    for (int i = 0; i < 100 && !stopped; ++i) {
      stopped = LogText().find("backup abandoned") != std::string::npos;
      pause.expires_after(std::chrono::milliseconds(50));
      if (!stopped) co_await pause.async_wait(asio::use_awaitable);
    }
    // Stopping the server lets the io_context run out of work so RunAsync can return.
    server.Stop();
    co_return stopped;
  };
  EXPECT_TRUE(quorvan::testing::RunAsync(ctx, body(), 2, std::chrono::seconds(30))) << LogText();
  // The abandoned backup leaves no temporary files.
  EXPECT_TRUE(EmptyDir(fs::path(cfg_.DataDir) / "tmp"));
}

// nlohmann::json builds the auth payload so the token is escaped as a JSON string.
std::string AuthJSON(const std::string& token) { return nlohmann::json{{"token", token}}.dump(); }

// hello, auth and register of the label "held": the last reply as "type data".
asio::awaitable<std::string> RegisterHeld(e2e::TunnelClient& tc, std::string token) {
  // hello is sent without waiting for a reply; auth and register each wait for one, and a failure
  // in either is returned prefixed with its step.
  co_await e2e::Send(*tc.control, "hello", "{\"version\":1,\"transport\":\"ws\"}");
  auto ok = co_await e2e::Ask(*tc.control, "auth", AuthJSON(token));
  if (!ok) co_return "auth: " + ok.error().Message();
  auto reg = co_await e2e::Ask(*tc.control, "register", "{\"subdomain\":\"held\"}");
  if (!reg) co_return "register: " + reg.error().Message();
  // On success the reply reads registered followed by its data.
  co_return reg->Type + " " + reg->Data;
}

// Blocking a user through the running server closes the tunnel a real client holds, and the
// client cannot register again.
TEST(AdminE2E, BlockingAUserClosesItsLiveTunnel) {
  // Runs the real server process against a database prepared beforehand: an administrator with a
  // one-hour session and a pro account with a tunnel token.
  e2e::TempDir dir;
  auto env = e2e::TestServerEnv(dir.Path());
  std::string session;
  e2e::Account account;
  {
    auto db = store::Store::Open((dir.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto admin = (*db)->CreateUserPhone("09120000000", "مدیر", "سامانه", "admin", "free");
    ASSERT_TRUE(admin.has_value());
    session = (*db)->CreateSession(admin->ID, std::chrono::hours(1))->ID;
    account = e2e::SeedAccount(**db, "09125550000", "pro");
    ASSERT_FALSE(account.token.empty());
    // The store is closed before the server process starts and opens the same file.
    ASSERT_TRUE((*db)->Close());
  }
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();

  asio::io_context ctx;
  const std::string token = account.token;
  const auto registerTunnel = [&token](e2e::TunnelClient& tc) { return RegisterHeld(tc, token); };
  auto body = [&]() -> asio::awaitable<std::string> {
    auto tc = co_await e2e::DialWS(ports.publicPort);
    if (!tc) co_return "dial";
    std::string out = co_await registerTunnel(*tc);
    if (!out.starts_with("registered")) co_return out;
    // The dashboard's tunnel list must show held before the block, or the later checks would prove
    // nothing.
    if (e2e::TunnelsJSON(ports.dashboardPort).find("held") == std::string::npos) co_return "not listed";

    const std::string form = "user_id=" + std::to_string(account.id) + "&plan=blocked";
    // The block goes through the public port as a raw request, with the session cookie and an
    // Origin matching the Host.
    const std::string reply = e2e::RawHTTP(
        ports.publicPort,
        "POST /api/admin/set-plan HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
        "Cookie: quorvan_session=" + session + "\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form);
    // Success is the redirect to /admin with ok= in the query.
    if (reply.find("Location: /admin?ok=") == std::string::npos) co_return "set-plan: " + reply;

    // The control stream ends: the next read fails instead of waiting for a message.
    std::array<std::byte, 64> buf;
    auto read = co_await tc->control->Read(buf);
    // A failed read means the server ended the control stream; a successful one means the tunnel
    // survived the block.
    out = read ? "control stream still open" : "closed";
    auto again = co_await e2e::DialWS(ports.publicPort);
    if (again) {
      // A fresh dial still connects, but register answers with an error type, so the expected
      // outcome starts with closed | error.
      out += " | " + co_await registerTunnel(*again);
      co_await again->session->Close();
    }
    co_await tc->session->Close();
    co_return out;
  };
  const std::string outcome = quorvan::testing::RunAsync(ctx, body(), 2, std::chrono::seconds(30));
  EXPECT_TRUE(outcome.starts_with("closed | error ")) << outcome << "\n" << server.Output();
  // After the block the dashboard lists no tunnels at all.
  EXPECT_EQ(e2e::TunnelsJSON(ports.dashboardPort), "[]\n");
}

TEST_F(AdminTest, MetricsFromTheProcTreeAndTheDataDirectory) {
  // Load, uptime, memory and CPU come from these files under procRoot; the disk figures come from
  // DataDir.
  WriteFile(proc_ / "loadavg", "0.25 0.50 0.75 1/100 42\n");
  WriteFile(proc_ / "uptime", "3600.5 100.0\n");
  WriteFile(proc_ / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  WriteFile(proc_ / "stat", "cpu 10 0 10 80 0\n");

  // Only GET is allowed on the metrics route.
  EXPECT_EQ(Serve("POST", "/api/admin/metrics", admin_).Body(), "method not allowed\n");
  Response r = Serve("GET", "/api/admin/metrics", admin_);
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  auto j = nlohmann::json::parse(r.Body());
  // The second loadavg field is the five-minute load.
  EXPECT_DOUBLE_EQ(j["load5"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["uptime_sec"].get<double>(), 3600.5);
  // Used memory is MemTotal minus MemAvailable: 750 kB, reported as 768000 bytes, and 750 of 1000
  // is 75 percent.
  EXPECT_EQ(j["mem_used"].get<std::uint64_t>(), 750u * 1024);
  EXPECT_DOUBLE_EQ(j["mem_percent"].get<double>(), 75.0);
  EXPECT_DOUBLE_EQ(j["cpu_percent"].get<double>(), 0.0);  // the fixture does not move
  EXPECT_EQ(j["disk_path"], cfg_.DataDir);
  EXPECT_GT(j["disk_total"].get<std::uint64_t>(), 0u);

  // No data directory configured: the root file system is measured.
  cfg_.DataDir.clear();
  // The handler reads cfg_ at request time, so clearing DataDir takes effect without Start; an
  // empty DataDir measures /.
  j = nlohmann::json::parse(Serve("GET", "/api/admin/metrics", admin_).Body());
  EXPECT_EQ(j["disk_path"], "/");
}

// Sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The download page shows install commands for the request's site, links each listed release with
// its size, and pages the list.
TEST_F(AdminTest, DownloadPageListsReleasesWithTabsAndPager) {
  const fs::path rel = cfg_.ReleasesDir;
  fs::create_directories(rel / "subdir");
  // This three-byte file shows as 3 B.
  WriteFile(rel / "quorvan-linux-amd64", "ELF");
  // A dotfile, an unfinished .tmp upload and a subdirectory must all be left off the list.
  WriteFile(rel / ".hidden", "x");
  WriteFile(rel / "quorvan-linux-amd64.abc123.tmp", "half");

  Response page = Serve("GET", "/download");
  ASSERT_EQ(page.Status(), 200);
  const std::string& html = page.Body();
  EXPECT_NE(html.find("curl -fsSL http://example.test/download/install.sh | sh"), std::string::npos);
  EXPECT_NE(html.find("quorvan-darwin-arm64</bdi> را بارگذاری کند"), std::string::npos);
  EXPECT_NE(html.find("quorvan-windows-amd64.exe</bdi> را بارگذاری کند"), std::string::npos);
  EXPECT_EQ(html.find("install.cmd -o"), std::string::npos);
  EXPECT_NE(html.find("href=\"/download/f/quorvan-linux-amd64\""), std::string::npos);
  EXPECT_NE(html.find("3 B"), std::string::npos);
  for (const char* hidden : {".hidden", ".tmp\"", "subdir"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(html.find(hidden), std::string::npos);
  }
  // matchReleaseBins over the same listing sees only the Linux binary.
  auto bins = matchReleaseBins(handler_->Downloads().List());
  EXPECT_TRUE(bins.HasLinux());
  EXPECT_FALSE(bins.HasDarwin());
  EXPECT_FALSE(bins.HasWindows());

  // Six extra files make seven entries; the six extras fill page one and quorvan-linux-amd64 is on
  // page two.
  for (int i = 1; i <= 6; ++i) WriteFile(rel / ("extra-" + std::to_string(i)), "y");
  const std::string first = Serve("GET", "/download").Body();
  const std::string second = Serve("GET", "/download?p=2").Body();
  EXPECT_NE(first.find("صفحه 1 از 2 · 7 مورد"), std::string::npos);
  EXPECT_NE(first.find("/download/f/extra-6"), std::string::npos);
  EXPECT_EQ(first.find("/download/f/quorvan-linux-amd64\""), std::string::npos);
  EXPECT_NE(second.find("صفحه 2 از 2 · 7 مورد"), std::string::npos);
  EXPECT_NE(second.find("/download/f/quorvan-linux-amd64\""), std::string::npos);
  EXPECT_EQ(second.find("/download/f/extra-1"), std::string::npos);
}

// Release files are served by the last path element only; dot names, traversal in plain or encoded
// form, directories and missing files get the plain 404.
TEST_F(AdminTest, DownloadRouteServesReleaseFilesOnly) {
  const fs::path rel = cfg_.ReleasesDir;
  fs::create_directories(rel / "dir");
  WriteFile(rel / "quorvan-linux-amd64", "0123456789");
  WriteFile(rel / ".dotfile", "dot");
  // secret sits one level above the releases directory, the target of the traversal rows.
  WriteFile(dir_.Path() / "secret", "top secret");
  WriteFile(rel / "..x", "dots");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A dotfile is hidden from the list but can still be downloaded by name, while a name starting
  // with two dots is refused even though the file exists.
  const Case cases[] = {
      {"/download/f/quorvan-linux-amd64", 200, "0123456789"},
      {"/download/f/any/depth/quorvan-linux-amd64", 200, "0123456789"},  // last element only
      {"/download/f/.dotfile", 200, "dot"},
      {"/download/f/", 404, "404 page not found\n"},
      {"/download/f/.", 404, "404 page not found\n"},
      {"/download/f/..", 404, "404 page not found\n"},
      {"/download/f/../secret", 404, "404 page not found\n"},
      {"/download/f/%2e%2e%2fsecret", 404, "404 page not found\n"},
      {"/download/f/..%2Fsecret", 404, "404 page not found\n"},
      {"/download/f/..x", 404, "404 page not found\n"},
      {"/download/f/dir", 404, "404 page not found\n"},
      {"/download/f/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Serve("GET", c.target);
    EXPECT_EQ(r.Status(), c.status);
    // File responses are checked by reading the served slice of the file, from FileOffset for
    // Length bytes.
    const std::string body = r.BodyKind() == Response::Kind::kFile
                                 ? ReadFile(r.FilePath()).substr(r.FileOffset(), *r.Length())
                                 : r.Body();
    EXPECT_EQ(body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(r.Get("Content-Disposition").starts_with("attachment; filename=\""));
      EXPECT_FALSE(r.Get("Last-Modified").empty());
      // Every served file must lie directly in the releases directory.
      EXPECT_TRUE(fs::path(r.FilePath()).parent_path() == rel);
    }
  }
  // bytes=2-4 is inclusive: offset 2 and length 3, with status 206 and the attachment name kept.
  Response part = Serve("GET", "/download/f/quorvan-linux-amd64", {}, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.FileOffset(), 2u);
  EXPECT_EQ(*part.Length(), 3u);
  EXPECT_EQ(part.Get("Content-Disposition"), "attachment; filename=\"quorvan-linux-amd64\"");
}

// Uploads keep only the last element of the part's file name, refuse forms with no file part or a
// bad name, fail whole on a truncated body, copy from ./dist when asked, and report by redirect to
// /admin#releases.
TEST_F(AdminTest, UploadStoresUnderTheLastNameAndRefusesBadForms) {
  const fs::path rel = cfg_.ReleasesDir;
  const auto upload = [&](const std::string& body, Request::HeaderList headers = kMultipart) {
    return Serve("POST", "/api/admin/upload-release", admin_, std::move(headers), body);
  };
  struct Case {
    std::string name, body;
    std::string location;
  };
  // The first two rows land in the releases directory under their last element, not under ../../x
  // or a/b; a file part under any field name but file counts as no file; .. and a last element of
  // . are invalid names.
  const Case cases[] = {
      {"directory parts", Multipart("file", "../../x/quorvan-linux-amd64", "v1"),
       "/admin?ok=" + http::QueryEscape("ذخیره روی سرور: quorvan-linux-amd64") + "#releases"},
      {"nested parts", Multipart("file", "a/b/quorvan-windows-amd64.exe", "w1"),
       "/admin?ok=" + http::QueryEscape("ذخیره روی سرور: quorvan-windows-amd64.exe") + "#releases"},
      {"no file", Multipart("", "", ""),
       "/admin?err=" + http::QueryEscape("فایل انتخاب نشده") + "#releases"},
      {"other field", Multipart("upload", "a.bin", "x"),
       "/admin?err=" + http::QueryEscape("فایل انتخاب نشده") + "#releases"},
      {"dot dot", Multipart("file", "..", "x"),
       "/admin?err=" + http::QueryEscape("نام فایل نامعتبر") + "#releases"},
      {"dot", Multipart("file", "a/.", "x"),
       "/admin?err=" + http::QueryEscape("نام فایل نامعتبر") + "#releases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = upload(c.body);
    EXPECT_EQ(r.Status(), 302);
    EXPECT_EQ(r.Get("Location"), c.location);
  }
  EXPECT_EQ(DirNames(rel), (std::vector<std::string>{"quorvan-linux-amd64", "quorvan-windows-amd64.exe"}));
  EXPECT_EQ(ReadFile(rel / "quorvan-linux-amd64"), "v1");
  // Stored releases are readable by everyone and writable only by the owner, mode 0644.
  EXPECT_EQ(fs::status(rel / "quorvan-linux-amd64").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // ReadFile of a missing path gives an empty string: nothing was written at the traversal target.
  EXPECT_EQ(ReadFile(dir_.Path() / "x" / "quorvan-linux-amd64"), "");

  // A body cut off before its closing delimiter fails and changes nothing.
  Response cut = upload(Multipart("file", "quorvan-linux-amd64", "v2-partial", false));
  // The truncated upload neither replaces v1 nor leaves a temporary file beside it.
  EXPECT_TRUE(cut.Get("Location").starts_with("/admin?err="));
  EXPECT_TRUE(cut.Get("Location").ends_with("#releases"));
  EXPECT_EQ(ReadFile(rel / "quorvan-linux-amd64"), "v1");
  EXPECT_EQ(DirNames(rel).size(), 2u);

  EXPECT_EQ(Serve("GET", "/api/admin/upload-release", admin_).Body(), "method\n");

  // Files a deployment placed in ./dist.
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_.Path() / "dist");
  WriteFile(dir_.Path() / "dist" / "quorvan-darwin-arm64", "mac");
  // from_dist reads ./dist under the current directory, so the test moves into the temporary tree
  // for three requests and moves back before any assertion can stop it.
  fs::current_path(dir_.Path());
  const Request::HeaderList urlencoded = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The ../ prefix is dropped and the last element is taken from ./dist.
  Response ok = upload("from_dist=..%2Fdist%2Fquorvan-darwin-arm64", urlencoded);
  Response missing = upload("from_dist=nothing-here", urlencoded);
  // A from_dist of .. leaves no usable name and is treated as no file chosen.
  Response empty = upload("from_dist=..", urlencoded);
  fs::current_path(cwd);
  EXPECT_EQ(ok.Get("Location"),
            "/admin?ok=" + http::QueryEscape("ذخیره روی سرور: quorvan-darwin-arm64") + "#releases");
  EXPECT_EQ(ReadFile(rel / "quorvan-darwin-arm64"), "mac");
  EXPECT_EQ(missing.Get("Location"),
            "/admin?err=" + http::QueryEscape("فایل dist پیدا نشد: nothing-here") + "#releases");
  EXPECT_EQ(empty.Get("Location"), "/admin?err=" + http::QueryEscape("فایل انتخاب نشده") + "#releases");

  // A releases directory that cannot be created.
  fs::remove_all(rel);
  // With a regular file where the releases directory should be, the upload fails and the file
  // stays as it was.
  WriteFile(rel, "not a directory");
  Response blocked = upload(Multipart("file", "quorvan-linux-amd64", "v3"));
  EXPECT_TRUE(blocked.Get("Location").starts_with("/admin?err="));
  EXPECT_EQ(ReadFile(rel), "not a directory");
}

// Two uploads of one name race each round; both must succeed, the result must be wholly one of
// them and no temporary file may remain.
TEST_F(AdminTest, SimultaneousUploadsOfOneNameNeverTear) {
  const fs::path rel = cfg_.ReleasesDir;
  const fs::path target = rel / "quorvan-linux-amd64";
  // Large enough that both copies overlap on the blocking pool.
  const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
  // Each body is 3 << 20 bytes, 3 MiB, and four rounds give the race several chances.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ctx;
    auto one = [&](const std::string& data) -> asio::awaitable<Response> {
      Request::HeaderList headers = kMultipart;
      headers.emplace_back("Host", "example.test");
      headers.emplace_back("Origin", "http://example.test");
      headers.emplace_back("Cookie", admin_);
      Request r = Request::Make("POST", "/api/admin/upload-release", std::move(headers),
                                Multipart("file", "quorvan-linux-amd64", data));
      co_return co_await router_.Serve(r);
    };
    auto both = [&]() -> asio::awaitable<std::pair<Response, Response>> {
      auto ex = co_await asio::this_coro::executor;
      // Both coroutines are spawned before either is awaited, so they run at the same time on the
      // io_context.
      auto fa = asio::co_spawn(ex, one(a), asio::use_awaitable);
      auto fb = asio::co_spawn(ex, one(b), asio::use_awaitable);
      Response ra = co_await std::move(fa);
      Response rb = co_await std::move(fb);
      co_return std::pair{std::move(ra), std::move(rb)};
    };
    // The file is read only after both requests have finished.
    auto [ra, rb] = quorvan::testing::RunAsync(ctx, both(), 2);
    EXPECT_TRUE(ra.Get("Location").starts_with("/admin?ok=")) << ra.Get("Location");
    EXPECT_TRUE(rb.Get("Location").starts_with("/admin?ok=")) << rb.Get("Location");
    const std::string got = ReadFile(target);
    EXPECT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes";
    EXPECT_EQ(DirNames(rel), std::vector<std::string>{"quorvan-linux-amd64"});
  }
}

// Each installer is served from two paths with its own content type, inline disposition, no-cache
// and LF line endings, embeds the site's base URL, answers HEAD without a body and refuses POST.
TEST_F(AdminTest, InstallerScriptsHeadersMethodsAndBaseURL) {
  struct Case {
    std::string path, type, disposition;
  };
  const Case cases[] = {
      {"/install.sh", "text/x-shellscript; charset=utf-8", "inline; filename=\"install.sh\""},
      {"/download/install.sh", "text/x-shellscript; charset=utf-8", "inline; filename=\"install.sh\""},
      {"/install.ps1", "text/plain; charset=utf-8", "inline; filename=\"install.ps1\""},
      {"/download/install.ps1", "text/plain; charset=utf-8", "inline; filename=\"install.ps1\""},
      {"/install.cmd", "text/plain; charset=utf-8", "inline; filename=\"install.cmd\""},
      {"/download/install.cmd", "text/plain; charset=utf-8", "inline; filename=\"install.cmd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = Serve("GET", c.path);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.Get("Content-Type"), c.type);
    EXPECT_EQ(r.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Body().find('\r'), std::string::npos);
    EXPECT_NE(r.Body().find("http://example.test/download/install."), std::string::npos);
    Response head = Serve("HEAD", c.path);
    EXPECT_EQ(head.Status(), 200);
    EXPECT_EQ(head.Get("Content-Type"), c.type);
    EXPECT_TRUE(head.Body().empty());
    Response post = Serve("POST", c.path);
    EXPECT_EQ(post.Status(), 405);
    EXPECT_EQ(post.Body(), "method not allowed\n");
  }

  // The host as the request names it, without trailing slashes; a host with anything else in
  // it is replaced by the configured domain.
  const auto baseFor = [&](const std::string& host) {
    // InstallBaseURL is called directly with only a Host header; the scheme comes from cfg_.
    return handler_->Downloads().InstallBaseURL(Request::Make("GET", "/install.sh", {{"Host", host}}));
  };
  // A host with a port, or a bracketed IPv6 address with a port, is kept as given.
  EXPECT_EQ(baseFor("portal.example:8443"), "http://portal.example:8443");
  EXPECT_EQ(baseFor("[::1]:80"), "http://[::1]:80");
  // A slash, quotes, a space or an empty Host all fall back to the configured domain.
  EXPECT_EQ(baseFor("evil.example/'$(reboot)'"), "http://example.test");
  EXPECT_EQ(baseFor("a b"), "http://example.test");
  EXPECT_EQ(baseFor(""), "http://example.test");
}

// Each served script must contain these lines verbatim, with the site's base URL filled in.
TEST_F(AdminTest, WindowsScriptsCarryTheirSteps) {
  const std::string cmd = Serve("GET", "/download/install.cmd").Body();
  const std::string ps1 = Serve("GET", "/download/install.ps1").Body();
  const std::string sh = Serve("GET", "/download/install.sh").Body();
  struct Case {
    const std::string* script;
    std::string line;
  };
  const Case cases[] = {
      {&cmd, "@echo off\nsetlocal EnableDelayedExpansion\n"},
      {&cmd, "\nset \"BASE_URL=http://example.test\"\n"},
      {&cmd, "\nset \"DIR=%LOCALAPPDATA%\\Quorvan\"\n"},
      {&cmd, "  echo quorvan install: need curl.exe ^(Windows 10+^)\n  exit /b 1\n"},
      {&cmd, "if /I \"%PROCESSOR_ARCHITECTURE%\"==\"ARM64\" set \"ARCH=arm64\"\n"},
      {&cmd, "if /I \"%PROCESSOR_ARCHITEW6432%\"==\"ARM64\" set \"ARCH=arm64\"\n"},
      {&cmd, "set \"ASSET=quorvan-windows-%ARCH%.exe\"\nset \"URL=%BASE_URL%/download/f/%ASSET%\"\n"},
      {&cmd, "echo Quorvan: downloading %ASSET%...\necho Downloading %ASSET% from %URL%\n"},
      {&cmd, "echo quorvan install: cannot create !DIR!\n"},
      {&cmd, "echo quorvan install: binary missing for windows/!ARCH! ^(404?^). Files: !BASE_URL!/download\n"},
      {&cmd, "echo quorvan install: download failed\n"},
      {&cmd, "echo Added to user PATH: !DIR!\n"},
      {&cmd, "echo quorvan install: could not update user PATH; add manually: !DIR!\n"},
      {&cmd, "echo Installed: %DEST%\n\"%DEST%\" version 2>nul\n"},
      {&cmd, "echo Done. Next: quorvan client - docs: %BASE_URL%/docs\n"},
      {&cmd, "REM Do not use the Linux/macOS install.sh on Windows.\n"},
      {&ps1, "$ErrorActionPreference = \"Stop\"\n"},
      {&ps1, "[Net.SecurityProtocolType]::Tls12 } catch {}\n"},
      {&ps1, "$BaseUrl = \"http://example.test\"\n"},
      {&ps1, "default { throw \"unsupported arch ($rawArch)\" }"},
      {&ps1, "$asset = \"quorvan-windows-$arch.exe\"\n$url = \"$BaseUrl/download/f/$asset\"\n"},
      {&ps1, "$dir = Join-Path $env:LOCALAPPDATA \"Quorvan\"\n$dest = Join-Path $dir \"quorvan.exe\"\n"},
      {&ps1, "Write-Host \"Quorvan: downloading $asset...\"\nWrite-Host \"Downloading $asset from $url\"\n"},
      {&ps1, "throw \"binary missing for windows/$arch. Files: $BaseUrl/download. $($first.Exception.Message)\""},
      {&ps1, "Write-Host \"Added to user PATH: $dir\"\n"},
      {&ps1, "$env:Path = \"$dir;$env:Path\"\n"},
      {&ps1, "Write-Host \"Installed: $dest\"\ntry { & $dest version } catch {}\n"},
      {&ps1, "Write-Host \"Done. Next: quorvan client - docs: $BaseUrl/docs\"\n"},
      {&ps1, "# Usage: irm http://example.test/download/install.ps1 | iex\n"},
      {&sh, "#!/bin/sh\n"},
      {&sh, "\nset -eu\n\nBASE_URL='http://example.test'\nBIN_NAME=\"quorvan\"\n"},
      {&sh, "err \"need curl or wget\""},
      {&sh, "err \"unsupported arch ($machine)\""},
      {&sh, "say \"Done. Next: quorvan client — docs: $BASE_URL/docs\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(c.script->find(c.line), std::string::npos);
  }
  // The shebang and @echo off must be the very first bytes, so neither script has anything such as
  // a byte-order mark in front.
  EXPECT_TRUE(sh.starts_with("#!/bin/sh\n"));
  EXPECT_TRUE(cmd.starts_with("@echo off\n"));
}

// Windows PowerShell 5.1 reads a saved script without a byte-order mark in the ANSI code page,
// where one multi-byte character can end a string early; cmd.exe prints in the OEM code page.
// setx cuts a PATH at 1,024 characters, and %PATH% in a manual step copies the system's
// folders into the user's own.
TEST_F(AdminTest, WindowsInstallersAreASCIIAndKeepTheUserPath) {
  // Text passes when it starts with the UTF-8 byte-order mark or every byte is below 0x80.
  const auto asciiOrBOM = [](const std::string& text) {
    return text.starts_with("\xEF\xBB\xBF") ||
           std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  for (const std::string path : {"/download/install.ps1", "/download/install.cmd"}) {
    SCOPED_TRACE(path);
    const std::string body = Serve("GET", path).Body();
    EXPECT_TRUE(asciiOrBOM(body));
    // Neither script may use setx; the checks below require the Path to be read unexpanded,
    // written back with its own value kind and the change announced.
    EXPECT_EQ(body.find("setx "), std::string::npos);
    EXPECT_NE(body.find("GetValue('Path', '', 'DoNotExpandEnvironmentNames')"), std::string::npos)
        << "the user's Path is read unexpanded";
    EXPECT_NE(body.find("GetValueKind('Path')"), std::string::npos) << "and written back as its kind";
    EXPECT_NE(body.find("SetEnvironmentVariable('QUORVAN_PATH_SET', $null, 'User')"),
              std::string::npos) << "and the change is announced";
  }
  // With a Windows binary present the download page shows a manual PowerShell step that reads and
  // writes the user Path, again without setx.
  fs::create_directories(cfg_.ReleasesDir);
  WriteFile(fs::path(cfg_.ReleasesDir) / "quorvan-windows-amd64.exe", "MZ");
  const std::string page = Serve("GET", "/download").Body();
  EXPECT_EQ(page.find("setx "), std::string::npos);
  EXPECT_NE(page.find("[Environment]::GetEnvironmentVariable('Path', 'User')"),
            std::string::npos) << page;
  EXPECT_NE(page.find("[Environment]::SetEnvironmentVariable('Path'"), std::string::npos);
}

// The served shell installer, as sh users get it, passes shellcheck without a single remark.
TEST_F(AdminTest, ShellInstallerPassesShellcheck) {
  // command -v prints nothing when shellcheck is missing, and the test is skipped.
  if (Shell("command -v shellcheck").empty()) GTEST_SKIP() << "shellcheck is not installed";
  const quorvan::testing::ScratchDir dir;
  const std::string file = dir.File("install.sh");
  std::ofstream(file) << Serve("GET", "/download/install.sh").Body();
  // CLEAN is echoed only when shellcheck exits with success, so any remark at style level or above
  // makes the output differ.
  const std::string out = Shell("shellcheck --shell=sh --severity=style " + file + " && echo CLEAN");
  EXPECT_EQ(out, "CLEAN\n") << out;
}

// The certificate card shows reading errors, days left and the names on the certificate, and the
// last renewal record from DataDir once one can be read.
TEST_F(AdminTest, CertificateCardStatesAndLastRenewal) {
  const fs::path cert = dir_.Path() / "cert.pem";
  const fs::path status = fs::path(cfg_.DataDir) / "ssl-renew-status.json";
  // TLSCert is set after Start, which works because the handler reads cfg_ on each request.
  cfg_.TLSCert = cert.string();
  const auto page = [&] { return Serve("GET", "/admin", admin_).Body(); };
  const auto has = [](const std::string& html, const std::string& text) {
    return html.find(text) != std::string::npos;
  };

  // Missing file: the chip says so, the error box gives the reason, no renewal row.
  std::string html = page();
  EXPECT_TRUE(has(html, "<span class=\"chip chip-off\">یافت نشد</span>"));
  // The error text names the failed open and the file path.
  EXPECT_TRUE(has(html, "فایل گواهی خوانده نشد: <bdi>open " + cert.string())) << html;
  EXPECT_FALSE(has(html, "آخرین بررسی تمدید"));

  // Eleven days from issue: ten whole days left a moment later.
  const std::string made = Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 11 "
      "-subj /CN=example.test/O=Test -addext subjectAltName=DNS:example.test,DNS:*.example.test "
      "-keyout " + (dir_.Path() / "key.pem").string() + " -out " + cert.string());
  // The certificate made above is self-signed with a P-256 key, valid for 11 days, with the domain
  // and its wildcard as subject names.
  ASSERT_TRUE(fs::exists(cert)) << made;
  html = page();
  EXPECT_TRUE(has(html, "<span class=\"chip chip-warn\">نزدیک انقضا</span>")) << html;
  // Whole days are counted down: 11 days less the seconds since issue leave 10.
  EXPECT_TRUE(has(html, "(10 روز مانده)"));
  EXPECT_TRUE(has(html, "example.test, *.example.test"));
  // No status file exists yet, so the card shows its not-yet-run text.
  EXPECT_TRUE(has(html, "هنوز تایمر روزانه اجرا نشده"));

  struct Case {
    std::string file, want;
  };
  // A failed run shows its message HTML-escaped, a timestamp with fractional seconds is still
  // read, and an unreadable status file is shown as if no run had happened.
  const Case cases[] = {
      {R"({"time":"2026-03-01T10:00:00.5Z","ok":false,"renewed":false,"message":"lego <failed>","days_left":10})",
       "<span class=\"chip chip-ember\">ناموفق</span><div class=\"muted\">lego &lt;failed&gt;</div>"},
      {R"({"time":"2026-03-01T10:00:00Z","ok":true,"renewed":true,"message":"renewed","days_left":89})",
       "<span class=\"chip chip-ok\">تمدید شد</span>"},
      {R"({"time":"2026-03-01T10:00:00Z","ok":true,"renewed":false,"message":"skipped","days_left":40})",
       "<span class=\"chip chip-off\">بدون تمدید</span>"},
      {"{not json", "هنوز تایمر روزانه اجرا نشده"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(status, c.file);
    EXPECT_TRUE(has(page(), c.want));
  }

  // A certificate that expired twelve hours ago has 0 whole days left: still "expiring".
  const auto now = std::chrono::system_clock::now();
  // Twelve hours past expiry gives 0 days, not -1, so the chip stays at expiring.
  EXPECT_EQ(certrenew::daysUntil(now - std::chrono::hours(12), now), 0);
  // An unknown state gets the neutral off chip.
  EXPECT_EQ(certChipClass("odd"), "chip chip-off");
}

// The shell installer for real: the built program is uploaded as the Linux release through
// the running server, then `sh` runs the script the server hands out and installs it.
TEST(InstallerE2E, ShellScriptInstallsTheUploadedRelease) {
  e2e::TempDir dir;
  auto env = e2e::TestServerEnv(dir.Path());
  std::string session;
  {
    auto db = store::Store::Open((dir.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto admin = (*db)->CreateUserPhone("09120000000", "مدیر", "سامانه", "admin", "free");
    ASSERT_TRUE(admin.has_value());
    auto s = (*db)->CreateSession(admin->ID, std::chrono::hours(1));
    ASSERT_TRUE(s.has_value());
    session = s->ID;
    ASSERT_TRUE((*db)->Close());
  }
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();
  const std::string origin = "http://127.0.0.1:" + std::to_string(ports.publicPort);

  // -w prints the status and the redirect target, so the check sees 302 and ok= without following
  // the redirect.
  const std::string uploaded = Shell(
      "curl -sS -o /dev/null -w \"%{http_code} %{redirect_url}\" -H \"Origin: " + origin +
      "\" -H \"Cookie: quorvan_session=" + session + "\" -F \"file=@" + QUORVAN_BIN +
      ";filename=quorvan-linux-amd64\" " + origin + "/api/admin/upload-release");
  EXPECT_TRUE(uploaded.starts_with("302 ")) << uploaded;
  EXPECT_NE(uploaded.find("ok="), std::string::npos) << uploaded;

  const std::string bin = (dir.Path() / "home" / "bin").string();
  // The served script is piped to sh with HOME, the install directory and a PATH that already
  // holds it set inside the temporary tree, so nothing outside it changes and the not-in-PATH hint
  // stays away.
  const std::string installed = Shell(
      "curl -fsS " + origin + "/download/install.sh | env HOME=" + (dir.Path() / "home").string() +
      " QUORVAN_INSTALL_DIR=" + bin + " PATH=" + bin + ":/usr/bin:/bin sh");
  // The built program's version output must appear in the installer's output, printed there by the
  // installed copy.
  const std::string version = Shell(std::string(QUORVAN_BIN) + " version");
  ASSERT_FALSE(version.empty());
  EXPECT_NE(installed.find("Downloading quorvan-linux-amd64 from " + origin +
                           "/download/f/quorvan-linux-amd64\n"),
            std::string::npos)
      << installed;
  EXPECT_NE(installed.find("Installed: " + bin + "/quorvan\n"), std::string::npos) << installed;
  EXPECT_NE(installed.find(version), std::string::npos) << installed;
  EXPECT_NE(installed.find("Done. Next: quorvan client — docs: " + origin + "/docs\n"),
            std::string::npos)
      << installed;
  EXPECT_EQ(installed.find("not in PATH"), std::string::npos) << installed;
  // The installed program runs from the search path.
  EXPECT_EQ(Shell("env PATH=" + bin + ":/usr/bin:/bin quorvan version"), version);
  // cmp confirms the installed file is byte-identical to the uploaded program.
  EXPECT_EQ(Shell("cmp " + bin + "/quorvan " + QUORVAN_BIN + " && echo same"), "same\n");
}

}  // namespace
}  // namespace quorvan::web
