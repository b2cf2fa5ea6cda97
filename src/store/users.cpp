/*
 * Reads, creates and updates account rows in the users table, including the bookkeeping for plans
 * and traffic. The detail functions work on a connection the caller already holds, so each Store
 * method takes hold() and then composes them; scanUser reads columns in QV_USER_COLUMNS order from
 * a given offset. The plan setters normalise the slug before storing it, and "free" and "blocked"
 * always clear any end date. EnsureAdmin finds or creates the administrator account by phone in
 * three steps, moving to the next step only when the previous lookup finds no row.
 */
#include <algorithm>
#include <cctype>

#include "phone/phone.hpp"
#include "common/text.hpp"
#include "store/crypto.hpp"
#include "store/internal.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

constexpr std::string_view kErrNamesRequired = "نام و نام خانوادگی لازم است";
constexpr std::string_view kErrPhoneTaken = "این شماره قبلاً ثبت شده";
constexpr std::string_view kDefaultDisplayName = "کاربر";
constexpr std::string_view kAdminFirstName = "مدیر";
constexpr std::string_view kAdminLastName = "Quorvan";

// Lowers ASCII letters only. The unsigned char cast keeps bytes above 127, such as those in UTF-8
// text, from reaching tolower as negative values.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Plans that never carry an end date. The comparison is exact, so callers pass slugs that are
// already normalised.
bool clearsExpiry(std::string_view plan) { return plan == kPlanFree || plan == kPlanBlocked; }

}  // namespace

// ---- the record ----

bool isPlaceholderEmail(std::string_view email) {
  std::string e = lowerASCII(TrimSpace(email));
  return e.ends_with(kUserEmailSuffix) || e.ends_with(kAdminEmailSuffix);
}

std::string User::DisplayName() const {
  // Each part is trimmed and the two are joined with one space, then the whole is trimmed. A user
  // with only a last name gets that name with no leading space.
  std::string full =
      std::string(TrimSpace(FirstName)) + " " + std::string(TrimSpace(LastName));
  std::string name = Trimmed(full);
  if (!name.empty()) return name;
  std::string p = Trimmed(Phone);
  if (!p.empty()) return p;
  std::string e = Trimmed(Email);
  // A placeholder address is never shown. With empty names, an empty phone and a placeholder
  // e-mail, the result is the default name.
  if (!e.empty() && !isPlaceholderEmail(e)) return e;
  return std::string(kDefaultDisplayName);
}

std::string DisplayName(const User* user) { return user == nullptr ? "" : user->DisplayName(); }

bool PlanExpired(const User& user, Time now) {
  // An end stored as the zero time counts as no end. An end equal to now already counts as
  // expired.
  return user.PlanExpiresAt && !IsZero(*user.PlanExpiresAt) && *user.PlanExpiresAt <= now;
}

// ---- shared pieces ----

