#pragma once
// The PostgreSQL driver of the SQL layer (sql.hpp), on libpq. Statements are prepared once per
// session under a name of their own, with the program's `?` placeholders numbered ($1, $2, …);
// values are sent as text and read back as text. Errors keep the server's primary message and
// take their kind from the SQLSTATE: 23505 (unique_violation) is kDuplicate, the rest of class
// 23 kConstraint.
//
// A lost connection (a server restart, an administrator ending the session) fails the statement
// that meets it; the next statement outside a transaction connects again (a transaction is
// never replayed).

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sql.hpp"

struct pg_conn;

namespace quorvan::store::sql {

// `?` placeholders outside quoted text become $1, $2, …; `count` receives their number.
std::string NumberPlaceholders(std::string_view sql, int* count);

class PgConn final : public Conn {
 public:
  // Connects with a libpq connection string or URI. The error names the server and the cause
  // as libpq gives them, never the password.
  [[nodiscard]] static Result<std::unique_ptr<PgConn>> Open(const std::string& conninfo);
  ~PgConn() override;

  Dialect dialect() const override { return Dialect::kPostgres; }
  [[nodiscard]] Status Close() override;
  [[nodiscard]] Status Exec(const char* sql) override;
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql) override;
  int Changes() const override { return changes_; }
  // BEGIN; `immediate` also takes the store's transaction-scoped advisory lock (see the .cpp).
  [[nodiscard]] Status Begin(bool immediate) override;
  [[nodiscard]] Status Commit() override;
  void Rollback() override;

  // The driver's cursors report the rows their statement changed.
  void SetChanges(int n) { changes_ = n; }

 private:
  struct Prepared {
    std::string name;
    int params = 0;
  };
  explicit PgConn(pg_conn* conn) : conn_(conn) {}
  // Re-establishes a lost session outside a transaction (its prepared statements go with it).
  Status ensureConnected();
  Status execText(const char* sql);

  pg_conn* conn_;
  std::map<std::string, Prepared, std::less<>> prepared_;
  bool inTx_ = false;
  int changes_ = 0;
};

}  // namespace quorvan::store::sql
