/*
 * Validates, stores and reads plan rows, and turns a user's plan into billing limits. The detail
 * functions work on a connection they are given, so code already inside a transaction (payment
 * settlement, for instance) can use them; the Store methods hold the connection and delegate.
 * Slugs are normalized before every lookup and write. Setting is_default clears it on every other
 * row, an update cannot turn the last default off, and deleting the default promotes the first
 * plan by sort order. QV_PLAN_COLUMNS, scanPlanRow and bindPlan share one column order.
 */
#include <cctype>
#include <string>

#include "common/text.hpp"
#include "store/internal.hpp"
#include "store/plan.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

#define QV_PLAN_COLUMNS                                                          \
  "id,slug,name_fa,price_rials,max_tunnels,monthly_bytes,sort_order,is_default," \
  "allow_subdomain,token_limit,active,purchasable,duration_days"

constexpr std::string_view kErrSlugRequired = "شناسه پلن لازم است";
constexpr std::string_view kErrSlugReserved = "شناسه «blocked» رزرو شده است";
constexpr std::string_view kErrSlugPattern =
    "شناسه پلن باید با حرف انگلیسی شروع شود و فقط a-z، 0-9، _ و - داشته باشد";
constexpr std::string_view kErrNameRequired = "نام نمایشی پلن لازم است";
constexpr std::string_view kErrBadTunnels = "سقف تانل نامعتبر";
constexpr std::string_view kErrBadBytes = "سقف ترافیک نامعتبر";
constexpr std::string_view kErrBadPrice = "قیمت نامعتبر";
constexpr std::string_view kErrBadDuration = "مدت پلن نامعتبر";
constexpr std::string_view kErrSlugTaken = "شناسه پلن تکراری است";
constexpr std::string_view kErrBadID = "شناسه پلن نامعتبر";
constexpr std::string_view kErrBadValues = "مقادیر پلن نامعتبر";
constexpr std::string_view kErrNotFound = "پلن پیدا نشد";
constexpr std::string_view kErrSlugInUse = "تا وقتی کاربر روی این پلن است نمی‌توان شناسه را عوض کرد";

// Marks each validation refusal with kind kInvalidArgument, keeping it apart from database errors.
Error invalid(std::string_view text) {
  return Error(std::string(text), ErrorKind::kInvalidArgument);
}

PlanRow scanPlanRow(const sql::Stmt& s) {
  PlanRow p;
  p.ID = s.Int(0);
  p.Slug = s.Text(1);
  p.NameFA = s.Text(2);
  p.PriceRials = s.Int(3);
  p.MaxTunnels = s.Int(4);
  p.MonthlyBytes = s.Int(5);
  p.SortOrder = s.Int(6);
  p.IsDefault = s.Int(7) != 0;
  p.AllowSubdomain = s.Int(8) != 0;
  p.TokenLimit = s.Int(9);
  p.Active = s.Int(10) != 0;
  p.Purchasable = s.Int(11) != 0;
  p.DurationDays = s.Int(12);
  return p;
}

// Returns only the first row; no row yields sql::NoRowError, which callers test with
// ErrorKind::kNoRow.
template <typename... Args>
Result<PlanRow> onePlan(sql::Conn& conn, std::string_view query, const Args&... args) {
  auto stmt = conn.Query(query, args...);
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(sql::NoRowError());
  return scanPlanRow(*stmt);
}

// The twelve columns after id, bound in declared order starting at parameter 1.
Status bindPlan(sql::Stmt& stmt, const PlanRow& p, const std::string& slug,
                const std::string& name) {
  // Slug and name come in separately because callers bind their normalized and trimmed forms, not
  // the raw fields of p.
  Status st = stmt.Bind(1, slug);
  if (st) st = stmt.Bind(2, name);
  if (st) st = stmt.Bind(3, p.PriceRials);
  if (st) st = stmt.Bind(4, p.MaxTunnels);
  if (st) st = stmt.Bind(5, p.MonthlyBytes);
  if (st) st = stmt.Bind(6, p.SortOrder);
  if (st) st = stmt.Bind(7, p.IsDefault);
  if (st) st = stmt.Bind(8, p.AllowSubdomain);
  if (st) st = stmt.Bind(9, p.TokenLimit);
  if (st) st = stmt.Bind(10, p.Active);
  if (st) st = stmt.Bind(11, p.Purchasable);
  if (st) st = stmt.Bind(12, p.DurationDays);
  return st;
}