namespace detail {

// NULL, empty or all-space text all mean no end. Any other text is parsed as RFC 3339, whereas the
// other time columns go through ParseDBTimeOrZero.
std::optional<Time> parsePlanExpires(const sql::Stmt& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  std::string text = stmt.Text(column);
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return ParseRFC3339(trimmed);
}

// The column order from f must match QV_USER_COLUMNS: id, email, phone, first name, last name,
// password hash, role, plan, bytes used, reset time, creation time, plan end.
User scanUser(const sql::Stmt& s, int f) {
  User u;
  u.ID = s.Int(f + 0);
  u.Email = s.Text(f + 1);
  u.Phone = s.Text(f + 2);
  u.FirstName = s.Text(f + 3);
  u.LastName = s.Text(f + 4);
  u.PasswordHash = s.Text(f + 5);
  u.Role = s.Text(f + 6);
  u.Plan = s.Text(f + 7);
  u.BytesUsed = s.Int(f + 8);
  u.BytesResetAt = ParseDBTimeOrZero(s.Text(f + 9));
  u.CreatedAt = ParseDBTimeOrZero(s.Text(f + 10));
  u.PlanExpiresAt = parsePlanExpires(s, f + 11);
  return u;
}

namespace {

// Scans only the first row. No row gives sql::NoRowError, so callers can tell absence
// (ErrorKind::kNoRow) from a failed query.
template <typename... Args>
Result<User> oneUser(sql::Conn& conn, std::string_view query, const Args&... args) {
  auto stmt = conn.Query(query, args...);
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(sql::NoRowError());
  return scanUser(*stmt);
}

}  // namespace

Result<User> getUser(sql::Conn& conn, std::int64_t id) {
  return oneUser(conn, "SELECT " QV_USER_COLUMNS " FROM users WHERE id=?", id);
}

Result<User> getUserByPhone(sql::Conn& conn, std::string_view phone_number) {
  std::string_view p = TrimSpace(phone_number);
  // An all-space phone matches nothing, without running a query.
  if (p.empty()) return Fail(sql::NoRowError());
  return oneUser(conn, "SELECT " QV_USER_COLUMNS " FROM users WHERE phone=?", p);
}

Result<User> firstAdmin(sql::Conn& conn) {
  // When there are several admins, the one with the lowest id is returned.
  return oneUser(conn, "SELECT " QV_USER_COLUMNS " FROM users WHERE role=? ORDER BY id LIMIT 1",
                 kRoleAdmin);
}

Status ensureAdminDisplayNames(sql::Conn& conn, const User& user) {
  // Names are left alone if either one is set; only a user with both names empty gets the
  // administrator's default names.
  if (!TrimSpace(user.FirstName).empty() || !TrimSpace(user.LastName).empty()) {
    return {};
  }
  return conn.Run("UPDATE users SET first_name=?, last_name=? WHERE id=?", kAdminFirstName,
                  kAdminLastName, user.ID);
}

Result<std::int64_t> insertUser(sql::Conn& conn, std::string_view email, std::string_view phone,
                                std::string_view first_name, std::string_view last_name,
                                std::string_view password_hash, std::string_view role,
                                std::string_view plan, Time now) {
  std::string at = FormatDBTime(now);
  // The same timestamp fills bytes_reset_at and created_at, so a new account's first traffic
  // window starts at creation with bytes_used at 0.
  return conn.InsertID(
      "INSERT INTO users(email,phone,first_name,last_name,password_hash,role,plan,bytes_used,"
      "bytes_reset_at,created_at) VALUES(?,?,?,?,?,?,?,0,?,?) RETURNING id",
      email, phone, first_name, last_name, password_hash, role, plan, at, at);
}

Result<User> createUserPhone(sql::Conn& conn, const std::string& phone, std::string_view first_name,
                             std::string_view last_name, std::string_view role,
                             std::string_view plan, const std::string& password_hash, Time now) {
  // The e-mail is the phone plus kUserEmailSuffix, which fills the NOT NULL UNIQUE column with a
  // value unique per phone. A duplicate-key failure is reported with kErrPhoneTaken.
  auto id = insertUser(conn, phone + std::string(kUserEmailSuffix), phone, first_name, last_name,
                       password_hash, role, plan, now);
  if (!id) {
    if (id.error().Is(ErrorKind::kDuplicate)) return Fail(std::string(kErrPhoneTaken));
    return Fail(id.error());
  }
  // The stored row is read back by its new id rather than built from the arguments.
  return getUser(conn, *id);
}

Status setUserPlan(sql::Conn& conn, std::int64_t user_id, std::string_view given) {
  // Stored as every slug is compared: "Blocked" must block, " pro" must be "pro".
  const std::string plan = normalizePlanSlug(given);
  if (clearsExpiry(plan)) {
    return conn.Run("UPDATE users SET plan=?, plan_expires_at=NULL WHERE id=?", plan, user_id);
  }
  return conn.Run("UPDATE users SET plan=? WHERE id=?", plan, user_id);
}

Status setUserPlanUntil(sql::Conn& conn, std::int64_t user_id, std::string_view given,
                        std::optional<Time> end) {
  const std::string plan = normalizePlanSlug(given);
  if (clearsExpiry(plan)) return setUserPlan(conn, user_id, plan);
  // An absent end or the zero time clears plan_expires_at, which leaves the plan with no end.
  if (end && !IsZero(*end)) {
    return conn.Run("UPDATE users SET plan=?, plan_expires_at=? WHERE id=?", plan,
                    FormatDBTime(*end), user_id);
  }
  return conn.Run("UPDATE users SET plan=?, plan_expires_at=NULL WHERE id=?", plan, user_id);
}

Status assignUserPlan(sql::Conn& conn, std::int64_t user_id, std::string_view given, int days,
                      Time now) {
  const std::string plan = normalizePlanSlug(given);
  if (clearsExpiry(plan)) return setUserPlan(conn, user_id, plan);
  // Zero or negative days also gives a plan with no end.
  if (days < 1) return setUserPlanUntil(conn, user_id, plan, std::nullopt);
  Time start = now;
  // Time left on the current plan carries over, whichever plan it belonged to.
  if (auto user = getUser(conn, user_id);
      user && user->PlanExpiresAt && *user->PlanExpiresAt > now) {
    start = *user->PlanExpiresAt;
  }
  // Example: if the current end is 10 days ahead and days is 30, the new end is 40 days from now.
  // A failed read, no end, or an end already past starts the count from now.
  auto end = AddDays(start, days);
  if (!end) return Fail(end.error());
  return setUserPlanUntil(conn, user_id, plan, *end);
}

}  // namespace detail

