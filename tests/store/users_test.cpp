// Accounts: creation by phone, administrator seeding, plans with expiry, the traffic window.

#include <functional>

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;

// create registers an ordinary free-plan user; on error it fails non-fatally and returns a default
// User. adminCount reads the users table directly.
class UsersTest : public StoreTest {
 protected:
  User create(const char* phone, const char* first = "Sara", const char* last = "Karimi") {
    auto user = store_->CreateUserPhone(phone, first, last, "user", "free");
    EXPECT_TRUE(user.has_value()) << user.error().Message();
    return user.value_or(User{});
  }
  // Counts role='admin' rows through a separate connection, so it sees the stored rows.
  std::int64_t adminCount() {
    auto conn = Inspect();
    return Count(*conn, "SELECT COUNT(*) FROM users WHERE role='admin'");
  }
};

TEST_P(UsersTest, CreateUserPhoneStoresTheCanonicalNumber) {
  // Persian digits, inner spaces and surrounding spaces are normalised, turning the phone into
  // 09123456789; the first and last names are trimmed.
  User u = create(" ۰۹۱۲ ۳۴۵ ۶۷۸۹ ", "  Sara ", " Karimi ");
  EXPECT_EQ(u.Phone, "09123456789");
  // A phone-only user gets a placeholder e-mail made of the canonical phone plus kUserEmailSuffix,
  // which isPlaceholderEmail recognises.
  EXPECT_EQ(u.Email, "09123456789" + std::string(kUserEmailSuffix));
  EXPECT_EQ(u.FirstName, "Sara");
  EXPECT_EQ(u.LastName, "Karimi");
  EXPECT_EQ(u.Role, "user");
  EXPECT_EQ(u.Plan, "free");
  EXPECT_EQ(u.BytesUsed, 0);
  // CreatedAt is stored at whole seconds, and the traffic window starts at creation.
  EXPECT_EQ(u.CreatedAt, std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  EXPECT_EQ(u.BytesResetAt, u.CreatedAt);
  EXPECT_FALSE(u.PlanExpiresAt.has_value());
  // A password hash is still stored, in bcrypt form with cost 10.
  EXPECT_TRUE(u.PasswordHash.starts_with("$2b$10$")) << u.PasswordHash;
  EXPECT_TRUE(isPlaceholderEmail(u.Email));

  // +98 912 345 6789 normalises to the same 09123456789, so it collides with the user created
  // above.
  QV_EXPECT_ERR(store_->CreateUserPhone("+98 912 345 6789", "A", "B", "user", "free"),
                "این شماره قبلاً ثبت شده");
}

TEST_P(UsersTest, CreateUserPhoneRefusals) {
  struct Case {
    const char* phone;
    const char* first;
    const char* last;
    const char* message;
  };
  // A whitespace-only name counts as missing. An empty phone and a malformed phone get different
  // messages.
  const Case cases[] = {
      {"09121234567", "Sara", "   ", "نام و نام خانوادگی لازم است"},
      {"09121234567", "", "Karimi", "نام و نام خانوادگی لازم است"},
      {"", "Sara", "Karimi", "شماره موبایل لازم است"},
      {"12345", "Sara", "Karimi", "شماره موبایل نامعتبر است"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    QV_EXPECT_ERR(store_->CreateUserPhone(c.phone, c.first, c.last, "user", "free"), c.message);
  }
  // None of the refused creations leaves a row behind.
  auto users = store_->ListUsers();
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->empty());
}

TEST_P(UsersTest, ReadsAndListing) {
  User a = create("09120000001");
  create("09120000002");
  // GetUserByPhone trims its argument before looking up.
  auto byPhone = store_->GetUserByPhone(" 09120000001 ");
  ASSERT_TRUE(byPhone.has_value());
  EXPECT_EQ(byPhone->ID, a.ID);
  // A blank phone, an unknown phone and an unknown id all report kNoRow, not some other error
  // kind.
  for (auto r : {store_->GetUserByPhone("  "), store_->GetUserByPhone("09129999999"),
                 store_->GetUser(999)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoRow)) << r.error().Message();
  }
  auto users = store_->ListUsers();
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  // The first user created is listed first.
  EXPECT_EQ((*users)[0].ID, a.ID);
  // ListUsers leaves PasswordHash empty on every entry.
  for (const auto& u : *users) EXPECT_EQ(u.PasswordHash, "");
}

