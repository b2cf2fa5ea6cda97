#include "store/sqlite.hpp"

#include <utility>

namespace quorvan::store::sql {

namespace {

// Extended result codes are on for every connection, so the code tells a duplicate from the
// other constraint failures without reading the message.
ErrorKind kindOf(int rc) {
  switch (rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorKind::kDuplicate;
    default:
      return (rc & 0xff) == SQLITE_CONSTRAINT ? ErrorKind::kConstraint : ErrorKind::kOther;
  }
}

}  // namespace

Error FromSqlite(sqlite3* db, int rc) {
  if (db != nullptr) return Error(sqlite3_errmsg(db), kindOf(rc));
  return Error(sqlite3_errstr(rc), kindOf(rc));
}

Error NoRowError() { return Error("sql: no rows in result set", ErrorKind::kNoRow); }
Error ClosedError() { return Error("sql: database is closed", ErrorKind::kClosed); }

// ---- Stmt ----

Stmt::Stmt(Conn* conn, sqlite3_stmt* stmt, bool* in_use, StmtPtr owned)
    : conn_(conn), stmt_(stmt), in_use_(in_use), owned_(std::move(owned)) {}

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_),
      stmt_(other.stmt_),
      in_use_(other.in_use_),
      owned_(std::move(other.owned_)) {
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (in_use_ != nullptr) *in_use_ = false;
}

Status Stmt::Bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Fail(FromSqlite(conn_->Raw(), rc));
  return {};
}

Status Stmt::Bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(FromSqlite(conn_->Raw(), rc));
  return {};
}

Status Stmt::Bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Fail(FromSqlite(conn_->Raw(), rc));
  return {};
}

Status Stmt::Bind(int index, const std::optional<std::string>& value) {
  if (!value) return Bind(index, nullptr);
  return Bind(index, std::string_view(*value));
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(FromSqlite(conn_->Raw(), rc));
}

Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool create) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return Fail(Error(sqlite3_errstr(rc)));
    return Fail(FromSqlite(raw, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  // A second process (the backup command) may hold the write lock for a moment.
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) return Fail(FromSqlite(raw, rc));
  std::unique_ptr<Conn> conn(new Conn(std::move(db)));
  if (auto st = conn->Exec("PRAGMA foreign_keys=1"); !st) return Fail(st.error());
  return conn;
}

Conn::~Conn() {
  cache_.clear();  // statements first, then the handle (DbCloser)
}

Status Conn::Close() {
  cache_.clear();
  sqlite3* raw = db_.release();
  if (raw == nullptr) return {};
  int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    Error err = FromSqlite(raw, rc);
    sqlite3_close_v2(raw);
    return Fail(std::move(err));
  }
  return {};
}

Status Conn::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error err = message != nullptr ? Error(message) : FromSqlite(db_.get(), rc);
    sqlite3_free(message);
    return Fail(std::move(err));
  }
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt.get(), &it->second.in_use, nullptr);
  }
  sqlite3_stmt* raw = nullptr;
  unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc =
      sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Fail(FromSqlite(db_.get(), rc));
  if (it != cache_.end()) {
    // The cached copy is busy in an enclosing loop: this one lives only as long as the Stmt.
    sqlite3_stmt* p = stmt.get();
    return Stmt(this, p, nullptr, std::move(stmt));
  }
  auto [slot, inserted] = cache_.emplace(std::string(sql), Cached{std::move(stmt), true});
  (void)inserted;
  return Stmt(this, slot->second.stmt.get(), &slot->second.in_use, nullptr);
}

std::int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int Conn::Changes() const { return sqlite3_changes(db_.get()); }

// ---- Tx ----

Result<Tx> Tx::Begin(Conn& conn, bool immediate) {
  if (auto st = conn.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !st) {
    return Fail(st.error());
  }
  return Tx(&conn);
}

Tx::~Tx() {
  if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
}

Status Tx::Commit() {
  Conn* conn = conn_;
  auto st = conn->Exec("COMMIT");
  if (!st) return st;  // the destructor rolls back
  conn_ = nullptr;
  return {};
}

}  // namespace quorvan::store::sql
