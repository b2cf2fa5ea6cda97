#pragma once
// Thin RAII layer over the SQLite C API: one connection (`Conn`) with a cache of prepared
// statements, borrowed statements (`Stmt`) that reset themselves when they go out of scope,
// and a transaction guard (`Tx`) that rolls back unless committed.
//
// Threading: a Conn is not thread-safe; its owner (Store) serialises every use behind one
// mutex. Lifetime: every Stmt and Tx must end before the Conn that made them is closed.
// Failures: every SQLite result code enters the program through FromSqlite(), which keeps
// SQLite's own message text ("UNIQUE constraint failed: users.phone", …) and tells a duplicate
// (ErrorKind::kDuplicate) and other constraint failures (kConstraint) by the result code.
//
// All SQL text handed to this layer is a constant of the program; values travel only as
// bound parameters.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::store::sql {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The one converter from SQLite result codes into Error (message = sqlite3_errmsg when a
// handle is known, else sqlite3_errstr).
Error FromSqlite(sqlite3* db, int rc);

// "sql: no rows in result set", kind kNoRow: a single-row lookup found nothing.
Error NoRowError();
// "sql: database is closed", kind kClosed: the store has no open handle.
Error ClosedError();

class Conn;

// A prepared statement borrowed from the connection's cache (or owned, when the cached one
// is already in use by an enclosing statement). Destruction resets it and clears bindings.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based.
  [[nodiscard]] Status Bind(int index, std::int64_t value);
  [[nodiscard]] Status Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Status Bind(int index, bool value) { return Bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Status Bind(int index, std::string_view value);
  [[nodiscard]] Status Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  [[nodiscard]] Status Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  [[nodiscard]] Status Bind(int index, std::nullptr_t);
  [[nodiscard]] Status Bind(int index, const std::optional<std::string>& value);

  // true: a row is ready to read; false: the statement is done.
  [[nodiscard]] Result<bool> Step();
  // Steps to completion, ignoring any rows.
  [[nodiscard]] Status Run();

  // Columns are 0-based. Text of a NULL column is "".
  std::int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool* in_use, StmtPtr owned);

  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;   // cache slot flag, or nullptr for an owned statement
  StmtPtr owned_;  // set when this statement is not from the cache
};

class Conn {
 public:
  // Opens (creating when `create`) the file at `path` (a plain path, never a URI), with
  // extended result codes, busy_timeout(5000) and then foreign_keys(1) applied.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool create = true);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalises the cached statements and closes the handle. After a failure the handle is
  // released anyway (closed as a zombie) and the error returned.
  [[nodiscard]] Status Close();

  // Runs constant SQL that may hold several statements and takes no parameters.
  [[nodiscard]] Status Exec(const char* sql);

  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);

  // Prepare and bind every argument in order.
  template <typename... Args>
  [[nodiscard]] Result<Stmt> Query(std::string_view sql, const Args&... args) {
    auto stmt = Prepare(sql);
    if (!stmt) return stmt;
    int index = 0;
    (void)index;
    Status status;
    ((status = status ? stmt->Bind(++index, args) : status), ...);
    if (!status) return std::unexpected(status.error());
    return stmt;
  }

  // Prepare, bind and run to completion.
  template <typename... Args>
  [[nodiscard]] Status Run(std::string_view sql, const Args&... args) {
    auto stmt = Query(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->Run();
  }

  // The first column of the first row as an integer; no row gives NoRowError().
  template <typename... Args>
  [[nodiscard]] Result<std::int64_t> QueryInt(std::string_view sql, const Args&... args) {
    auto stmt = Query(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(NoRowError());
    return stmt->Int(0);
  }

  std::int64_t LastInsertRowid() const;
  int Changes() const;
  sqlite3* Raw() const { return db_.get(); }

 private:
  explicit Conn(DbPtr db) : db_(std::move(db)) {}
  struct Cached {
    StmtPtr stmt;
    bool in_use = false;
  };
  DbPtr db_;
  std::map<std::string, Cached, std::less<>> cache_;
};

// BEGIN (or BEGIN IMMEDIATE) … COMMIT; destruction without Commit() rolls back, ignoring the
// rollback's own error.
class Tx {
 public:
  [[nodiscard]] static Result<Tx> Begin(Conn& conn, bool immediate = false);
  Tx(Tx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  // A failed commit rolls back before returning its error.
  [[nodiscard]] Status Commit();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace quorvan::store::sql
