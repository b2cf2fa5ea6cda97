#include "store/schema.hpp"

#include <cctype>
#include <string_view>

namespace quorvan::store {

namespace {

// Every statement uses IF NOT EXISTS, so the script runs on each start without harm. COLLATE
// NOCASE makes email uniqueness ignore ASCII case. Times are stored as TEXT. The unique phone
// index is not created here but in migratePhoneAuth, which runs after the script on new and old
// files alike.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  phone TEXT NOT NULL DEFAULT '',
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  plan TEXT NOT NULL DEFAULT 'free',
  bytes_used INTEGER NOT NULL DEFAULT 0,
  bytes_reset_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  plan_expires_at TEXT
);
CREATE TABLE IF NOT EXISTS api_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at TEXT NOT NULL,
  plain_cookie INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS used_pending (
  digest TEXT PRIMARY KEY,
  expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS payments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  plan TEXT NOT NULL,
  amount INTEGER NOT NULL,
  authority TEXT NOT NULL DEFAULT '',
  ref_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL,
  paid_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tokens_hash ON api_tokens(token_hash);
CREATE INDEX IF NOT EXISTS idx_tokens_user ON api_tokens(user_id);
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS idx_payments_authority ON payments(authority);
CREATE INDEX IF NOT EXISTS idx_payments_user ON payments(user_id);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  name_fa TEXT NOT NULL,
  price_rials INTEGER NOT NULL DEFAULT 0,
  max_tunnels INTEGER NOT NULL DEFAULT 1,
  monthly_bytes INTEGER NOT NULL DEFAULT 1073741824,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0,
  allow_subdomain INTEGER NOT NULL DEFAULT 0,
  token_limit INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  purchasable INTEGER NOT NULL DEFAULT 0,
  duration_days INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_plans_sort ON plans(sort_order, id);
CREATE TABLE IF NOT EXISTS otps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  purpose TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_otps_phone_purpose ON otps(phone, purpose);
CREATE TABLE IF NOT EXISTS contact_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_contact_messages_created ON contact_messages(created_at);
)sql";

// Go-style %q of a short ASCII word.
std::string quoted(std::string_view s) {
  // For example, a"b becomes "a\"b", a tab becomes "\x09", and bytes of 0x80 and above are copied
  // unchanged.
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // The high nibble comes first, so byte 0x1b is written as \x1b.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Status configureWAL(sql::Conn& conn) {
  static constexpr const char* kPragmas[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=NORMAL",
      "PRAGMA temp_store=MEMORY",
      "PRAGMA foreign_keys=ON",
  };
  for (const char* pragma : kPragmas) {
    if (auto st = conn.Exec(pragma); !st) return Fail(st.error().Wrap(pragma));
  }
  auto stmt = conn.Prepare("PRAGMA journal_mode");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // No row gives an empty mode and the error `expected WAL mode, got ""`. The comparison below
  // ignores case.
  std::string mode = *row ? stmt->Text(0) : std::string();
  std::string lower = mode;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "wal") return Fail("expected WAL mode, got " + quoted(mode));
  return {};
}

Result<std::set<std::string>> tableColumns(sql::Conn& conn, const std::string& table) {
  auto stmt = conn.Query("SELECT name FROM pragma_table_info(?)", table);
  if (!stmt) return Fail(stmt.error());
  std::set<std::string> columns;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    columns.insert(stmt->Text(0));
  }
  return columns;
}

// On a fresh database the script has already created every column, so only the index is added.
// SQLite requires a default when ALTER TABLE adds a NOT NULL column, hence the '' defaults.
Status migratePhoneAuth(sql::Conn& conn) {
  auto columns = tableColumns(conn, "users");
  if (!columns) return Fail(columns.error());
  static constexpr std::pair<const char*, const char*> kAdds[] = {
      {"phone", "ALTER TABLE users ADD COLUMN phone TEXT NOT NULL DEFAULT ''"},
      {"first_name", "ALTER TABLE users ADD COLUMN first_name TEXT NOT NULL DEFAULT ''"},
      {"last_name", "ALTER TABLE users ADD COLUMN last_name TEXT NOT NULL DEFAULT ''"},
      {"plan_expires_at", "ALTER TABLE users ADD COLUMN plan_expires_at TEXT"},
  };
  // Columns are added one at a time. If one fails, the earlier ones stay added, and a later run
  // skips them.
  for (const auto& [column, statement] : kAdds) {
    if (columns->contains(column)) continue;
    if (auto st = conn.Exec(statement); !st) return st;
  }
  // The WHERE clause leaves out empty phones, so the many users without a phone do not collide on
  // ''.
  return conn.Exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_phone ON users(phone) WHERE phone != ''");
}

Status migratePlanDuration(sql::Conn& conn) {
  auto columns = tableColumns(conn, "plans");
  if (!columns) return Fail(columns.error());
  // The UPDATE below runs only in the run that adds the column, so plans later set to 0 days are
  // never rewritten to 30.
  if (columns->contains("duration_days")) return {};
  if (auto st = conn.Exec("ALTER TABLE plans ADD COLUMN duration_days INTEGER NOT NULL DEFAULT 0");
      !st) {
    return st;
  }
  // Plans sold before durations existed were monthly.
  return conn.Exec("UPDATE plans SET duration_days=30 WHERE purchasable=1 AND duration_days=0");
}

Status migrate(sql::Conn& conn) {
  auto otp_columns = tableColumns(conn, "otps");
  if (!otp_columns) return Fail(otp_columns.error());
  // Only an otps table that has email but no phone is dropped. A missing table has neither column
  // and is left for the script to create.
  if (otp_columns->contains("email") && !otp_columns->contains("phone")) {
    // Codes of the e-mail generation are useless now; the script recreates the table.
    if (auto st = conn.Exec("DROP TABLE otps"); !st) return st;
  }
  auto session_columns = tableColumns(conn, "sessions");
  if (!session_columns) return Fail(session_columns.error());
  // An empty set means the table is absent; only an existing table without id_hash is dropped.
  if (!session_columns->empty() && !session_columns->contains("id_hash")) {
    // Sessions of the old form hold their ids in the clear, readable from the file and its
    // backups. They cannot be converted to anything safer than what they are, so they go:
    // their users sign in again.
    if (auto st = conn.Exec("DROP TABLE sessions"); !st) return st;
  }
  // Runs after the drops, so dropped tables come back in their current form.
  if (auto st = conn.Exec(kSchema); !st) return st;
  if (auto st = migratePhoneAuth(conn); !st) return st;
  return migratePlanDuration(conn);
}

}  // namespace quorvan::store
