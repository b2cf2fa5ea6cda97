#pragma once
// The SQLite driver of the SQL layer (sql.hpp): one connection with a cache of prepared
// statements; a cached statement already borrowed by an enclosing loop is prepared again for
// the inner use. Every SQLite result code enters the program through FromSqlite(), which keeps
// SQLite's own message text ("UNIQUE constraint failed: users.phone", …) and tells a duplicate
// (kDuplicate) and other constraint failures (kConstraint) by the extended result code.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sql.hpp"

namespace quorvan::store::sql {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// The one converter from SQLite result codes into Error (message = sqlite3_errmsg when a
// handle is known, else sqlite3_errstr).
Error FromSqlite(sqlite3* db, int rc);

class SqliteCursor;

class SqliteConn final : public Conn {
 public:
  // Opens (creating when `create`) the file at `path` (a plain path, never a URI), with
  // extended result codes, busy_timeout(5000) and then foreign_keys(1) applied.
  [[nodiscard]] static Result<std::unique_ptr<SqliteConn>> Open(const std::string& path,
                                                                bool create = true);
  ~SqliteConn() override;

  Dialect dialect() const override { return Dialect::kSqlite; }
  [[nodiscard]] Status Close() override;
  [[nodiscard]] Status Exec(const char* sql) override;
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql) override;
  int Changes() const override;
  // BEGIN, or BEGIN IMMEDIATE (the file's write lock at once).
  [[nodiscard]] Status Begin(bool immediate) override;
  [[nodiscard]] Status Commit() override;
  void Rollback() override;

  sqlite3* Raw() const { return db_.get(); }

 private:
  explicit SqliteConn(DbPtr db);
  DbPtr db_;
  std::map<std::string, std::unique_ptr<SqliteCursor>, std::less<>> cache_;
};

}  // namespace quorvan::store::sql