Result<std::int64_t> countUsersOnPlan(sql::Conn& conn, std::string_view slug) {
  // The slug is normalized before the comparison, so " Pro " counts users whose plan column is
  // exactly "pro".
  return conn.QueryInt("SELECT COUNT(*) FROM users WHERE plan=?", normalizePlanSlug(slug));
}

}  // namespace

std::string normalizePlanSlug(std::string_view slug) {
  // Example: "  Gold_1 " becomes "gold_1"; only ASCII letters change case.
  std::string s(TrimSpace(slug));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Status validatePlanSlug(std::string_view s) {
  if (s.empty()) return Fail(invalid(kErrSlugRequired));
  if (s == kPlanBlocked) return Fail(invalid(kErrSlugReserved));
  // Expects a slug that is already normalized, so upper-case letters fail the pattern. Examples:
  // "pro-2" passes, "2pro" fails on its first character, and a 33-character slug fails on length.
  // s[0] is read only after the empty check above.
  bool ok = s.size() <= 32 && s[0] >= 'a' && s[0] <= 'z';
  for (char c : s.substr(1)) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!ok) return Fail(invalid(kErrSlugPattern));
  return {};
}

namespace detail {

Result<PlanRow> getPlanBySlug(sql::Conn& conn, std::string_view slug) {
  return onePlan(conn, "SELECT " QV_PLAN_COLUMNS " FROM plans WHERE slug=?",
                 normalizePlanSlug(slug));
}

Result<PlanRow> getPlanByID(sql::Conn& conn, std::int64_t id) {
  return onePlan(conn, "SELECT " QV_PLAN_COLUMNS " FROM plans WHERE id=?", id);
}

Result<std::string> defaultPlanSlug(sql::Conn& conn) {
  auto stmt = conn.Query(
      "SELECT slug FROM plans WHERE is_default=1 AND active=1 ORDER BY sort_order ASC, id ASC "
      "LIMIT 1");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // No active default plan, or an empty slug on it, falls back to kPlanFree. An inactive plan is
  // never chosen even when marked default, and ties go to the lowest sort_order, then id.
  if (!*row || stmt->Text(0).empty()) return std::string(kPlanFree);
  return stmt->Text(0);
}

Result<PlanRow> createPlan(sql::Conn& conn, const PlanRow& plan) {
  std::string slug = normalizePlanSlug(plan.Slug);
  // All checks run before the transaction starts, so a refused plan writes nothing.
  if (auto st = validatePlanSlug(slug); !st) return Fail(st.error());
  std::string name = Trimmed(plan.NameFA);
  if (name.empty()) return Fail(invalid(kErrNameRequired));
  if (plan.MaxTunnels < 0) return Fail(invalid(kErrBadTunnels));
  if (plan.MonthlyBytes < 0) return Fail(invalid(kErrBadBytes));
  if (plan.PriceRials < 0) return Fail(invalid(kErrBadPrice));
  if (plan.DurationDays < 0) return Fail(invalid(kErrBadDuration));

  auto tx = sql::Tx::Begin(conn);
  if (!tx) return Fail(tx.error());
  // Clearing every default in the same transaction leaves the new row as the only default once it
  // is inserted.
  if (plan.IsDefault) {
    if (auto st = conn.Run("UPDATE plans SET is_default=0"); !st) return Fail(st.error());
  }
  auto stmt = conn.Prepare(
      "INSERT INTO plans(slug,name_fa,price_rials,max_tunnels,monthly_bytes,sort_order,"
      "is_default,allow_subdomain,token_limit,active,purchasable,duration_days) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id");
  if (!stmt) return Fail(stmt.error());
  std::int64_t id = 0;
  Status st = bindPlan(*stmt, plan, slug, name);
  if (st) {
    auto row = stmt->Step();
    if (!row) st = std::unexpected(row.error());
    else if (*row) id = stmt->Int(0);
  }
  if (st) st = stmt->Run();
  if (!st) {
    // A duplicate slug becomes the kErrSlugTaken refusal; other database errors pass through
    // unchanged.
    if (st.error().Is(ErrorKind::kDuplicate)) return Fail(invalid(kErrSlugTaken));
    return Fail(st.error());
  }
  if (auto committed = tx->Commit(); !committed) return Fail(committed.error());
  // Re-read by id, so the caller gets the row as stored, with its new id.
  return getPlanByID(conn, id);
}

}  // namespace detail