// ---- Store operations ----

Result<User> Store::GetUser(std::int64_t id) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::getUser(**held, id);
}

Result<User> Store::GetUserByPhone(std::string_view phone_number) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::getUserByPhone(**held, phone_number);
}

Result<std::vector<User>> Store::ListUsers() {
  auto held = hold();
  if (!held) return Fail(held.error());
  auto stmt = (**held).Query("SELECT " QV_USER_COLUMNS " FROM users ORDER BY id");
  if (!stmt) return Fail(stmt.error());
  std::vector<User> users;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    users.push_back(detail::scanUser(*stmt));
    // Listings blank the password hash; GetUser and GetUserByPhone keep it.
    users.back().PasswordHash.clear();
  }
  return users;
}

Result<User> Store::CreateUserPhone(std::string_view phone_number, std::string_view first_name,
                                    std::string_view last_name, std::string_view role,
                                    std::string_view plan) {
  auto normalized = phone::Normalize(phone_number);
  if (!normalized) return Fail(normalized.error());
  std::string_view first = TrimSpace(first_name);
  std::string_view last = TrimSpace(last_name);
  // Both names are required and stored trimmed. The phone is stored in normalised form, and
  // getUserByPhone compares that text exactly.
  if (first.empty() || last.empty()) return Fail(std::string(kErrNamesRequired));
  // The hash is made before hold(), so the connection isn't held while it is computed.
  auto hash = RandomPasswordHash();
  if (!hash) return Fail(hash.error());
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::createUserPhone(**held, *normalized, first, last, role, plan, *hash, now());
}

