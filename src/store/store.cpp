/*
 * Opens the store on either backend and guards its single connection. Open() prepares the SQLite
 * file step by step, while OpenPostgres() only migrates. Both build the Store last, once every
 * step has succeeded. Every operation reaches the connection through hold(), which takes mu_ and
 * fails with the closed error once conn_ is reset.
 */
#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/dirs.hpp"
#include "store/internal.hpp"
#include "store/legacy_import.hpp"
#include "store/pg_schema.hpp"
#include "store/postgres.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace quorvan::store {

Status detail::makeParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A path with no slash, or only a leading one such as "/x.db", has no parent to create.
  // "data/sub/x.db" creates "data/sub".
  if (slash == std::string::npos || slash == 0) return {};
  return MakeDirs(path.substr(0, slash));
}

Store::Store(std::string path, bool postgres, Options options)
    : path_(std::move(path)), postgres_(postgres), now_(std::move(options.now)) {
  // An empty clock falls back to the system clock, so now() can always call now_.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Store::~Store() {
  if (conn_) (void)conn_->Close();
}

Time Store::now() const { return now_(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options options) {
  if (auto st = detail::makeParentDir(path); !st) return Fail(st.error());
  std::string db_path = path;
  // Only the suffix changes: "state/quorvan.json" opens "state/quorvan.db".
  if (db_path.ends_with(".json")) db_path.replace(db_path.size() - 5, 5, ".db");

  auto conn = sql::SqliteConn::Open(db_path);
  if (!conn) return Fail(conn.error());
  // From here every failure closes the connection (the Conn destructor) before returning.
  if (auto st = configureWAL(**conn); !st) return Fail(st.error().Wrap("wal"));
  if (auto st = migrate(**conn); !st) return Fail(st.error());
  if (auto st = importJSONIfPresent(**conn, db_path); !st) {
    return Fail(st.error().Wrap("json migrate"));
  }
  std::unique_ptr<Store> store(new Store(db_path, false, std::move(options)));
  store->conn_ = std::move(*conn);
  return store;
}

Result<std::unique_ptr<Store>> Store::OpenPostgres(const std::string& conninfo, Options options) {
  auto conn = sql::PgConn::Open(conninfo);
  if (!conn) return Fail(conn.error());
  if (auto st = migratePostgres(**conn); !st) return Fail(st.error());
  std::unique_ptr<Store> store(new Store(std::string(), true, std::move(options)));
  store->conn_ = std::move(*conn);
  return store;
}

Result<std::unique_ptr<Store>> Store::OpenFor(const std::string& database_url,
                                              const std::string& sqlite_path, Options options) {
  if (database_url.empty()) return Open(sqlite_path, std::move(options));
  return OpenPostgres(database_url, std::move(options));
}

Result<Store::Held> Store::hold() {
  std::unique_lock lock(mu_);
  // conn_ is null after Close() or a failed reopen. Checking it under the mutex keeps any
  // operation from starting on a released handle.
  if (!conn_) return Fail(sql::ClosedError());
  sql::Conn* conn = conn_.get();
  // The lock moves into Held, so the mutex stays taken until the caller drops it.
  return Held{std::move(lock), conn};
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  // Moving conn_ out first leaves it null even when Close() fails, so later operations get the
  // closed error.
  auto conn = std::move(conn_);
  return conn->Close();
}

Status Store::Ping() {
  auto held = hold();
  if (!held) return Fail(held.error());
  return (**held).Exec("SELECT 1");
}

}  // namespace quorvan::store