TEST_P(UsersTest, EnsureAdminCreatesKeepsAndMoves) {
  // The +98 form is normalised. An unknown phone with no admin yet creates a pro admin with the
  // default names and the admin e-mail suffix.
  QV_ASSERT_OK(store_->EnsureAdmin(" +989121112233 "));
  auto admin = store_->GetUserByPhone("09121112233");
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_EQ(admin->Plan, "pro");
  EXPECT_EQ(admin->FirstName, "مدیر");
  EXPECT_EQ(admin->LastName, "Quorvan");
  EXPECT_EQ(admin->Email, "09121112233" + std::string(kAdminEmailSuffix));

  // Again with the same phone: nothing changes, even a plan the administrator chose.
  QV_ASSERT_OK(store_->SetUserPlan(admin->ID, "free"));
  QV_ASSERT_OK(store_->EnsureAdmin("09121112233"));
  auto same = store_->GetUser(admin->ID);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Plan, "free");
  EXPECT_EQ(adminCount(), 1);

  // A number nobody has: the administrator moves to it and keeps its e-mail.
  QV_ASSERT_OK(store_->EnsureAdmin("09124445566"));
  auto moved = store_->GetUser(admin->ID);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->Phone, "09124445566");
  EXPECT_EQ(moved->Plan, "pro");
  EXPECT_EQ(moved->Email, admin->Email);
  EXPECT_EQ(adminCount(), 1);
}

TEST_P(UsersTest, EnsureAdminPromotesAnOrdinaryUserKeepingNames) {
  User u = create("09127778899", "Ali", "Rezaei");
  // An existing non-admin with this phone becomes an admin on pro and keeps their own names.
  QV_ASSERT_OK(store_->EnsureAdmin("09127778899"));
  auto got = store_->GetUser(u.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Role, "admin");
  EXPECT_EQ(got->Plan, "pro");
  EXPECT_EQ(got->FirstName, "Ali");
  EXPECT_EQ(got->LastName, "Rezaei");
}

TEST_P(UsersTest, EnsureAdminFillsMissingNamesOnly) {
  // An administrator without names (as a legacy import leaves it) gets the default ones.
  auto conn = Inspect();
  // A raw insert creates an admin with no first or last name, bypassing the name check in
  // CreateUserPhone.
  QV_ASSERT_OK(
      conn->Run("INSERT INTO users(email,phone,password_hash,role,plan,bytes_reset_at,created_at) "
                "VALUES('x@example.com','09120000009','h','admin','pro','2025-01-01T00:00:00Z','"
                "2025-01-01T00:00:00Z')"));
  QV_ASSERT_OK(store_->EnsureAdmin("09120000009"));
  auto got = store_->GetUserByPhone("09120000009");
  ASSERT_TRUE(got.has_value());
  // DisplayName joins the filled-in default first and last names with one space.
  EXPECT_EQ(got->DisplayName(), "مدیر Quorvan");
}

TEST_P(UsersTest, EnsureAdminRefusals) {
  // A blank value is refused outright; an invalid one carries the phone validator's message after
  // an ADMIN_PHONE prefix.
  QV_EXPECT_ERR(store_->EnsureAdmin("  "), "ADMIN_PHONE لازم است");
  QV_EXPECT_ERR(store_->EnsureAdmin("0912"), "ADMIN_PHONE نامعتبر: شماره موبایل نامعتبر است");
}

