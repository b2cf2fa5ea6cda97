// Plans: slug rules, the single default flag, protection of plans in use, seeding, limits.

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

// 2^30 bytes.
constexpr std::int64_t GiB = 1073741824;

// Returns a valid, active plan. Tests change a single field of it to hit one rule at a time.
PlanRow plan(const char* slug, bool is_default = false, std::int64_t sort = 0) {
  PlanRow p;
  p.Slug = slug;
  p.NameFA = "پلن";
  p.PriceRials = 1000;
  p.MaxTunnels = 2;
  p.MonthlyBytes = 5 * GiB;
  p.SortOrder = sort;
  p.IsDefault = is_default;
  p.TokenLimit = 3;
  p.Active = true;
  return p;
}

class PlansTest : public StoreTest {
 protected:
  // A failed create is recorded as non-fatal and returns a default PlanRow with ID 0.
  PlanRow create(const PlanRow& p) {
    auto got = store_->CreatePlan(p);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(PlanRow{});
  }
  // Returns the slugs flagged default among all plans, inactive ones included, in listing order.
  // This lets the tests check that exactly one plan holds the flag.
  std::vector<std::string> defaults() {
    auto plans = store_->ListPlans(false);
    EXPECT_TRUE(plans.has_value());
    std::vector<std::string> out;
    for (const auto& p : plans.value_or(std::vector<PlanRow>{})) {
      if (p.IsDefault) out.push_back(p.Slug);
    }
    return out;
  }
  // Creates a user on slug and returns its id, or 0 on failure. A second user needs a different
  // phone.
  std::int64_t userOn(const char* slug, const char* phone = "09120000001") {
    auto u = store_->CreateUserPhone(phone, "A", "B", "user", slug);
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    return u ? u->ID : 0;
  }
};

TEST_P(PlansTest, CreateStoresEveryField) {
  // The slug is trimmed and lowercased: "  Gold-Plan_1 " is stored as "gold-plan_1". The name is
  // trimmed, and a negative TokenLimit is kept unchanged.
  PlanRow p = plan("  Gold-Plan_1 ", true, 4);
  p.NameFA = "  طلایی ";
  p.AllowSubdomain = true;
  p.Active = false;
  p.Purchasable = true;
  p.DurationDays = 90;
  p.TokenLimit = -2;  // accepted as given
  PlanRow got = create(p);
  EXPECT_GT(got.ID, 0);
  EXPECT_EQ(got.Slug, "gold-plan_1");
  EXPECT_EQ(got.NameFA, "طلایی");
  EXPECT_EQ(got.PriceRials, 1000);
  EXPECT_EQ(got.MaxTunnels, 2);
  EXPECT_EQ(got.MonthlyBytes, 5 * GiB);
  EXPECT_EQ(got.SortOrder, 4);
  EXPECT_TRUE(got.IsDefault);
  EXPECT_TRUE(got.AllowSubdomain);
  EXPECT_EQ(got.TokenLimit, -2);
  EXPECT_FALSE(got.Active);
  EXPECT_TRUE(got.Purchasable);
  EXPECT_EQ(got.DurationDays, 90);
  // Lookup by slug applies the same trimming and lowercasing, so " GOLD-PLAN_1 " finds the plan.
  auto bySlug = store_->GetPlanBySlug(" GOLD-PLAN_1 ");
  ASSERT_TRUE(bySlug.has_value());
  EXPECT_EQ(bySlug->ID, got.ID);
  auto missing = store_->GetPlanBySlug("silver");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRow));
}

