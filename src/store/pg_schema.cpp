/*
 * Holds the PostgreSQL schema as numbered SQL steps and brings a database up to the newest one.
 * Step n is kSteps[n-1], executed as one script, and schema_version records each applied step
 * number. migratePostgres takes a transaction-scoped advisory lock and reads the highest recorded
 * step. It then runs the missing steps in order and commits them together, so a failure in any
 * step leaves no step recorded.
 */
#include "store/pg_schema.hpp"

#include <cstdint>
#include <iterator>
#include <string>

namespace quorvan::store {

namespace {

// Step 1 is the shape the SQLite file has today; later steps are appended, never edited.
constexpr const char* kSteps[] = {
    R"sql(
CREATE TABLE users (
  id BIGSERIAL PRIMARY KEY,
  email TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  plan TEXT NOT NULL DEFAULT 'free',
  bytes_used BIGINT NOT NULL DEFAULT 0,
  bytes_reset_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  plan_expires_at TEXT
);
CREATE UNIQUE INDEX idx_users_email ON users(lower(email));
CREATE UNIQUE INDEX idx_users_phone ON users(phone) WHERE phone <> '';
CREATE TABLE api_tokens (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE TABLE sessions (
  id_hash TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at TEXT NOT NULL,
  plain_cookie BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE used_pending (
  digest TEXT PRIMARY KEY,
  expires_at TEXT NOT NULL
);
CREATE TABLE payments (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  plan TEXT NOT NULL,
  amount BIGINT NOT NULL,
  authority TEXT NOT NULL DEFAULT '',
  ref_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL,
  paid_at TEXT
);
CREATE INDEX idx_tokens_user ON api_tokens(user_id);
CREATE INDEX idx_sessions_user ON sessions(user_id);
CREATE INDEX idx_payments_authority ON payments(authority);
CREATE INDEX idx_payments_user ON payments(user_id);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE plans (
  id BIGSERIAL PRIMARY KEY,
  slug TEXT NOT NULL UNIQUE,
  name_fa TEXT NOT NULL,
  price_rials BIGINT NOT NULL DEFAULT 0,
  max_tunnels BIGINT NOT NULL DEFAULT 1,
  monthly_bytes BIGINT NOT NULL DEFAULT 1073741824,
  sort_order BIGINT NOT NULL DEFAULT 0,
  is_default BIGINT NOT NULL DEFAULT 0,
  allow_subdomain BIGINT NOT NULL DEFAULT 0,
  token_limit BIGINT NOT NULL DEFAULT 0,
  active BIGINT NOT NULL DEFAULT 1,
  purchasable BIGINT NOT NULL DEFAULT 0,
  duration_days BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX idx_plans_sort ON plans(sort_order, id);
CREATE TABLE otps (
  id BIGSERIAL PRIMARY KEY,
  phone TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  purpose TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_otps_phone_purpose ON otps(phone, purpose);
CREATE TABLE contact_messages (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX idx_contact_messages_created ON contact_messages(created_at);
)sql",
};

// Held by the migrating transaction only; any fixed number of our own would do.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7318201477562925057)";

}  // namespace

// Everything below shares one transaction. A failure returns before the commit, with its error
// wrapped by "schema" or the step number.
Status migratePostgres(sql::Conn& conn) {
  auto tx = sql::Tx::Begin(conn);
  if (!tx) return Fail(tx.error().Wrap("schema"));
  // pg_advisory_xact_lock waits until no other transaction holds the same key and releases it when
  // this transaction ends. A second server starting at the same moment blocks here until the first
  // commits, then reads the new version.
  if (auto st = conn.Exec(kMigrationLock); !st) return Fail(st.error().Wrap("schema"));
  // Created only after the lock is held, so two starters never race to create it; IF NOT EXISTS
  // makes a repeat harmless.
  if (auto st = conn.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT PRIMARY KEY)");
      !st) {
    return Fail(st.error().Wrap("schema"));
  }
  auto done = conn.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!done) return Fail(done.error().Wrap("schema"));
  const auto steps = static_cast<std::int64_t>(std::size(kSteps));
  // A database that records more steps than kSteps holds is refused rather than used with a schema
  // this program does not know.
  if (*done > steps) {
    return Fail("schema: the database is at version " + std::to_string(*done) +
                ", newer than this program's " + std::to_string(steps) +
                " (was it written by a later version?)");
  }
  // Trace: a new database reads 0, so with one step it runs kSteps[0] and records 1. The next
  // start reads 1, runs nothing and just commits.
  for (std::int64_t step = *done + 1; step <= steps; ++step) {
    if (auto st = conn.Exec(kSteps[step - 1]); !st) {
      return Fail(st.error().Wrap("schema step " + std::to_string(step)));
    }
    if (auto st = conn.Run("INSERT INTO schema_version(version) VALUES(?)", step); !st) {
      return Fail(st.error().Wrap("schema"));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error().Wrap("schema"));
  return {};
}

}  // namespace quorvan::store