// Fallback order: trimmed names, else the trimmed phone, else the trimmed e-mail unless it is a
// placeholder (matched regardless of case), else a fixed default. A null user gives an empty
// string.
TEST(DisplayName, Table) {
  struct Case {
    const char* name;
    User user;
    std::string want;
  };
  auto user = [](std::string first, std::string last, std::string phone, std::string email) {
    User u;
    u.FirstName = first;
    u.LastName = last;
    u.Phone = phone;
    u.Email = email;
    return u;
  };
  const Case cases[] = {
      {"both names", user(" Sara ", " Karimi ", "0912", "a@b"), "Sara Karimi"},
      {"first only", user("Sara", " ", "0912", "a@b"), "Sara"},
      {"last only", user("", "Karimi", "0912", "a@b"), "Karimi"},
      {"phone", user("", "", " 09121234567 ", "a@b"), "09121234567"},
      {"real e-mail", user("", "", "", " a@b.com "), "a@b.com"},
      {"user placeholder", user("", "", "", "0912" + std::string(kUserEmailSuffix)), "کاربر"},
      {"admin placeholder, upper case", user("", "", "", "0912@ADMIN.QUORVAN.LOCAL"), "کاربر"},
      {"nothing", user("", "", "", ""), "کاربر"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.user.DisplayName(), c.want);
  }
  EXPECT_EQ(DisplayName(nullptr), "");
}

TEST_P(UsersTest, PlanSettersAndExpiry) {
  User u = create("09120000001");
  const Time now = clock_.Now();
  auto expiry = [&]() -> std::optional<Time> {
    auto got = store_->GetUser(u.ID);
    EXPECT_TRUE(got.has_value());
    return got ? got->PlanExpiresAt : std::nullopt;
  };
  // Ends are stored at whole seconds, so expected values are floored the same way before
  // comparing.
  auto whole = [](Time t) { return std::chrono::floor<std::chrono::seconds>(t); };

  // A plan ending in 10 days plus 30 days ends in 40.
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", now + days(10)));
  QV_ASSERT_OK(store_->AssignUserPlan(u.ID, "pro", 30));
  // An end 10 days out plus 30 assigned days gives 40.
  EXPECT_EQ(expiry(), whole(now + days(40)));

  // Setting a paid plan keeps the end; free and blocked clear it.
  QV_ASSERT_OK(store_->SetUserPlan(u.ID, "gold"));
  EXPECT_EQ(expiry(), whole(now + days(40)));
  QV_ASSERT_OK(store_->SetUserPlan(u.ID, "blocked"));
  EXPECT_EQ(expiry(), std::nullopt);
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", now + days(5)));
  // Even with an explicit end supplied, free stores no end.
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "free", now + days(5)));
  EXPECT_EQ(expiry(), std::nullopt);

  // An ended plan does not carry over: 30 days from now.
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", now - days(1)));
  QV_ASSERT_OK(store_->AssignUserPlan(u.ID, "pro", 30));
  EXPECT_EQ(expiry(), whole(now + days(30)));

  // Zero days: no end. A zero end: no end.
  QV_ASSERT_OK(store_->AssignUserPlan(u.ID, "pro", 0));
  EXPECT_EQ(expiry(), std::nullopt);
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", now + days(3)));
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", Time{}));
  EXPECT_EQ(expiry(), std::nullopt);

  // A duration past the clock's range is refused and changes nothing.
  QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", now + days(3)));
  // 100000 days (about 274 years) is reported as out of range, and nothing is written.
  auto tooLong = store_->AssignUserPlan(u.ID, "gold", 100000);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_NE(tooLong.error().Message().find("time out of range"), std::string::npos);
  EXPECT_EQ(expiry(), whole(now + days(3)));
  // Both the plan and the 3-day end are untouched by the failed call.
  EXPECT_EQ(store_->GetUser(u.ID)->Plan, "pro");

  // Assigning free never sets an end.
  QV_ASSERT_OK(store_->AssignUserPlan(u.ID, "free", 30));
  auto got = store_->GetUser(u.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Plan, "free");
  EXPECT_EQ(got->PlanExpiresAt, std::nullopt);
}