TEST_P(PlansTest, CreateRefusals) {
  const std::string kPattern =
      "شناسه پلن باید با حرف انگلیسی شروع شود و فقط a-z، 0-9، _ و - داشته باشد";
  auto with = [](auto change) {
    PlanRow p = plan("ok");
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    PlanRow plan;
    std::string message;
  };
  // Each case breaks one rule and expects its exact message. A slug must start with an ASCII
  // letter, use only a-z, 0-9, _ and -, and be at most 32 characters. "blocked" is reserved once
  // trimmed and lowercased. Negative counts, price or duration are refused. The last case shows
  // the slug is checked before the name.
  const Case cases[] = {
      {"empty slug", plan("   "), "شناسه پلن لازم است"},
      {"reserved", plan("blocked"), "شناسه «blocked» رزرو شده است"},
      {"reserved in any case", plan(" BLOCKED "), "شناسه «blocked» رزرو شده است"},
      {"leading digit", plan("1plan"), kPattern},
      {"inner space", plan("my plan"), kPattern},
      {"dot", plan("a.b"), kPattern},
      {"33 characters", plan("abcdefghijklmnopqrstuvwxyz0123456"), kPattern},
      {"non-ASCII", plan("طلا"), kPattern},
      {"name", with([](PlanRow& p) { p.NameFA = "  "; }), "نام نمایشی پلن لازم است"},
      {"tunnels", with([](PlanRow& p) { p.MaxTunnels = -1; }), "سقف تانل نامعتبر"},
      {"bytes", with([](PlanRow& p) { p.MonthlyBytes = -1; }), "سقف ترافیک نامعتبر"},
      {"price", with([](PlanRow& p) { p.PriceRials = -1; }), "قیمت نامعتبر"},
      {"duration", with([](PlanRow& p) { p.DurationDays = -1; }), "مدت پلن نامعتبر"},
      {"slug before name", with([](PlanRow& p) {
         p.Slug = "";
         p.NameFA = "";
       }),
       "شناسه پلن لازم است"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QV_EXPECT_ERR(store_->CreatePlan(c.plan), c.message);
  }
  // None of the refused creates left a plan behind.
  EXPECT_TRUE(store_->ListPlans(false)->empty());

  // 32 characters is the longest slug.
  create(plan("abcdefghijklmnopqrstuvwxyz012345"));
  create(plan("dup"));
  // The duplicate check runs after normalising, so " DUP " collides with "dup".
  QV_EXPECT_ERR(store_->CreatePlan(plan(" DUP ")), "شناسه پلن تکراری است");
}

TEST_P(PlansTest, DefaultFlagMovesAndNeverDisappears) {
  PlanRow a = create(plan("a", true, 0));
  // Creating a second plan with IsDefault takes the flag away from the first.
  PlanRow b = create(plan("b", true, 1));  // takes the flag
  EXPECT_EQ(defaults(), std::vector<std::string>{"b"});

  // Switching the only default off keeps it default.
  b.IsDefault = false;
  // Clearing the flag on the only default plan is accepted but ignored, so one default always
  // remains.
  QV_ASSERT_OK(store_->UpdatePlan(b));
  EXPECT_EQ(defaults(), std::vector<std::string>{"b"});

  // Moving it to another plan works.
  a.IsDefault = true;
  QV_ASSERT_OK(store_->UpdatePlan(a));
  EXPECT_EQ(defaults(), std::vector<std::string>{"a"});
  b.IsDefault = false;  // now another default exists: b really turns off
  QV_ASSERT_OK(store_->UpdatePlan(b));
  EXPECT_EQ(defaults(), std::vector<std::string>{"a"});

  // Deleting the default passes it to the first plan in listing order.
  PlanRow c = create(plan("c", false, -5));
  QV_ASSERT_OK(store_->DeletePlan(a.ID));
  EXPECT_EQ(defaults(), std::vector<std::string>{"c"});
  auto slug = store_->DefaultPlanSlug();
  ASSERT_TRUE(slug.has_value());
  EXPECT_EQ(*slug, "c");

  // An inactive default is not offered to new accounts.
  c.Active = false;
  c.IsDefault = true;
  QV_ASSERT_OK(store_->UpdatePlan(c));
  // With the default plan inactive, DefaultPlanSlug returns "free" even though no plan with that
  // slug exists here. value_or("?") separates an error from that answer.
  EXPECT_EQ(store_->DefaultPlanSlug().value_or("?"), "free");
}

TEST_P(PlansTest, SlugCannotChangeWhileUsersAreOnIt) {
  PlanRow gold = create(plan("gold"));
  userOn("gold");
  // The count normalises its slug argument in the same way.
  EXPECT_EQ(store_->CountUsersOnPlan(" GOLD ").value_or(-1), 1);
  PlanRow renamed = gold;
  renamed.Slug = "platinum";
  QV_EXPECT_ERR(store_->UpdatePlan(renamed),
                "تا وقتی کاربر روی این پلن است نمی‌توان شناسه را عوض کرد");
  // Name and price may change; the slug written in another case is the same slug.
  PlanRow edited = gold;
  // " Gold " normalises to the current slug "gold", so it is not a rename and the other edits are
  // saved.
  edited.Slug = " Gold ";
  edited.NameFA = "طلایی";
  edited.PriceRials = 5;
  QV_ASSERT_OK(store_->UpdatePlan(edited));
  auto got = store_->GetPlanByID(gold.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->NameFA, "طلایی");
  EXPECT_EQ(got->PriceRials, 5);
  // Without users the slug can change.
  PlanRow silver = create(plan("silver"));
  silver.Slug = "bronze";
  QV_ASSERT_OK(store_->UpdatePlan(silver));
  EXPECT_TRUE(store_->GetPlanBySlug("bronze").has_value());
}

TEST_P(PlansTest, UpdateRefusals) {
  PlanRow p = create(plan("p"));
  create(plan("q"));
  auto with = [&](auto change) {
    PlanRow copy = p;
    change(copy);
    return copy;
  };
  struct Case {
    const char* name;
    PlanRow plan;
    const char* message;
  };
  // Each case starts from a copy of plan p. Unlike create, a negative value gets one general
  // message here. An unknown ID gets "not found", and renaming to the existing slug "q" is refused
  // as a duplicate.
  const Case cases[] = {
      {"no id", with([](PlanRow& r) { r.ID = 0; }), "شناسه پلن نامعتبر"},
      {"bad slug", with([](PlanRow& r) { r.Slug = "9"; }),
       "شناسه پلن باید با حرف انگلیسی شروع شود و فقط a-z، 0-9، _ و - داشته باشد"},
      {"reserved", with([](PlanRow& r) { r.Slug = "Blocked"; }), "شناسه «blocked» رزرو شده است"},
      {"name", with([](PlanRow& r) { r.NameFA = ""; }), "نام نمایشی پلن لازم است"},
      {"negative", with([](PlanRow& r) { r.DurationDays = -1; }), "مقادیر پلن نامعتبر"},
      {"missing", with([](PlanRow& r) { r.ID = 999; }), "پلن پیدا نشد"},
      {"duplicate", with([](PlanRow& r) { r.Slug = "q"; }), "شناسه پلن تکراری است"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QV_EXPECT_ERR(store_->UpdatePlan(c.plan), c.message);
  }
}

TEST_P(PlansTest, DeleteRefusedWhileUsersAreOnThePlan) {
  PlanRow gold = create(plan("gold"));
  userOn("gold", "09120000001");
  userOn("gold", "09120000002");
  // The refusal message includes the number of users on the plan, here 2, and the plan stays in
  // place.
  QV_EXPECT_ERR(store_->DeletePlan(gold.ID),
                "این پلن روی 2 کاربر است — ابتدا پلن آن‌ها را عوض کنید");
  EXPECT_TRUE(store_->GetPlanByID(gold.ID).has_value());
  QV_EXPECT_ERR(store_->DeletePlan(12345), "پلن پیدا نشد");
}

// Listing sorts by SortOrder and then by creation order: b and a share order 1, and b, created
// first, comes before a. The active-only listing drops the inactive b.
TEST_P(PlansTest, ListingOrderAndActiveFilter) {
  create(plan("c", false, 2));
  PlanRow hidden = plan("b", false, 1);
  hidden.Active = false;
  create(hidden);
  create(plan("a", false, 1));
  create(plan("z", false, 0));
  std::vector<std::string> all, active;
  auto listedAll = store_->ListPlans(false);
  auto listedActive = store_->ListPlans(true);
  ASSERT_TRUE(listedAll && listedActive);
  for (const auto& p : *listedAll) all.push_back(p.Slug);
  for (const auto& p : *listedActive) active.push_back(p.Slug);
  EXPECT_EQ(all, (std::vector<std::string>{"z", "b", "a", "c"}));
  EXPECT_EQ(active, (std::vector<std::string>{"z", "a", "c"}));
  // ValidUserPlan normalises "B" to an existing inactive plan and accepts it. It always accepts
  // "blocked" and refuses slugs that have no plan.
  EXPECT_TRUE(store_->ValidUserPlan("B"));  // inactive still valid
  EXPECT_TRUE(store_->ValidUserPlan("blocked"));
  EXPECT_FALSE(store_->ValidUserPlan("gold"));
}

TEST_P(PlansTest, EnsurePlansSeedsFromEnvironmentThenFromSettings) {
  billing::Config env;
  env.FreeMaxTunnels = 2;
  env.FreeMonthlyBytes = 3 * GiB;
  env.ProMaxTunnels = 9;
  env.ProMonthlyBytes = 90 * GiB;
  env.ProPriceRials = 1230000;
  // On an empty plans table, EnsurePlans seeds "free" and "pro" from the config and also writes
  // the values as settings such as plan_pro_price_rials.
  QV_ASSERT_OK(store_->EnsurePlans(env));

  auto plans = store_->ListPlans(false);
  ASSERT_TRUE(plans.has_value());
  ASSERT_EQ(plans->size(), 2u);
  const PlanRow& f = (*plans)[0];
  const PlanRow& p = (*plans)[1];
  EXPECT_EQ(f.Slug, "free");
  EXPECT_EQ(f.NameFA, "رایگان");
  EXPECT_EQ(f.MaxTunnels, 2);
  EXPECT_EQ(f.MonthlyBytes, 3 * GiB);
  EXPECT_TRUE(f.IsDefault);
  EXPECT_EQ(f.TokenLimit, 1);
  EXPECT_FALSE(f.Purchasable);
  EXPECT_FALSE(f.AllowSubdomain);
  EXPECT_EQ(f.DurationDays, 0);
  EXPECT_EQ(p.Slug, "pro");
  EXPECT_EQ(p.NameFA, "حرفه‌ای");
  EXPECT_EQ(p.PriceRials, 1230000);
  EXPECT_EQ(p.MaxTunnels, 9);
  EXPECT_EQ(p.MonthlyBytes, 90 * GiB);
  EXPECT_FALSE(p.IsDefault);
  EXPECT_TRUE(p.AllowSubdomain);
  EXPECT_EQ(p.TokenLimit, 0);
  EXPECT_TRUE(p.Purchasable);
  EXPECT_EQ(p.DurationDays, 30);
  EXPECT_EQ(store_->GetSetting("plan_pro_price_rials").value_or(""), "1230000");

  // A later start with other environment values changes nothing that exists.
  billing::Config changed;  // defaults
  // Plans that already exist are left untouched, and so are the settings stored earlier.
  QV_ASSERT_OK(store_->EnsurePlans(changed));
  EXPECT_EQ(store_->GetPlanBySlug("pro")->PriceRials, 1230000);
  EXPECT_EQ(store_->GetSetting("plan_free_max_tunnels").value_or(""), "2");

  // With the plans gone, the stored settings (not the environment) rebuild them; a stored
  // value that does not parse falls back to the environment.
  auto conn = Inspect();
  QV_ASSERT_OK(conn->Run("DELETE FROM plans"));
  QV_ASSERT_OK(store_->SetSetting("plan_pro_max_tunnels", "lots"));
  // The price 1230000 and free's 3 GiB come from the stored settings. The unparseable "lots" falls
  // back to the passed config's ProMaxTunnels.
  QV_ASSERT_OK(store_->EnsurePlans(changed));
  EXPECT_EQ(store_->GetPlanBySlug("pro")->PriceRials, 1230000);
  EXPECT_EQ(store_->GetPlanBySlug("pro")->MaxTunnels, changed.ProMaxTunnels);
  EXPECT_EQ(store_->GetPlanBySlug("free")->MonthlyBytes, 3 * GiB);
}

TEST_P(PlansTest, PlanConfigParsesOnlyDecimalIntegers) {
  billing::Config defaults;
  struct Case {
    const char* stored;
    std::int64_t want;
  };
  // Only an optional sign followed by digits parses. A leading space, trailing text, an empty
  // value, or a number above 2^63-1 (about 9.22e18), such as the 20-digit value here, falls back
  // to the config's FreeMaxTunnels.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {" 7", defaults.FreeMaxTunnels},
      {"7x", defaults.FreeMaxTunnels},
      {"", defaults.FreeMaxTunnels},
      {"99999999999999999999", defaults.FreeMaxTunnels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    QV_ASSERT_OK(store_->SetSetting("plan_free_max_tunnels", c.stored));
    EXPECT_EQ(store_->GetPlanConfig(defaults).FreeMaxTunnels, c.want);
  }
}

// The plan value as stored, with no end.
User on(const char* plan) {
  User u;
  u.Plan = plan;
  return u;
}

TEST_P(PlansTest, LimitsForUserPlan) {
  PlanRow gold = plan("gold", true);
  gold.MaxTunnels = 4;
  gold.MonthlyBytes = 7 * GiB;
  gold.AllowSubdomain = true;
  gold.PriceRials = 99;
  gold.TokenLimit = 6;
  gold.Active = false;  // not consulted
  create(gold);
  struct Case {
    const char* plan;
    billing::Limits want;
  };
  // "blocked" in any case gives all-zero limits. gold's limits apply even though it is inactive.
  // An unknown slug with no active default gets the fixed fallback of 1 tunnel, 1 GiB, price 0 and
  // 1 token.
  const Case cases[] = {
      {"blocked", {0, false, 0, 0, 0}},
      // A value stored before slugs were normalised on every write still blocks.
      {"Blocked", {0, false, 0, 0, 0}},
      {"gold", {4, true, 7 * GiB, 99, 6}},
      {" GOLD ", {4, true, 7 * GiB, 99, 6}},
      {"vanished", {1, false, GiB, 0, 1}},  // no active default: "free" does not exist either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    billing::Limits got = store_->LimitsForUserPlan(on(c.plan));
    EXPECT_EQ(got.MaxTunnels, c.want.MaxTunnels);
    EXPECT_EQ(got.AllowFixedSub, c.want.AllowFixedSub);
    EXPECT_EQ(got.MonthlyBytes, c.want.MonthlyBytes);
    EXPECT_EQ(got.PriceRials, c.want.PriceRials);
    EXPECT_EQ(got.TokenLimit, c.want.TokenLimit);
  }
  // A missing slug falls back to the active default plan.
  PlanRow basic = plan("basic", true);
  basic.MaxTunnels = 3;
  create(basic);
  EXPECT_EQ(store_->LimitsForUserPlan(on("vanished")).MaxTunnels, 3);
  EXPECT_EQ(store_->LimitsForUserPlan(on("vanished")).TokenLimit, 3);
}

TEST_P(PlansTest, PaidPlanPastItsEndGivesTheDefaultPlansLimits) {
  PlanRow basic = plan("basic", true);
  basic.MaxTunnels = 1;
  basic.MonthlyBytes = GiB;
  basic.TokenLimit = 1;
  create(basic);
  PlanRow gold = plan("gold");
  gold.MaxTunnels = 5;
  gold.MonthlyBytes = 50 * GiB;
  gold.AllowSubdomain = true;
  gold.TokenLimit = 0;
  create(gold);
  const std::int64_t id = userOn("basic");
  const Time now = clock_.Now();
  struct Case {
    const char* name;
    std::optional<Time> end;
    std::int64_t wantTunnels, wantBytes, wantTokens;
    bool wantSub;
  };
  // A plan counts only while its end is strictly after now. At the end second and afterwards, the
  // default plan basic supplies 1 tunnel, 1 GiB and 1 token, and subdomains are refused.
  const Case cases[] = {
      {"no end", std::nullopt, 5, 50 * GiB, 0, true},
      {"a second left", now + std::chrono::seconds(1), 5, 50 * GiB, 0, true},
      {"ends this second", now, 1, GiB, 1, false},
      {"ended a month ago", now - std::chrono::days(30), 1, GiB, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QV_ASSERT_OK(store_->SetUserPlanUntil(id, "gold", c.end));
    auto user = store_->GetUser(id);
    ASSERT_TRUE(user.has_value());
    const billing::Limits got = store_->LimitsForUserPlan(*user);
    EXPECT_EQ(got.MaxTunnels, c.wantTunnels);
    EXPECT_EQ(got.MonthlyBytes, c.wantBytes);
    EXPECT_EQ(got.TokenLimit, c.wantTokens);
    EXPECT_EQ(got.AllowFixedSub, c.wantSub);
    // Only the limits change: the stored plan and its end stay for the panel and a renewal.
    auto after = store_->GetUser(id);
    EXPECT_EQ(after->Plan, "gold");
    EXPECT_EQ(after->PlanExpiresAt, user->PlanExpiresAt);
  }
  // With no default plan left to fall back on, the fixed careful limits.
  auto conn = Inspect();
  // Clearing every default flag leaves no plan to fall back to. The expired gold user then gets
  // the fixed fallback values.
  QV_ASSERT_OK(conn->Run("UPDATE plans SET is_default=0"));
  const billing::Limits none = store_->LimitsForUserPlan(*store_->GetUser(id));
  EXPECT_EQ(none.MaxTunnels, 1);
  EXPECT_EQ(none.MonthlyBytes, GiB);
  EXPECT_EQ(none.TokenLimit, 1);
}

TEST_P(PlansTest, LimitsWithNoPlansAtAll) {
  // No plan exists, so the slug "free" finds nothing and the fixed fallback applies.
  billing::Limits got = store_->LimitsForUserPlan(on("free"));
  EXPECT_EQ(got.MaxTunnels, 1);
  EXPECT_FALSE(got.AllowFixedSub);
  EXPECT_EQ(got.MonthlyBytes, GiB);
  EXPECT_EQ(got.PriceRials, 0);
  EXPECT_EQ(got.TokenLimit, 1);
}

TEST_P(PlansTest, ContactSettingsSeededOnceNeverOverwritten) {
  // Only missing keys are written, with trimmed values. The empty email is stored as an empty
  // string rather than left missing.
  QV_ASSERT_OK(store_->EnsureContactSettings("", "  021-1234  "));
  EXPECT_EQ(store_->GetSetting("contact_email").value_or("missing"), "");
  EXPECT_EQ(store_->GetSetting("contact_phone").value_or("missing"), "021-1234");
  // A later start with a configured e-mail does not replace the stored (empty) one.
  QV_ASSERT_OK(store_->EnsureContactSettings("ops@example.com", "0"));
  ContactSettings c = store_->GetContactSettings();
  EXPECT_EQ(c.Email, "");
  EXPECT_EQ(c.Phone, "021-1234");
  // The administrator's edit replaces both, trimmed.
  QV_ASSERT_OK(store_->SaveContactSettings(" help@example.com ", " 0912 "));
  c = store_->GetContactSettings();
  EXPECT_EQ(c.Email, "help@example.com");
  EXPECT_EQ(c.Phone, "0912");
}

TEST_P(PlansTest, SettingsUpsertAndMissingKeys) {
  // A missing key reads as nullopt, and missing contact settings read as empty strings.
  EXPECT_EQ(store_->GetSetting("k"), std::nullopt);
  ContactSettings none = store_->GetContactSettings();
  EXPECT_EQ(none.Email, "");
  QV_ASSERT_OK(store_->SetSetting("k", "1"));
  // Writing an existing key replaces its value.
  QV_ASSERT_OK(store_->SetSetting("k", "2"));
  EXPECT_EQ(store_->GetSetting("k"), "2");
}

QV_ON_BOTH_BACKENDS(PlansTest);

}  // namespace
}  // namespace quorvan::store::testing
