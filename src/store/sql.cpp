/*
 * Out-of-line parts of the SQL layer: the two shared errors, stepping a statement to its end,
 * reading one integer, and the transaction guard. The guard's destructor rolls back whenever its
 * connection pointer is still set.
 */
#include "store/sql.hpp"

namespace quorvan::store::sql {

Error NoRowError() { return Error("sql: no rows in result set", ErrorKind::kNoRow); }
Error ClosedError() { return Error("sql: database is closed", ErrorKind::kClosed); }

Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Result<std::int64_t> Conn::firstInt(Stmt& stmt) {
  auto row = stmt.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(NoRowError());
  return stmt.Int(0);
}

Result<Tx> Tx::Begin(Conn& conn, bool immediate) {
  if (auto st = conn.Begin(immediate); !st) return Fail(st.error());
  return Tx(&conn);
}

Tx::~Tx() {
  if (conn_ != nullptr) conn_->Rollback();
}

Status Tx::Commit() {
  auto st = conn_->Commit();
  if (!st) return st;  // the destructor rolls back
  // Clearing the pointer is the only thing that stops the destructor's rollback, so a failed
  // commit keeps it set.
  conn_ = nullptr;
  return {};
}

}  // namespace quorvan::store::sql