TEST_P(UsersTest, PlanSlugsAreStoredNormalized) {
  // Every setter and the gift store the slug as lookups compare it, so a typed "Blocked"
  // blocks (and clears the end, as "blocked" does).
  User u = create("09120000001");
  const Time now = clock_.Now();
  struct Case {
    const char* name;
    std::function<Status()> set;
    const char* wantPlan;
    bool wantEnd;
  };
  const Case cases[] = {
      {"set", [&] { return store_->SetUserPlan(u.ID, " PRO "); }, "pro", true},
      {"set blocked", [&] { return store_->SetUserPlan(u.ID, "Blocked"); }, "blocked", false},
      {"until", [&] { return store_->SetUserPlanUntil(u.ID, "Gold\t", now + days(3)); }, "gold",
       true},
      {"until blocked", [&] { return store_->SetUserPlanUntil(u.ID, " BLOCKED", now + days(3)); },
       "blocked", false},
      {"assign", [&] { return store_->AssignUserPlan(u.ID, "Pro", 30); }, "pro", true},
      {"assign free", [&] { return store_->AssignUserPlan(u.ID, " Free ", 30); }, "free", false},
      {"assign blocked", [&] { return store_->AssignUserPlan(u.ID, "BLOCKED", 30); }, "blocked",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from pro with an end 9 days out, so wantEnd shows whether the setter kept
    // or cleared that end.
    QV_ASSERT_OK(store_->SetUserPlanUntil(u.ID, "pro", now + days(9)));
    QV_ASSERT_OK(c.set());
    auto got = store_->GetUser(u.ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Plan, c.wantPlan);
    EXPECT_EQ(got->PlanExpiresAt.has_value(), c.wantEnd);
  }

  // The gift path normalises the slug the same way, so " PRO " is stored as pro.
  auto gift = store_->EnsureUserForGift("09125556677", "", "", " PRO ", 30);
  ASSERT_TRUE(gift.has_value()) << gift.error().Message();
  EXPECT_EQ(gift->user.Plan, "pro");
  // A 0-day gift to the existing user still applies the blocked plan.
  auto blocked = store_->EnsureUserForGift("09125556677", "", "", "Blocked", 0);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().Message();
  EXPECT_EQ(blocked->user.Plan, "blocked");
}

TEST(PlanExpired, TheEndItselfCountsAsPast) {
  const Time now = FakeClock::Start();
  struct Case {
    const char* name;
    std::optional<Time> end;
    bool want;
  };
  const Case cases[] = {
      {"no end", std::nullopt, false},
      {"zero end", Time{}, false},
      {"a second left", now + std::chrono::seconds(1), false},
      {"ends now", now, true},
      {"ended yesterday", now - days(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    u.Plan = "pro";
    u.PlanExpiresAt = c.end;
    // An end equal to now already counts as expired; a missing or zero end never does.
    EXPECT_EQ(PlanExpired(u, now), c.want);
  }
}

TEST_P(UsersTest, UnparsableExpiryReadsAsNone) {
  User u = create("09120000001");
  auto conn = Inspect();
  // A whitespace-only or unreadable stored expiry reads back as no end instead of failing the
  // read.
  for (const char* bad : {"  ", "soon"}) {
    SCOPED_TRACE(bad);
    QV_ASSERT_OK(conn->Run("UPDATE users SET plan_expires_at=? WHERE id=?", bad, u.ID));
    auto got = store_->GetUser(u.ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->PlanExpiresAt, std::nullopt);
  }
}

TEST_P(UsersTest, GiftCreatesOrExtends) {
  // 9125556677 without its leading 0 is accepted and stored as 09125556677. Blank names are
  // replaced by defaults.
  auto gift = store_->EnsureUserForGift("9125556677", " ", "", "pro", 30);
  ASSERT_TRUE(gift.has_value()) << gift.error().Message();
  EXPECT_TRUE(gift->created);
  EXPECT_EQ(gift->user.Phone, "09125556677");
  EXPECT_EQ(gift->user.FirstName, "کاربر");
  EXPECT_EQ(gift->user.LastName, "هدیه");
  EXPECT_EQ(gift->user.Plan, "pro");
  auto end = std::chrono::floor<std::chrono::seconds>(clock_.Now() + days(30));
  EXPECT_EQ(gift->user.PlanExpiresAt, end);

  // A second gift to the same normalised number finds the existing user (created is false),
  // ignores the new names and extends the end: 30 + 10 days.
  auto again = store_->EnsureUserForGift("0912 555 6677", "X", "Y", "pro", 10);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->user.ID, gift->user.ID);
  EXPECT_EQ(again->user.FirstName, "کاربر");
  EXPECT_EQ(again->user.PlanExpiresAt, end + days(10));

  // A non-numeric phone fails with the phone validator's message.
  QV_EXPECT_ERR(store_->EnsureUserForGift("abc", "", "", "pro", 1), "شماره موبایل نامعتبر است");
}

TEST_P(UsersTest, TrafficCounterAndWindow) {
  User u = create("09120000001");
  QV_ASSERT_OK(store_->AddBytesUsed(u.ID, 100));
  // Zero and negative additions leave the counter alone, so 100 stays 100.
  QV_ASSERT_OK(store_->AddBytesUsed(u.ID, 0));
  QV_ASSERT_OK(store_->AddBytesUsed(u.ID, -50));
  auto got = store_->GetUser(u.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->BytesUsed, 100);

  // 719 hours into the window nothing happens; at 720 the window restarts now.
  Time start = got->BytesResetAt;
  // At 719 hours, ResetBytesIfNeeded changes neither the copy passed in nor the stored row.
  QV_ASSERT_OK(store_->ResetBytesIfNeeded(&*got, start + hours(719)));
  EXPECT_EQ(got->BytesUsed, 100);
  EXPECT_EQ(store_->GetUser(u.ID)->BytesUsed, 100);
  Time later = start + hours(720) + std::chrono::seconds(5);
  // At 720 hours and 5 seconds, it zeroes both and moves the window start to the given time, not
  // to start plus 720 hours.
  QV_ASSERT_OK(store_->ResetBytesIfNeeded(&*got, later));
  EXPECT_EQ(got->BytesUsed, 0);
  EXPECT_EQ(got->BytesResetAt, later);
  auto stored = store_->GetUser(u.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->BytesUsed, 0);
  EXPECT_EQ(stored->BytesResetAt, later);

  // A zero window start always resets; an absent user is a no-op.
  auto conn = Inspect();
  QV_ASSERT_OK(
      conn->Run("UPDATE users SET bytes_used=9, bytes_reset_at='garbage' WHERE id=?", u.ID));
  auto zero = store_->GetUser(u.ID);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(IsZero(zero->BytesResetAt));
  QV_ASSERT_OK(store_->ResetBytesIfNeeded(&*zero, later));
  EXPECT_EQ(store_->GetUser(u.ID)->BytesUsed, 0);
  // A null user pointer returns success and touches nothing.
  QV_ASSERT_OK(store_->ResetBytesIfNeeded(nullptr, later));
}

TEST_P(UsersTest, ConcurrentAdditionsLoseNothing) {
  User u = create("09120000001");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_->AddBytesUsed(u.ID, 3).has_value());
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 100 additions × 3 bytes gives 1200; any lost update would leave less.
  EXPECT_EQ(store_->GetUser(u.ID)->BytesUsed, 1200);
}

QV_ON_BOTH_BACKENDS(UsersTest);

}  // namespace
}  // namespace quorvan::store::testing
