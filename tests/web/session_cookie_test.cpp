// The portal's cookies against a neighbouring host: a tunnel subdomain can set a cookie for
// the whole domain, so two cookies of one name are no sign-in, under https the cookies carry
// the "__Host-" prefix, and a session of the plain name moves over once. Also the
// Strict-Transport-Security header of https portals.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "web/testing/portal_fixture.hpp"

namespace quorvan::web {
namespace {

using http::Response;

std::vector<std::string> SetCookies(const Response& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Headers()) {
    if (k == "Set-Cookie") out.push_back(v);
  }
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SessionCookieTest : public PortalTest {
 protected:
  std::string SessionID(const std::string& phone, bool plainCookie) {
    auto user = db_->GetUserByPhone(phone);
    if (!user) user = db_->CreateUserPhone(phone, "سارا", "کاظمی", "user", "free");
    EXPECT_TRUE(user.has_value());
    auto session = db_->CreateSession(user->ID, std::chrono::hours(24), plainCookie);
    EXPECT_TRUE(session.has_value());
    return session->ID;
  }
  void UseScheme(const std::string& scheme) {
    scheme_ = scheme;
    Start();
  }
};

TEST_F(SessionCookieTest, TwoSessionCookiesAreNoSignInAndAreCleared) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    UseScheme(scheme);
    const bool https = scheme == "https";
    const std::string name = SessionCookieName();
    const std::string victim = SessionID("09121111111", !https);
    const std::string planted = SessionID("09122222222", true);  // the attacker's own session
    struct Case {
      std::string name, cookie;
      bool signedIn;
    };
    std::vector<Case> cases = {
        {"one genuine cookie", name + "=" + victim, true},
        {"planted one first", "quorvan_session=" + planted + "; " + name + "=" + victim, false},
        {"planted one last", name + "=" + victim + "; quorvan_session=" + planted, false},
        {"the same value twice", name + "=" + victim + "; " + name + "=" + victim, false},
    };
    if (https) {
      cases.push_back({"two prefixed ones", name + "=" + victim + "; " + name + "=" + planted, false});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Response r = Serve("GET", "/app", {{"Cookie", c.cookie}});
      if (c.signedIn) {
        EXPECT_EQ(r.Status(), 200);
        EXPECT_TRUE(SetCookies(r).empty());
        continue;
      }
      EXPECT_EQ(r.Get("Location"), "/login");
      const auto lines = SetCookies(r);
      const std::string secure = https ? "; Secure" : "";
      // Ours, and the one a tunnel host can have set for the whole domain on the way to /app.
      EXPECT_TRUE(Has(lines, name + "=; Path=/; Max-Age=0; HttpOnly" + secure + "; SameSite=Lax"));
      for (const char* path : {"/", "/app", "/app/"}) {
        EXPECT_TRUE(Has(lines, "quorvan_session=; Path=" + std::string(path) +
                                   "; Domain=example.test; Max-Age=0; HttpOnly" + secure +
                                   "; SameSite=Lax"))
            << path;
      }
      // Neither session is ended in the store: a planted cookie signs nobody out for good.
      EXPECT_TRUE(db_->GetSessionUser(victim).has_value());
    }
  }
}

TEST_F(SessionCookieTest, HTTPSCookiesArePrefixedAndAPlainSessionMovesOnce) {
  UseScheme("https");
  // Sign-in hands out the prefixed name.
  const std::string id = SessionID("09121111111", false);
  Response panel = Serve("GET", "/app", {{"Cookie", "__Host-quorvan_session=" + id}});
  EXPECT_EQ(panel.Status(), 200);

  // A session of the plain-http days: served, and moved to the prefixed name.
  const std::string old = SessionID("09123333333", true);
  Response moved = Serve("GET", "/app", {{"Cookie", "quorvan_session=" + old}});
  EXPECT_EQ(moved.Status(), 200);
  const auto lines = SetCookies(moved);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("__Host-quorvan_session=" + old + "; Path=/; Expires=") &&
           l.ends_with("; HttpOnly; Secure; SameSite=Lax");
  })) << lines.front();
  EXPECT_TRUE(Has(lines, "quorvan_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_EQ(Serve("GET", "/app", {{"Cookie", "__Host-quorvan_session=" + old}}).Status(), 200);

  // A plain-named cookie naming a session that was handed out prefixed is a planted one.
  Response planted = Serve("GET", "/app", {{"Cookie", "quorvan_session=" + id}});
  EXPECT_EQ(planted.Get("Location"), "/login");
  const auto removed = SetCookies(planted);
  EXPECT_TRUE(Has(removed, "quorvan_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_FALSE(std::any_of(removed.begin(), removed.end(), [](const std::string& l) {
    return l.starts_with("__Host-quorvan_session=");
  }));
}

TEST_F(SessionCookieTest, SignOutAndStrictTransportSecurity) {
  struct Case {
    std::string scheme;
    std::vector<std::string> cleared;
    std::string hsts;
  };
  const Case cases[] = {
      {"http", {"quorvan_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}, ""},
      {"HTTPS",
       {"__Host-quorvan_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
        "quorvan_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
       "max-age=31536000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    UseScheme(c.scheme);
    Response out = Serve("GET", "/logout", {{"Cookie", SessionFor("09121111111")}});
    EXPECT_EQ(SetCookies(out), c.cleared);
    EXPECT_EQ(out.Get("Strict-Transport-Security"), c.hsts);
    for (const char* target : {"/", "/login", "/static/site.css", "/nope"}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(Serve("GET", target).Get("Strict-Transport-Security"), c.hsts);
    }
  }
}

TEST_F(SessionCookieTest, TwoPendingCookiesAreNoPendingPhone) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    UseScheme(scheme);
    const std::string name = scheme == "https" ? "__Host-quorvan_pending" : "quorvan_pending";
    // A value the portal itself would set: the name step shows it.
    Response holder = Response::Redirect("/");
    handler_->SignIn().SetPendingPhone(holder, "09127778888");
    const std::string line = SetCookies(holder).at(0);
    const std::string value = line.substr(name.size() + 1, line.find(';') - name.size() - 1);
    EXPECT_EQ(Serve("GET", "/login?profile=1", {{"Cookie", name + "=" + value}}).Status(), 200);
    // The same value once more under the plain name: no pending phone at all.
    Response r = Serve("GET", "/login?profile=1",
                       {{"Cookie", name + "=" + value + "; quorvan_pending=" + value}});
    EXPECT_EQ(r.Status(), 302);
    EXPECT_TRUE(r.Get("Location").starts_with("/login?err=")) << r.Get("Location");
    EXPECT_TRUE(Has(SetCookies(r), "quorvan_pending=; Path=/; Domain=example.test; Max-Age=0; HttpOnly" +
                                       std::string(scheme == "https" ? "; Secure" : "") +
                                       "; SameSite=Lax"));
  }
}

TEST_F(SessionCookieTest, NoPortalWithoutASignInSecret) {
  config::ServerConfig cfg = cfg_;
  cfg.OTPPepper = "";
  std::unique_ptr<account::Service> accounts;
  auto h = Handler::New(cfg, *store_, lister_,
                        web::testing::WithServices({}, cfg, *store_, lister_, nullptr, log::Logger::Discard(),
                                              accounts));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(),
            "no sign-in secret: set OTP_PEPPER, or load DATA_DIR/signin.key first");
}

}  // namespace
}  // namespace quorvan::web
