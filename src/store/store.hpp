#pragma once
// Store: every durable piece of server state (users, one-time codes, API tokens, login
// sessions, plans, settings, payments, contact messages) in one SQLite file, "quorvan.db" in
// the data directory, in WAL mode; or, for several servers sharing their state, in one
// PostgreSQL database (OpenPostgres). Both behave alike: every operation below is written once
// against the SQL layer (sql.hpp), and the transactions that must not interleave with another
// writer (the token limit, a payment's settlement) take the database's writer lock, the
// SQLite file's or a PostgreSQL advisory lock shared by every process on the database.
//
// Threading. The store owns exactly one connection behind one mutex: every operation
// takes the mutex for its whole duration, so all statements of the process run one at a time
// and operations that need several statements (transactions, the token limit check) are never
// interleaved with others. The API is synchronous and blocking; a coroutine must not call it
// on an I/O thread but wrap it:   auto user = co_await pool.Run([&] { return store.GetUser(id); });
// (BlockingPool from common/blocking.hpp). Slow non-database work (bcrypt) runs outside the
// mutex.
//
// Lifetime. Open() returns a ready store or an error, never a half-open one. RestoreFrom()
// closes the connection, swaps the file and reopens it while holding the mutex: operations
// called meanwhile wait for it and then run on the restored file. When the store is closed
// (after Close(), or after a restore whose reopen failed) every operation fails cleanly with
// the kClosed error "sql: database is closed"; no operation ever touches a released handle.
//
// Failures. Database errors pass up with the database's own text (SQLite's, or PostgreSQL's
// primary message), a duplicate as kDuplicate on either. A single-row lookup that finds nothing
// fails with kind ErrorKind::kNoRow; the token limit with ErrorKind::kTokenLimit.
// Messages meant for portal users are Persian and are the exact texts shown to them.
//
// Time. Every timestamp is stored as RFC 3339, whole seconds, UTC ("…Z"). The current time
// comes from Options::now, so tests drive expiry with a fake clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "billing/config.hpp"
#include "billing/limits.hpp"
#include "common/error.hpp"
#include "store/dbtime.hpp"
#include "store/payment.hpp"
#include "store/plan.hpp"
#include "store/session.hpp"
#include "store/settings.hpp"
#include "store/token.hpp"
#include "store/user.hpp"

namespace quorvan::store {

namespace sql {
class Conn;
}

struct Options {
  Clock now;  // empty: the system clock
};

class Store {
 public:
  // ---- opening and whole-file operations ----