Result<std::vector<PlanRow>> Store::ListPlans(bool active_only) {
  auto held = hold();
  if (!held) return Fail(held.error());
  // Sorted by sort_order, then id, the same order defaultPlanSlug and DeletePlan use to choose a
  // default.
  auto stmt = active_only ? (**held).Query("SELECT " QV_PLAN_COLUMNS
                                           " FROM plans WHERE active=1 ORDER BY sort_order ASC, "
                                           "id ASC")
                          : (**held).Query("SELECT " QV_PLAN_COLUMNS
                                           " FROM plans ORDER BY sort_order ASC, id ASC");
  if (!stmt) return Fail(stmt.error());
  std::vector<PlanRow> plans;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    plans.push_back(scanPlanRow(*stmt));
  }
  return plans;
}

Result<PlanRow> Store::GetPlanBySlug(std::string_view slug) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::getPlanBySlug(**held, slug);
}

Result<PlanRow> Store::GetPlanByID(std::int64_t id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::getPlanByID(**held, id);
}

Result<std::string> Store::DefaultPlanSlug() {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::defaultPlanSlug(**held);
}

Result<std::int64_t> Store::CountUsersOnPlan(std::string_view slug) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return countUsersOnPlan(**held, slug);
}

bool Store::ValidUserPlan(std::string_view slug) {
  // "blocked" has no plans row yet is always valid. Any other slug is valid only if its lookup
  // succeeds, so a database error also reads as invalid.
  if (normalizePlanSlug(slug) == kPlanBlocked) return true;
  return GetPlanBySlug(slug).has_value();
}

Result<PlanRow> Store::CreatePlan(const PlanRow& plan) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::createPlan(**held, plan);
}

Status Store::UpdatePlan(const PlanRow& plan) {
  if (plan.ID <= 0) return Fail(invalid(kErrBadID));
  std::string slug = normalizePlanSlug(plan.Slug);
  if (auto st = validatePlanSlug(slug); !st) return st;
  std::string name = Trimmed(plan.NameFA);
  if (name.empty()) return Fail(invalid(kErrNameRequired));
  if (plan.MaxTunnels < 0 || plan.MonthlyBytes < 0 || plan.PriceRials < 0 ||
      plan.DurationDays < 0) {
    return Fail(invalid(kErrBadValues));
  }
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  auto stored = detail::getPlanByID(conn, plan.ID);
  // Any lookup failure, not only a missing row, is reported as not found.
  if (!stored) return Fail(invalid(kErrNotFound));
  // The slug may change only while no user holds the old one, because users' plan column stores
  // the slug itself.
  if (stored->Slug != slug) {
    auto users = countUsersOnPlan(conn, stored->Slug);
    if (!users) return Fail(users.error());
    if (*users > 0) return Fail(invalid(kErrSlugInUse));
  }

  auto tx = sql::Tx::Begin(conn);
  if (!tx) return Fail(tx.error());
  PlanRow row = plan;
  if (row.IsDefault) {
    if (auto st = conn.Run("UPDATE plans SET is_default=0"); !st) return st;
  } else {
    // The default can move to another plan but never be switched off.
    auto others = conn.QueryInt("SELECT COUNT(*) FROM plans WHERE is_default=1 AND id<>?", row.ID);
    if (!others) return Fail(others.error());
    // Example: if plan 3 is the only default and the form unticks it, the count of other defaults
    // is 0, so the row is written with is_default still set.
    if (*others == 0) row.IsDefault = true;
  }
  auto stmt = conn.Prepare(
      "UPDATE plans SET slug=?, name_fa=?, price_rials=?, max_tunnels=?, monthly_bytes=?, "
      "sort_order=?, is_default=?, allow_subdomain=?, token_limit=?, active=?, purchasable=?, "
      "duration_days=? WHERE id=?");
  if (!stmt) return Fail(stmt.error());
  Status st = bindPlan(*stmt, row, slug, name);
  // The id is parameter 13, after bindPlan's twelve.
  if (st) st = stmt->Bind(13, row.ID);
  if (st) st = stmt->Run();
  if (!st) {
    if (st.error().Is(ErrorKind::kDuplicate)) return Fail(invalid(kErrSlugTaken));
    return st;
  }
  // Zero changed rows means the plan disappeared after the lookup above. Returning here leaves the
  // transaction uncommitted.
  if (conn.Changes() == 0) return Fail(invalid(kErrNotFound));
  return tx->Commit();
}

