#pragma once
// The store's SQL layer: one connection (`Conn`), borrowed statements (`Stmt`) and a transaction
// guard (`Tx`), written against a small driver interface with two implementations, SQLite
// (sqlite.hpp) and PostgreSQL (postgres.hpp). Every store operation is written once against
// this interface; the drivers keep the dialects' differences to themselves.
//
// Threading: a Conn is not thread-safe; its owner (Store) serialises every use behind one
// mutex. Lifetime: every Stmt and Tx must end before the Conn that made them is closed.
// Failures: each driver converts its own result codes into Error, keeping the database's own
// message text, and tells a duplicate (ErrorKind::kDuplicate) and other constraint failures
// (kConstraint) apart by code, never by text.
//
// All SQL text handed to this layer is a constant of the program; values travel only as
// bound parameters, written `?` (the PostgreSQL driver numbers them when it prepares).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::store::sql {

// "sql: no rows in result set", kind kNoRow: a single-row lookup found nothing.
Error NoRowError();
// "sql: database is closed", kind kClosed: the store has no open handle.
Error ClosedError();

enum class Dialect { kSqlite, kPostgres };

// A driver's prepared statement with its bindings and current row.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Parameters are 1-based.
  virtual Status BindInt(int index, std::int64_t value) = 0;
  virtual Status BindText(int index, std::string_view value) = 0;
  virtual Status BindNull(int index) = 0;
  // true: a row is ready to read; false: the statement is done.
  virtual Result<bool> Step() = 0;
  // Columns are 0-based. NULL reads as 0 and "".
  virtual std::int64_t Int(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  // The borrowing Stmt is done with a cursor its connection keeps (not called for one the Stmt
  // owns): reset it for the next use.
  virtual void Release() {}
};

class Conn;

// A prepared statement borrowed from the connection (or owned, when the connection keeps none
// for it). Destruction releases it.
class Stmt {
 public:
  // `owned` set: this Stmt owns the cursor; otherwise it borrows `cursor` from its connection.
  Stmt(Cursor* cursor, std::unique_ptr<Cursor> owned) : cursor_(cursor), owned_(std::move(owned)) {}
  Stmt(Stmt&& other) noexcept : cursor_(other.cursor_), owned_(std::move(other.owned_)) {
    other.cursor_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt() {
    if (cursor_ != nullptr && !owned_) cursor_->Release();
  }

  [[nodiscard]] Status Bind(int index, std::int64_t value) { return cursor_->BindInt(index, value); }
  [[nodiscard]] Status Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Status Bind(int index, bool value) { return Bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Status Bind(int index, std::string_view value) { return cursor_->BindText(index, value); }
  [[nodiscard]] Status Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  [[nodiscard]] Status Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  [[nodiscard]] Status Bind(int index, std::nullptr_t) { return cursor_->BindNull(index); }
  [[nodiscard]] Status Bind(int index, const std::optional<std::string>& value) {
    if (!value) return Bind(index, nullptr);
    return Bind(index, std::string_view(*value));
  }

  [[nodiscard]] Result<bool> Step() { return cursor_->Step(); }
  // Steps to completion, ignoring any rows.
  [[nodiscard]] Status Run();

  std::int64_t Int(int column) const { return cursor_->Int(column); }
  std::string Text(int column) const { return cursor_->Text(column); }
  bool IsNull(int column) const { return cursor_->IsNull(column); }

 private:
  Cursor* cursor_;
  std::unique_ptr<Cursor> owned_;
};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  virtual Dialect dialect() const = 0;

  // Releases the connection; after a failure it is released anyway and the error returned.
  [[nodiscard]] virtual Status Close() = 0;

  // Runs constant SQL that may hold several statements and takes no parameters.
  [[nodiscard]] virtual Status Exec(const char* sql) = 0;

  [[nodiscard]] virtual Result<Stmt> Prepare(std::string_view sql) = 0;

  // Rows changed by the last INSERT, UPDATE or DELETE.
  virtual int Changes() const = 0;

  // Transactions (see Tx). `immediate`: the transaction takes the database's writer lock at
  // once, so that what it reads cannot change under it before it writes.
  [[nodiscard]] virtual Status Begin(bool immediate) = 0;
  [[nodiscard]] virtual Status Commit() = 0;
  virtual void Rollback() = 0;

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
    return firstInt(*stmt);
  }

  // Runs an "INSERT … RETURNING id" to completion and answers the id (both dialects know
  // RETURNING; neither's "last insert id" is the other's).
  template <typename... Args>
  [[nodiscard]] Result<std::int64_t> InsertID(std::string_view sql, const Args&... args) {
    auto stmt = Query(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    auto id = firstInt(*stmt);
    if (!id) return id;
    if (auto done = stmt->Run(); !done) return std::unexpected(done.error());
    return id;
  }

 private:
  // Steps once: the first column of that row; no row gives NoRowError().
  static Result<std::int64_t> firstInt(Stmt& stmt);
};

// Begin … Commit; destruction without Commit() rolls back, ignoring the rollback's own error.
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
