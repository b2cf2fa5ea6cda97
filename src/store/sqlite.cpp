/*
 * The SQLite driver. SqliteConn maps each SQL text to a prepared SqliteCursor and lends a cached
 * cursor to one Stmt at a time through its in_use flag. When that Stmt ends, Release() rewinds the
 * cursor for reuse. Every failing result code becomes an Error through FromSqlite, whose kind
 * comes from kindOf. Close() and the destructor empty the cache before the handle goes, so
 * statements are finalized ahead of the close.
 */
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
      // Extended codes keep the primary code in the low byte, so masking with 0xff maps, for
      // example, a NOT NULL or foreign-key failure to SQLITE_CONSTRAINT. UNIQUE and PRIMARYKEY
      // were already taken above.
      return (rc & 0xff) == SQLITE_CONSTRAINT ? ErrorKind::kConstraint : ErrorKind::kOther;
  }
}

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

}  // namespace

Error FromSqlite(sqlite3* db, int rc) {
  // sqlite3_errmsg gives the handle's latest message, which names the table and column. Without a
  // handle only the generic text for the code exists.
  if (db != nullptr) return Error(sqlite3_errmsg(db), kindOf(rc));
  return Error(sqlite3_errstr(rc), kindOf(rc));
}

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, StmtPtr stmt) : db_(db), stmt_(std::move(stmt)) {}

  Status BindInt(int index, std::int64_t value) override {
    return check(sqlite3_bind_int64(stmt_.get(), index, value));
  }
  Status BindText(int index, std::string_view value) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the string_view may end before Step().
    // The explicit size means no terminating NUL is needed.
    return check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Status BindNull(int index) override { return check(sqlite3_bind_null(stmt_.get(), index)); }

  Result<bool> Step() override {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(FromSqlite(db_, rc));
  }

  std::int64_t Int(int column) const override { return sqlite3_column_int64(stmt_.get(), column); }
  std::string Text(int column) const override {
    const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  }
  bool IsNull(int column) const override {
    return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
  }

  void Release() override {
    // Reset rewinds the statement so it can run again, and clear_bindings sets every parameter
    // back to NULL, so no value from one use reaches the next.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    in_use = false;
  }

  bool in_use = false;  // lent to a Stmt (cached cursors only)

 private:
  Status check(int rc) {
    if (rc != SQLITE_OK) return Fail(FromSqlite(db_, rc));
    return {};
  }
  sqlite3* db_;
  StmtPtr stmt_;
};

SqliteConn::SqliteConn(DbPtr db) : db_(std::move(db)) {}

Result<std::unique_ptr<SqliteConn>> SqliteConn::Open(const std::string& path, bool create) {
  sqlite3* raw = nullptr;
  // FULLMUTEX puts this handle in SQLite's serialized mode, in addition to the Store's own mutex.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Taken into ownership before rc is checked, because SQLite may return a handle even when
  // opening fails, and that handle must still be closed.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return Fail(Error(sqlite3_errstr(rc)));
    return Fail(FromSqlite(raw, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  // A second process (the backup command) may hold the write lock for a moment.
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) return Fail(FromSqlite(raw, rc));
  std::unique_ptr<SqliteConn> conn(new SqliteConn(std::move(db)));
  // SQLite enforces foreign keys only when each connection switches them on.
  if (auto st = conn->Exec("PRAGMA foreign_keys=1"); !st) return Fail(st.error());
  return conn;
}

SqliteConn::~SqliteConn() {
  cache_.clear();  // statements first, then the handle (DbCloser)
}

Status SqliteConn::Close() {
  cache_.clear();
  // Releasing first leaves db_ empty, so neither a second Close() nor the destructor's DbCloser
  // touches the handle again.
  sqlite3* raw = db_.release();
  if (raw == nullptr) return {};
  int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    Error err = FromSqlite(raw, rc);
    // After a failed close, for example SQLITE_BUSY, close_v2 frees the handle once nothing holds
    // it, so the connection is released either way.
    sqlite3_close_v2(raw);
    return Fail(std::move(err));
  }
  return {};
}

Status SqliteConn::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // sqlite3_exec's own message is preferred. It is allocated by SQLite and must be freed with
    // sqlite3_free.
    Error err = message != nullptr ? Error(message) : FromSqlite(db_.get(), rc);
    sqlite3_free(message);
    return Fail(std::move(err));
  }
  return {};
}

Result<Stmt> SqliteConn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  // A cached cursor is lent only when free. While an enclosing loop still steps the same SQL,
  // in_use stays set.
  if (it != cache_.end() && !it->second->in_use) {
    it->second->in_use = true;
    return Stmt(it->second.get(), nullptr);
  }
  sqlite3_stmt* raw = nullptr;
  // Only the first copy, which enters the cache and is reused, gets the PERSISTENT hint. A
  // temporary duplicate for a nested use does not.
  unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc =
      sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Fail(FromSqlite(db_.get(), rc));
  auto cursor = std::make_unique<SqliteCursor>(db_.get(), std::move(stmt));
  if (it != cache_.end()) {
    // The cached copy is busy in an enclosing loop: this one lives only as long as the Stmt.
    SqliteCursor* p = cursor.get();
    // Handed over as owned, so Stmt's destructor frees it and never calls Release().
    return Stmt(p, std::move(cursor));
  }
  cursor->in_use = true;
  // The lookup above found no entry for this SQL, so emplace inserts.
  auto [slot, inserted] = cache_.emplace(std::string(sql), std::move(cursor));
  (void)inserted;
  return Stmt(slot->second.get(), nullptr);
}

int SqliteConn::Changes() const { return sqlite3_changes(db_.get()); }

// BEGIN IMMEDIATE takes the write lock now. A plain BEGIN is deferred and takes locks only at the
// transaction's first read or write.
Status SqliteConn::Begin(bool immediate) { return Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
Status SqliteConn::Commit() { return Exec("COMMIT"); }
// The error is dropped: Tx's destructor calls this and cannot report it.
void SqliteConn::Rollback() { (void)Exec("ROLLBACK"); }

}  // namespace quorvan::store::sql