Status Store::DeletePlan(std::int64_t id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  auto plan = detail::getPlanByID(conn, id);
  if (!plan) return Fail(invalid(kErrNotFound));
  auto users = countUsersOnPlan(conn, plan->Slug);
  if (!users) return Fail(users.error());
  // Deletion is refused while any user's plan column holds this slug, and the message carries the
  // count.
  if (*users > 0) {
    return Fail(invalid("این پلن روی " + std::to_string(*users) +
                        " کاربر است — ابتدا پلن آن‌ها را عوض کنید"));
  }
  if (auto st = conn.Run("DELETE FROM plans WHERE id=?", id); !st) return st;
  if (conn.Changes() == 0) return Fail(invalid(kErrNotFound));
  // When no default remains, the first plan by sort_order, then id, becomes the default. Failures
  // of this count or update are ignored, and the deletion still reports success.
  auto defaults = conn.QueryInt("SELECT COUNT(*) FROM plans WHERE is_default=1");
  if (defaults && *defaults == 0) {
    (void)conn.Run(
        "UPDATE plans SET is_default=1 WHERE id=(SELECT id FROM plans ORDER BY sort_order ASC, "
        "id ASC LIMIT 1)");
  }
  return {};
}

bool Store::UserPlanExpired(const User& user) { return PlanExpired(user, now()); }

billing::Limits Store::LimitsForUserPlan(const User& user) {
  // A value stored before slugs were normalised on every write ("Blocked") still blocks.
  const std::string slug = normalizePlanSlug(user.Plan);
  // A blocked user gets value-initialized Limits without any database access.
  if (slug == kPlanBlocked) return billing::Limits{};
  // Used when the connection cannot be held, or when neither the user's plan nor the default plan
  // can be read. It grants one tunnel, no fixed subdomain, 1073741824 monthly bytes, no price and
  // one token.
  static const billing::Limits kFallback{.MaxTunnels = 1,
                                         .AllowFixedSub = false,
                                         .MonthlyBytes = 1073741824,
                                         .PriceRials = 0,
                                         .TokenLimit = 1};
  const bool expired = UserPlanExpired(user);
  auto held = hold();
  if (!held) return kFallback;
  sql::Conn& conn = **held;
  // A plan past its end gives what a plan that no longer exists gives: the default plan's.
  Result<PlanRow> row = Fail(sql::NoRowError());
  // Trace: an expired user skips this lookup and gets the limits of the plan named by
  // defaultPlanSlug. A live user whose plan row is missing takes the same path, and kFallback is
  // returned if that row cannot be read either.
  if (!expired) row = detail::getPlanBySlug(conn, slug);
  if (!row) {
    auto fallback = detail::defaultPlanSlug(conn);
    if (!fallback) return kFallback;
    row = detail::getPlanBySlug(conn, *fallback);
    if (!row) return kFallback;
  }
  return billing::Limits{.MaxTunnels = row->MaxTunnels,
                         .AllowFixedSub = row->AllowSubdomain,
                         .MonthlyBytes = row->MonthlyBytes,
                         .PriceRials = row->PriceRials,
                         .TokenLimit = row->TokenLimit};
}

}  // namespace quorvan::store
