// The portal's routes, access rules, pages, static files and contact form, served in process
// by the real Handler over a real store.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/process.hpp"
#include "web/testing/portal_fixture.hpp"

namespace quorvan::web {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;


// Each row is sent with the portal's own Origin so that non-GET methods are not refused by the
// origin rule; the body is compared exactly only when the row gives one, and Location only for
// redirects. The method-refusal bodies differ by route, so each row names its own.
TEST_F(PortalTest, RouteTableAccessAndMethodRules) {
  const std::string user = SessionFor("09121111111");
  const std::string admin = SessionFor("09120000000");
  const std::string origin = "http://example.test";
  struct Case {
    std::string method, target, cookie;
    int status;
    std::string body;      // exact, when not empty
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/nope", "", 404, "404 page not found\n", ""},
      {"GET", "/docs/", "", 404, "404 page not found\n", ""},
      {"GET", "/healthz", "", 200, "ok", ""},
      {"POST", "/register", "", 302, "", "/login"},
      {"GET", "/api/register", "", 302, "", "/login"},
      {"DELETE", "/api/login", "", 410,
       "ورود با رمز عبور پشتیبانی نمی‌شود؛ فقط کد یک‌بارمصرف پیامک (OTP).\n", ""},
      {"POST", "/about", "", 405, "method\n", ""},
      {"PUT", "/contact", "", 405, "method\n", ""},
      {"PUT", "/install.sh", "", 405, "method not allowed\n", ""},
      {"GET", "/app", "", 302, "", "/login"},
      // The user check comes before the method check...
      {"GET", "/api/tokens", "", 302, "", "/login"},
      {"GET", "/api/tokens", user, 405, "method\n", ""},
      // ...except on profile completion.
      {"GET", "/api/auth/complete-profile", "", 405, "method\n", ""},
      {"GET", "/admin", "", 403, "دسترسی ندارید\n", ""},
      {"GET", "/admin", user, 403, "دسترسی ندارید\n", ""},
      {"POST", "/api/admin/metrics", user, 403, "دسترسی ندارید\n", ""},
      {"POST", "/api/admin/metrics", admin, 405, "method not allowed\n", ""},
      {"GET", "/api/admin/users/5", admin, 404, "404 page not found\n", ""},
      {"POST", "/api/admin/users/5", admin, 405, "method\n", ""},
      {"GET", "/logout", user, 302, "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request::HeaderList headers = {{"Origin", origin}};
    // An empty cookie column means the request carries no session at all.
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    Response r = Serve(c.method, c.target, headers);
    EXPECT_EQ(r.Status(), c.status) << r.Body();
    if (!c.body.empty()) {
      EXPECT_EQ(r.Body(), c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.Get("Location"), c.location);
    }
  }
}

// The portal is given the server's one store facade: stopping the portal leaves the facade
// working for the account service and the rest of the server, which stop after it.
TEST_F(PortalTest, StoppingThePortalLeavesTheSharedStoreWorking) {
  // The handler is joined before the store is used, so these calls show the facade outliving the
  // portal.
  handler_->Join();
  boost::asio::io_context ctx;
  // Bounded closely: a facade joined by the portal never runs the call.
  const auto ping = quorvan::testing::RunAsync(ctx, store_->Call(&store::Store::Ping), 2,
                                               std::chrono::seconds(10));
  EXPECT_TRUE(static_cast<bool>(ping));
  // A fresh context runs a read of the seeded admin, showing that real queries and not only Ping
  // still go through.
  boost::asio::io_context again;
  const auto admin = quorvan::testing::RunAsync(
      again, store_->Call(&store::Store::GetUserByPhone, std::string("09120000000")));
  EXPECT_TRUE(admin.has_value());
}

// Every public page must render for a signed-out visitor with its title, the right-to-left Persian
// root element and a link to the login page.
TEST_F(PortalTest, PublicPagesRenderWithTitlesAndSignedInState) {
  struct Case {
    std::string target, title;
  };
  const Case cases[] = {
      {"/", "کوروان · quorvan — لوکال را به اینترنت وصل کنید"},
      {"/docs", "مستندات"},
      {"/about", "درباره ما · کوروان"},
      {"/contact", "تماس با ما · کوروان"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Serve("GET", c.target);
    ASSERT_EQ(r.Status(), 200);
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.Body().find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_NE(r.Body().find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
    EXPECT_NE(r.Body().find("href=\"/login\""), std::string::npos);
  }
  Response home = Serve("GET", "/");
  // The home page also carries structured data with the price in rials and names the tunnel domain
  // the fixture configures.
  EXPECT_NE(home.Body().find("application/ld+json"), std::string::npos);
  EXPECT_NE(home.Body().find("\"priceCurrency\":\"IRR\""), std::string::npos);
  EXPECT_NE(home.Body().find("tunnel.example.test"), std::string::npos);
  // The seeded paid plan is 4,900,000 rials by default: 490,000 tomans.
  EXPECT_NE(home.Body().find("490،000 تومان"), std::string::npos);

  // With a session the home page links to the app instead of the login page.
  Response signedIn = Serve("GET", "/", {{"Cookie", SessionFor("09121111111")}});
  EXPECT_NE(signedIn.Body().find("href=\"/app\""), std::string::npos);
  EXPECT_EQ(signedIn.Body().find("href=\"/login\""), std::string::npos);
}

// A plan name from the database, the error text from the query string and the contact settings
// must all appear escaped, never as live markup.
TEST_F(PortalTest, MarkupFromOutsideIsShownAsText) {
  store::PlanRow plan;
  plan.Slug = "gold";
  plan.NameFA = "<img src=x onerror=alert(1)>";
  plan.PriceRials = 50000;
  plan.Purchasable = true;
  plan.Active = true;
  ASSERT_TRUE(db_->CreatePlan(plan).has_value());
  Response home = Serve("GET", "/");
  EXPECT_EQ(home.Body().find("<img src=x"), std::string::npos);
  EXPECT_NE(home.Body().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);

  // The success notice appears only for ok=1; ok=yes must not trigger it.
  Response contact = Serve("GET", "/contact?err=%3Cscript%3Ealert(1)%3C%2Fscript%3E&ok=yes");
  EXPECT_EQ(contact.Body().find("<script>alert"), std::string::npos);
  EXPECT_NE(contact.Body().find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(contact.Body().find("پیام ثبت شد"), std::string::npos);
  EXPECT_NE(Serve("GET", "/contact?ok=1").Body().find("پیام ثبت شد"), std::string::npos);

  // A quote in the e-mail address is escaped inside the mailto attribute and angle brackets in the
  // phone field are escaped in the text.
  ASSERT_TRUE(db_->SaveContactSettings("a\"b@example.test", "<0912>").has_value());
  Response ways = Serve("GET", "/contact");
  EXPECT_NE(ways.Body().find("mailto:a&quot;b@example.test"), std::string::npos);
  EXPECT_NE(ways.Body().find("&lt;0912&gt;"), std::string::npos);
}

// The body fills the trap field, so a request that passes the origin check ends in a 302 without
// storing anything; a 403 means the origin rule refused it. The default port 80 matches the bare
// origin, a Referer is used only when Origin is absent, and a subdomain such as a tunnel's page
// counts as another site.
TEST_F(PortalTest, StateChangingRequestsMustComeFromThePortalItself) {
  struct Case {
    std::string name;
    Request::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"same origin", {{"Origin", "http://example.test"}}, 302},
      {"same origin, default port", {{"Origin", "http://example.test:80"}}, 302},
      {"referer only", {{"Referer", "http://example.test/contact?x=1"}}, 302},
      {"a tunnel's page", {{"Origin", "http://demo.example.test"}}, 403},
      {"another site", {{"Origin", "https://evil.test"}}, 403},
      {"opaque origin", {{"Origin", "null"}}, 403},
      {"neither header", {}, 403},
      {"origin wins over referer", {{"Origin", "https://evil.test"}, {"Referer", "http://example.test/"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    Response r = Serve("POST", "/contact", headers, "website=bot");
    EXPECT_EQ(r.Status(), c.status);
  }
  // The gateway's return is exempt: it comes from the payment site.
  EXPECT_NE(Serve("POST", "/pay/callback", {{"Origin", "https://gateway.test"}}).Status(), 403);
  // Reading is never refused.
  EXPECT_EQ(Serve("GET", "/about", {{"Origin", "https://evil.test"}}).Status(), 200);
}

TEST_F(PortalTest, ContactSubmission) {
  // One hundred copies of a two-byte letter: 100 letters pass and 101 are refused, so the length
  // limit lies between 200 and 202 bytes.
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ب";
    return s;
  }();
  struct Case {
    std::string name, form, location;
    int stored;  // rows added
  };
  // Rejected forms redirect back with the error message escaped into this query parameter.
  const std::string bad = "/contact?err=";
  const Case cases[] = {
      {"trap", "website=x&name=a&email=a@b.c&message=m", "/contact?ok=1", 0},
      {"missing message", "name=a&email=a@b.c&message=+", bad + "%D9%86%D8%A7%D9%85%D8%8C+%D8%A7%DB%8C%D9%85%DB%8C%D9%84+%D9%88+%D9%BE%DB%8C%D8%A7%D9%85+%D8%A7%D9%84%D8%B2%D8%A7%D9%85%DB%8C+%D8%A7%D8%B3%D8%AA", 0},
      {"bad e-mail", "name=a&email=nobody%40&message=m", bad + "%D8%A7%DB%8C%D9%85%DB%8C%D9%84+%D9%85%D8%B9%D8%AA%D8%A8%D8%B1+%D9%86%DB%8C%D8%B3%D8%AA", 0},
      {"name of 101 letters", "name=" + http::QueryEscape(hundred + "ب") + "&email=a@b.c&message=m",
       bad + http::QueryEscape("متن ارسالی بیش از حد طولانی است"), 0},
      {"name of 100 letters, display-name address",
       "name=" + http::QueryEscape(hundred) + "&email=" + http::QueryEscape("Sara <sara@example.com>") +
           "&phone=0912&message=" + http::QueryEscape("<b>سلام</b>"),
       "/contact?ok=1", 1},
  };
  // Rows are counted before and after each submission, so only what this case stored is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ContactRows();
    Response r = Contact(c.form);
    EXPECT_EQ(r.Status(), 302);
    EXPECT_EQ(r.Get("Location"), c.location);
    EXPECT_EQ(ContactRows() - before, c.stored);
  }
  // Four real submissions so far (the trap does not count): one more passes, the sixth is
  // refused, even though earlier ones failed validation.
  EXPECT_EQ(Contact("name=a&email=a@b.c&message=m").Get("Location"), "/contact?ok=1");
  // The sixth counted submission from the same address within the hour is refused with a
  // retry-later message.
  EXPECT_EQ(Contact("name=a&email=a@b.c&message=m").Get("Location"),
            bad + http::QueryEscape("لطفاً کمی بعد دوباره تلاش کنید"));
  // Another address has its own count; an hour later the first one may post again.
  EXPECT_EQ(Contact("name=a&email=a@b.c&message=m", "198.51.100.8:1").Get("Location"), "/contact?ok=1");
  // One hour and a second is past the window of every earlier attempt, which all happened at the
  // same fake instant.
  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ(Contact("name=a&email=a@b.c&message=m").Get("Location"), "/contact?ok=1");
}

// Under HTTP the session cookie has a plain name; under HTTPS it takes the __Host- prefix and the
// Secure flag, and clearing it sets Max-Age=0.
TEST_F(PortalTest, SessionCookies) {
  Response out = Serve("GET", "/logout", {{"Cookie", SessionFor("09121111111")}});
  EXPECT_EQ(out.Get("Set-Cookie"),
            "quorvan_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  scheme_ = "HTTPS";
  // Restarting the handler makes the new scheme take effect.
  Start();
  out = Serve("GET", "/logout");
  EXPECT_EQ(out.Get("Set-Cookie"),
            "__Host-quorvan_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // An empty or unknown session is no sign-in.
  for (const char* cookie : {"__Host-quorvan_session=", "__Host-quorvan_session=deadbeef",
                             "quorvan_session=deadbeef"}) {
    SCOPED_TRACE(cookie);
    // Each bogus or empty session is sent to the login page like no cookie at all.
    EXPECT_EQ(Serve("GET", "/app", {{"Cookie", cookie}}).Get("Location"), "/login");
  }
  // A real session still signs in after the restart under HTTPS.
  EXPECT_EQ(Serve("GET", "/app", {{"Cookie", SessionFor("09121111111")}}).Status(), 200);
}

// The stylesheet under its plain name must be revalidated on every use through its ETag, while the
// font it names by digest may be cached for a year (31536000 seconds) as immutable.
TEST_F(PortalTest, StaticFilesAreCachedByContent) {
  Response css = Serve("GET", "/static/site.css");
  ASSERT_EQ(css.Status(), 200);
  EXPECT_EQ(css.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Get("Cache-Control"), "public, max-age=0, must-revalidate");
  const std::string etag = css.Get("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(Serve("GET", "/static/site.css", {{"If-None-Match", etag}}).Status(), 304);
  // The stylesheet names the fonts by their digest names.
  EXPECT_EQ(css.Body().find("/static/fonts/Vazirmatn-Regular.woff2)"), std::string::npos);
  const auto at = css.Body().find("/static/fonts/Vazirmatn-Regular.");
  ASSERT_NE(at, std::string::npos);
  // Cuts the font URL from its start up to the closing parenthesis of the url() reference.
  const std::string fontURL = css.Body().substr(at, css.Body().find(')', at) - at);
  Response font = Serve("GET", fontURL);
  EXPECT_EQ(font.Status(), 200);
  EXPECT_EQ(font.Get("Content-Type"), "font/woff2");
  EXPECT_EQ(font.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_GT(font.Body().size(), 40000u);
  // A byte range of 0-3 returns exactly the first four bytes, the WOFF2 signature.
  Response part = Serve("GET", fontURL, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.Body(), "wOF2");
  // The page links the digest name of the stylesheet.
  const std::string home = Serve("GET", "/").Body();
  // The page must link the stylesheet by its digest name, never by the plain name.
  EXPECT_NE(home.find("href=\"/static/site."), std::string::npos);
  EXPECT_EQ(home.find("href=\"/static/site.css\""), std::string::npos);
  // These files are served under their plain names as well.
  for (const char* name : {"/static/favicon.svg", "/static/logo.svg", "/static/logo.png",
                           "/static/logo-150.png", "/static/logo-1024.png", "/static/tailwind.css",
                           "/static/site.js"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Serve("GET", name).Status(), 200);
  }
  EXPECT_EQ(Serve("GET", "/static/nope.css").Status(), 404);
  EXPECT_EQ(Serve("GET", "/static/").Status(), 404);
}

// The contact form forwards each stored message through a real SMTP server with STARTTLS and
// AUTH; with the server gone the message is still stored and the visitor still sees success.
TEST_F(PortalTest, ContactMailGoesThroughSMTP) {
  quorvan::testing::ScratchDir scratch;
  const std::string key = scratch.File("key.pem"), cert = scratch.File("cert.pem");
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string events = scratch.File("events.jsonl");
  // The peer writes one JSON line per event to the events file and accepts only the given user and
  // password.
  nlohmann::json peerCfg = {{"host", "127.0.0.1"}, {"out", events}, {"auth", true},
                            {"users", {{"mailer", "s3cret"}}}, {"key", key}, {"cert", cert}};
  auto peer = std::make_unique<quorvan::testing::Process>(
      std::vector<std::string>{"node", QUORVAN_SOURCE_DIR "/tests/node/smtp_peer.js"},
      quorvan::testing::ProcessOptions{.env = {{"SMTP_PEER", peerCfg.dump()}}});
  // The peer's first output line is the port it listens on.
  auto line = peer->ReadLine();
  ASSERT_TRUE(line.has_value());
  const int port = std::stoi(*line);

  HandlerOptions options;
  options.mail = std::make_shared<mail::SMTP>(
      mail::SMTPConfig{.Host = "localhost", .Port = port, .User = "mailer", .Password = "s3cret",
                       .From = "portal@example.test", .TLS = true},
      mail::SMTPOptions{.CAFile = cert, .Timeout = std::chrono::seconds(20)});
  Start(std::move(options));
  // Gives the contact form an address to forward messages to.
  ASSERT_TRUE(db_->SaveContactSettings("ops@example.test", "").has_value());

  // The name carries angle brackets and the message a CRLF, to see how both reach the subject and
  // body.
  Response r = Contact("name=" + http::QueryEscape("سارا <x>") + "&email=s%40example.com&phone=0912&message=" +
                       http::QueryEscape("سلام\r\nخط دوم"));
  EXPECT_EQ(r.Get("Location"), "/contact?ok=1");
  std::vector<nlohmann::json> delivered;
  std::istringstream in(quorvan::testing::ReadFile(events));
  // Only events of type message count as delivered mail.
  for (std::string l; std::getline(in, l);) {
    auto ev = nlohmann::json::parse(l);
    if (ev["event"] == "message") delivered.push_back(ev);
  }
  ASSERT_EQ(delivered.size(), 1u) << quorvan::testing::ReadFile(events);
  // As a mail reader (mailparser) reads it: the Persian subject and body decoded.
  const nlohmann::json& parsed = delivered[0]["parsed"];
  EXPECT_EQ(parsed["subject"], "پیام تماس کوروان از سارا <x>") << delivered[0].dump();
  EXPECT_EQ(parsed["from"]["address"], "portal@example.test");
  // The CRLF arrives as a plain line feed, the brackets in the name stay as written, and the
  // visitor's address appears as the IP line.
  EXPECT_EQ(parsed["text"],
            "نام: سارا <x>\nایمیل: s@example.com\nتلفن: 0912\nIP: 198.51.100.7\n\n"
            "سلام\nخط دوم\n")
      << delivered[0].dump();
  EXPECT_TRUE(parsed["messageId"].get<std::string>().ends_with("@example.test>"));

  // With the peer gone, a submission from another address, so the hourly limit does not interfere,
  // is still stored and still redirected to the success page.
  peer->Stop();
  const auto before = ContactRows();
  EXPECT_EQ(Contact("name=b&email=b%40example.com&message=m", "198.51.100.9:1").Get("Location"),
            "/contact?ok=1");
  EXPECT_EQ(ContactRows(), before + 1);
}

}  // namespace
}  // namespace quorvan::web