  // Creates missing parent directories (0755), maps a ".json" path to the ".db" beside it,
  // opens the file (busy_timeout 5000 ms, foreign keys on), switches to WAL and checks it
  // ("wal: …"), migrates older files in place, and imports a legacy JSON dump lying beside
  // the file when the users table is empty ("json migrate: …").
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path, Options options = {});
  // Connects to PostgreSQL with a libpq connection string or URI and brings its schema up to
  // date (pg_schema.hpp). Fails with libpq's reason when the server cannot be reached; the
  // password is never part of an error.
  [[nodiscard]] static Result<std::unique_ptr<Store>> OpenPostgres(const std::string& conninfo,
                                                                   Options options = {});
  // The store the settings name: PostgreSQL at `database_url` when it is set, else the SQLite
  // file at `sqlite_path`.
  [[nodiscard]] static Result<std::unique_ptr<Store>> OpenFor(const std::string& database_url,
                                                              const std::string& sqlite_path,
                                                              Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later operations fail with the kClosed error.
  [[nodiscard]] Status Close();
  // One round trip to the database.
  [[nodiscard]] Status Ping();
  // The database file path as opened (after the ".json" rule); empty for PostgreSQL.
  const std::string& Path() const { return path_; }
  bool Postgres() const { return postgres_; }

  // The whole-file operations below are SQLite's; with PostgreSQL they fail, naming pg_dump
  // and pg_restore, the tools that do the same there.
  //
  // Writes a compact, consistent copy of the live database to `target` (VACUUM INTO),
  // replacing any file there.
  [[nodiscard]] Status SnapshotTo(const std::string& target);
  // Replaces the live file with a copy of `source` and reopens it (migrating a file of an
  // older generation). The copy is made and checked (a SQLite database with our users table
  // that passes an integrity check) before the live connection is closed: a missing, damaged
  // or foreign source changes nothing, not even the live file's -wal/-shm. Restores are
  // serialised with each other; other operations wait only for the final swap.
  [[nodiscard]] Status RestoreFrom(const std::string& source);

  // ---- users ----

  [[nodiscard]] Result<User> GetUser(std::int64_t id);
  // The phone is trimmed; empty gives the no-row error. Callers pass a normalized phone.
  [[nodiscard]] Result<User> GetUserByPhone(std::string_view phone);
  // Every user ordered by id, with PasswordHash emptied.
  [[nodiscard]] Result<std::vector<User>> ListUsers();
  // A new account for a phone (any written form) with trimmed, required names.
  [[nodiscard]] Result<User> CreateUserPhone(std::string_view phone, std::string_view first_name,
                               std::string_view last_name, std::string_view role,
                               std::string_view plan);
  struct GiftResult {
    User user;
    bool created = false;
  };
  // Grants `plan` for `days` to the account of `phone`, creating it when missing.
  [[nodiscard]] Result<GiftResult> EnsureUserForGift(std::string_view phone, std::string_view first_name,
                                       std::string_view last_name, std::string_view plan, int days);
  // Makes the account of ADMIN_PHONE the administrator (creating or moving it as needed).
  [[nodiscard]] Status EnsureAdmin(std::string_view admin_phone);
  // The three plan setters store the slug normalized (trimmed, lower case), as every lookup
  // compares it. "free"/"blocked" clear the expiry; any other plan keeps it.
  [[nodiscard]] Status SetUserPlan(std::int64_t user_id, std::string_view plan);
  // Sets the plan with the given end (none or the zero time: no end).
  [[nodiscard]] Status SetUserPlanUntil(std::int64_t user_id, std::string_view plan, std::optional<Time> end);
  // Sets the plan for `days` days from now or from a later current expiry (days < 1: no end).
  [[nodiscard]] Status AssignUserPlan(std::int64_t user_id, std::string_view plan, int days);
  // Adds n bytes to the traffic counter (n < 1: nothing).
  [[nodiscard]] Status AddBytesUsed(std::int64_t user_id, std::int64_t n);
  // Starts a new 30-day traffic window when the current one is over; updates *user too.
  [[nodiscard]] Status ResetBytesIfNeeded(User* user, Time now);

  // ---- one-time codes ----

  // Issues a new code for the phone, voiding earlier ones; returns the plain code.
  // A lifetime of zero or less means 10 minutes.
  [[nodiscard]] Result<std::string> CreateOTP(std::string_view phone, std::string_view purpose,
                                std::string_view pepper,
                                std::chrono::system_clock::duration lifetime);
  // Succeeds once for the right code; counts wrong tries and locks out after five.
  [[nodiscard]] Status VerifyOTP(std::string_view phone, std::string_view purpose, std::string_view pepper,
                   std::string_view code);

  // ---- API tokens and login sessions ----

  struct NewToken {
    std::string Token;  // the plain secret, shown once
    APIToken Record;
  };
  // limit <= 0: no limit; otherwise fails with ErrTokenLimit() when the user already holds
  // `limit` active tokens. The check and the insert are one immediate transaction.
  [[nodiscard]] Result<NewToken> CreateAPIToken(std::int64_t user_id, std::string_view name, std::int64_t limit);
  struct TokenOwner {
    User user;
    APIToken token;
  };
  // "invalid token" / "token revoked".
  [[nodiscard]] Result<TokenOwner> LookupToken(std::string_view token);
  // Newest first, revoked ones included.
  [[nodiscard]] Result<std::vector<APIToken>> ListTokens(std::int64_t user_id);
  // "توکن پیدا نشد" when no active token of this user has that id.
  [[nodiscard]] Status RevokeToken(std::int64_t user_id, std::int64_t token_id);

  // Sessions are stored by the SHA-256 of their id: the id itself exists only in the cookie.
  // `plain_cookie`: the id travels under the cookie name without the "__Host-" prefix (a site
  // served over plain http), which GetSessionUser can be asked to insist on.
  [[nodiscard]] Result<Session> CreateSession(std::int64_t user_id, std::chrono::system_clock::duration lifetime,
                                bool plain_cookie = false);
  // "نشست نامعتبر" / "نشست منقضی" (an expired session is deleted). With `plain_cookie_only`,
  // a session not created with `plain_cookie` is "نشست نامعتبر" too.
  [[nodiscard]] Result<User> GetSessionUser(std::string_view session_id, bool plain_cookie_only = false);
  [[nodiscard]] Status DeleteSession(std::string_view session_id);
  // Records that the signed value with this digest has been used, until `expires` (its own
  // expiry); fails with kind kRefused when it was recorded already. Records past their
  // expiry are dropped on the way.
  [[nodiscard]] Status SpendPending(std::string_view digest, Time expires);

  // ---- plans and limits ----

  // Ordered by sort_order, then id.
  [[nodiscard]] Result<std::vector<PlanRow>> ListPlans(bool active_only);
  // The slug is normalized first; no plan gives the no-row error.
  [[nodiscard]] Result<PlanRow> GetPlanBySlug(std::string_view slug);
  [[nodiscard]] Result<PlanRow> GetPlanByID(std::int64_t id);
  // The first active default plan's slug, "free" when there is none. A database error is
  // returned as such; callers then carry on with "free".
  [[nodiscard]] Result<std::string> DefaultPlanSlug();
  [[nodiscard]] Result<std::int64_t> CountUsersOnPlan(std::string_view slug);
  // "blocked", or a plan row exists (active or not).
  bool ValidUserPlan(std::string_view slug);
  // Validates (Persian messages), stores and returns the plan; a default plan takes the
  // flag from all others. `plan.ID` is ignored.
  [[nodiscard]] Result<PlanRow> CreatePlan(const PlanRow& plan);
  // The default flag can move to another plan but never be switched off; a slug cannot
  // change while users are on it.
  [[nodiscard]] Status UpdatePlan(const PlanRow& plan);
  // Refused while users are on the plan; a deleted default passes to the first plan.
  [[nodiscard]] Status DeletePlan(std::int64_t id);
  // What the user may do now. "blocked" (in any letter case): zero limits. Otherwise the
  // user's plan while it runs; once its end has passed (PlanExpired by this store's clock), or
  // when the plan no longer exists, the default plan's; with neither, 1 tunnel, 1 GiB and 1
  // token. Tunnel registration, the relay, token creation and the panels all read it here.
  billing::Limits LimitsForUserPlan(const User& user);
  // PlanExpired by this store's clock, the one LimitsForUserPlan decides with.
  bool UserPlanExpired(const User& user);
  // At every start: seeds the plan settings, then creates "free" and "pro" when the plans
  // table is empty, from the stored settings (falling back to `defaults`).
  [[nodiscard]] Status EnsurePlans(const billing::Config& defaults);
  // Stores each missing plan setting from `defaults`; present ones are kept.
  [[nodiscard]] Status EnsurePlanConfig(const billing::Config& defaults);
  // `defaults` with every stored, parsable plan setting taking its place.
  billing::Config GetPlanConfig(const billing::Config& defaults);

  // ---- settings ----

  [[nodiscard]] Status SetSetting(std::string_view key, std::string_view value);
  // The value, or nullopt when missing or unreadable (never an error).
  std::optional<std::string> GetSetting(std::string_view key);
  // Trimmed values; empty when missing.
  ContactSettings GetContactSettings();
  // Stores both trimmed values ("<key>: <cause>" on failure).
  [[nodiscard]] Status SaveContactSettings(std::string_view email, std::string_view phone);
  // Stores each missing value (even an empty one); present values are never overwritten.
  [[nodiscard]] Status EnsureContactSettings(std::string_view email, std::string_view phone);

  // ---- payments and contact messages ----

  [[nodiscard]] Result<Payment> CreatePayment(std::int64_t user_id, std::string_view plan, std::int64_t amount);
  [[nodiscard]] Status SetPaymentAuthority(std::int64_t payment_id, std::string_view authority);
  // No payment with that authority gives the no-row error.
  [[nodiscard]] Result<Payment> GetPaymentByAuthority(std::string_view authority);
  [[nodiscard]] Status MarkPaymentPaid(std::int64_t payment_id, std::string_view ref_id);
  // Applies a payment the gateway confirmed, in one transaction: status "paid" with the
  // reference and the payment time, and the plan given to the buyer for the plan's duration
  // (AssignUserPlan; 0 days when the plan row is gone). Both happen or neither does. A buyer
  // who is blocked stays blocked: the payment becomes "paid_unapplied" instead. A payment
  // already "paid" changes nothing; a "paid_unapplied" one is applied now if it can be. No
  // payment with that id gives the no-row error.
  [[nodiscard]] Result<Settlement> SettlePayment(std::int64_t payment_id, std::string_view ref_id);
  // Records that the gateway confirmed the payment but its plan was not applied (status
  // "paid_unapplied", the reference, the payment time), unless it is "paid" already.
  [[nodiscard]] Status MarkPaymentUnapplied(std::int64_t payment_id, std::string_view ref_id);
  // Newest first; limit <= 0 means 50.
  [[nodiscard]] Result<std::vector<Payment>> ListPayments(std::int64_t limit);
  // The user's last 20, newest first.
  [[nodiscard]] Result<std::vector<Payment>> ListUserPayments(std::int64_t user_id);
  // Trims all five; name, e-mail and body are required ("name, email, and message
  // required"). Returns the new row id.
  [[nodiscard]] Result<std::int64_t> InsertContactMessage(std::string_view name, std::string_view email,
                                            std::string_view phone, std::string_view body,
                                            std::string_view ip);

 private:
  Store(std::string path, bool postgres, Options options);

  // The mutex held for one operation, with the open connection.
  struct Held {
    std::unique_lock<std::mutex> lock;
    sql::Conn* conn = nullptr;
    sql::Conn& operator*() const { return *conn; }
  };
  [[nodiscard]] Result<Held> hold();
  Time now() const;

  std::mutex mu_;
  std::mutex restoreMu_;  // taken before mu_, never the other way round
  // One connection behind the mutex for PostgreSQL too: operations stay serialised within a
  // process exactly as with SQLite (correctness first; a pool is a later step).
  std::unique_ptr<sql::Conn> conn_;  // null while closed
  std::string path_;
  bool postgres_ = false;
  Clock now_;
};

}  // namespace quorvan::store