Status Store::EnsureAdmin(std::string_view admin_phone) {
  std::string_view trimmed = TrimSpace(admin_phone);
  // ADMIN_PHONE must be non-empty and must normalise; a normalisation error is wrapped with the
  // variable's name.
  if (trimmed.empty()) return Fail("ADMIN_PHONE لازم است");
  auto normalized = phone::Normalize(trimmed);
  if (!normalized) return Fail(normalized.error().Wrap("ADMIN_PHONE نامعتبر"));
  const std::string& p = *normalized;
  {
    auto held = hold();
    if (!held) return Fail(held.error());
    sql::Conn& conn = **held;
    // First case: an account already has this phone. It becomes admin with plan pro unless it is
    // already admin; an existing admin keeps its current plan.
    if (auto user = detail::getUserByPhone(conn, p); user) {
      if (user->Role != kRoleAdmin) {
        if (auto st = conn.Run("UPDATE users SET role=?, plan=? WHERE id=?", kRoleAdmin, kPlanPro,
                               user->ID);
            !st) {
          return st;
        }
      }
      return detail::ensureAdminDisplayNames(conn, *user);
    } else if (!user.error().Is(ErrorKind::kNoRow)) {
      return Fail(user.error());
    }
    // Second case: no account has the phone but an admin exists, and that admin account takes the
    // new phone.
    if (auto admin = detail::firstAdmin(conn); admin) {
      // The administrator changed numbers: move the account, keep its e-mail.
      if (auto st = conn.Run("UPDATE users SET phone=?, role=?, plan=? WHERE id=?", p, kRoleAdmin,
                             kPlanPro, admin->ID);
          !st) {
        return st;
      }
      return detail::ensureAdminDisplayNames(conn, *admin);
    } else if (!admin.error().Is(ErrorKind::kNoRow)) {
      return Fail(admin.error());
    }
  }
  // Third case: neither exists. The first hold ended with the block above and is taken again for
  // the insert, so another writer can register the phone in between; the duplicate branch below
  // handles that.
  auto hash = RandomPasswordHash();
  if (!hash) return Fail(hash.error());
  auto held = hold();
  if (!held) return Fail(held.error());
  sql::Conn& conn = **held;
  auto id = detail::insertUser(conn, p + std::string(kAdminEmailSuffix), p, kAdminFirstName,
                               kAdminLastName, *hash, kRoleAdmin, kPlanPro, now());
  if (id) return {};
  if (id.error().Is(ErrorKind::kDuplicate)) {
    // Someone registered this phone meanwhile: promote that account instead.
    if (auto user = detail::getUserByPhone(conn, p); user) {
      (void)conn.Run("UPDATE users SET role=?, plan=? WHERE id=?", kRoleAdmin, kPlanPro, user->ID);
      return detail::ensureAdminDisplayNames(conn, *user);
    }
  }
  return Fail(id.error());
}

Status Store::SetUserPlan(std::int64_t user_id, std::string_view plan) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::setUserPlan(**held, user_id, plan);
}

Status Store::SetUserPlanUntil(std::int64_t user_id, std::string_view plan,
                               std::optional<Time> end) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::setUserPlanUntil(**held, user_id, plan, end);
}

Status Store::AssignUserPlan(std::int64_t user_id, std::string_view plan, int days) {
  auto held = hold();
  if (!held) return Fail(held.error());
  return detail::assignUserPlan(**held, user_id, plan, days, now());
}

Status Store::AddBytesUsed(std::int64_t user_id, std::int64_t n) {
  // Zero or negative amounts return at once without touching the database.
  if (n < 1) return {};
  auto held = hold();
  if (!held) return Fail(held.error());
  // The increment happens in SQL rather than from a value read earlier, so concurrent additions
  // are all counted.
  return (**held).Run("UPDATE users SET bytes_used = bytes_used + ? WHERE id=?", n, user_id);
}

Status Store::ResetBytesIfNeeded(User* user, Time current) {
  if (user == nullptr) return {};
  // 720 hours is 30 days. A zero reset time always resets. Otherwise the counter resets only once
  // 30 full days have passed: reset at day 0, current at day 29 keeps it; current at day 30 resets
  // it.
  if (!IsZero(user->BytesResetAt) && current - user->BytesResetAt < std::chrono::hours(720)) {
    return {};
  }
  auto held = hold();
  if (!held) return Fail(held.error());
  if (auto st = (**held).Run("UPDATE users SET bytes_used=0, bytes_reset_at=? WHERE id=?",
                             FormatDBTime(current), user->ID);
      !st) {
    return st;
  }
  // The caller's copy changes only after the row update has succeeded.
  user->BytesUsed = 0;
  user->BytesResetAt = current;
  return {};
}

}  // namespace quorvan::store
