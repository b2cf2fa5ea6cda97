#pragma once
// Shared test scaffolding: a temporary directory removed afterwards, a settable clock, a store
// on either backend (a fresh SQLite file, or a fresh database on the test PostgreSQL cluster)
// and a second raw connection for looking at what the store wrote.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "testing/pg_cluster.hpp"
#include "testing/pg_database.hpp"

namespace quorvan::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvstore-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A clock that moves only when told to (2026-03-10 09:00:00 UTC at first).
class FakeClock {
 public:
  static Time Start() {
    return Time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours(9));
  }
  Time Now() const { return Time(Time::duration(ticks_.load())); }
  void Set(Time t) { ticks_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::system_clock::duration d) { Set(Now() + d); }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Time::rep> ticks_{Start().time_since_epoch().count()};
};

// An older generation's file: users without phone or names, plans without durations, codes
// keyed by e-mail.
inline constexpr const char* kOldShape = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  plan TEXT NOT NULL DEFAULT 'free',
  bytes_used INTEGER NOT NULL DEFAULT 0,
  bytes_reset_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
INSERT INTO users(email,password_hash,role,plan,bytes_used,bytes_reset_at,created_at)
  VALUES('a@example.com','h','admin','pro',42,'2025-01-01T00:00:00Z','2025-01-01T00:00:00Z'),
        ('b@example.com','h','user','free',0,'2025-01-01T00:00:00Z','2025-01-01T00:00:00Z');
CREATE TABLE plans (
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
  purchasable INTEGER NOT NULL DEFAULT 0
);
INSERT INTO plans(slug,name_fa,purchasable) VALUES('free','f',0),('pro','p',1);
CREATE TABLE otps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
INSERT INTO otps(email,code_hash,expires_at) VALUES('a@example.com','x','2025-01-01T00:00:00Z');
)sql";

// Opens a second connection on the file for inspection.
inline std::unique_ptr<sql::Conn> InspectFile(const std::string& path) {
  auto conn = sql::SqliteConn::Open(path, /*create=*/false);
  if (!conn) throw std::runtime_error(conn.error().Message());
  return std::move(*conn);
}

enum class Backend { kSqlite, kPostgres };
// Test names end in the backend's name rather than its bytes.
inline void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::kPostgres ? "postgres" : "sqlite");
}

inline std::int64_t Count(sql::Conn& conn, const char* query) {
  auto n = conn.QueryInt(query);
  if (!n) throw std::runtime_error(n.error().Message());
  return *n;
}

// A store on a fresh database of the backend the test is instantiated for, driven by a fake
// clock. Subclasses that extend SetUp return at once when it skipped (no PostgreSQL here) or
// failed: `if (Stopped()) return;`.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (Postgres()) {
      ::quorvan::testing::UseFreshPgDatabase(&cluster_, &database_);
      if (Stopped()) return;
    }
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    if (cluster_ != nullptr && !database_.empty()) {
      auto dropped = cluster_->DropDatabase(database_);
      EXPECT_TRUE(dropped.has_value()) << dropped.error().Message();
    }
  }
  bool Stopped() const { return IsSkipped() || HasFatalFailure(); }
  bool Postgres() const { return GetParam() == Backend::kPostgres; }

  // Another store on the same database (another server process, as far as the database can
  // tell).
  Result<std::unique_ptr<Store>> OpenAnother(Options options = {}) {
    if (Postgres()) return Store::OpenPostgres(cluster_->URL(database_), std::move(options));
    return Store::Open(DbPath(), std::move(options));
  }
  void Reopen() {
    store_.reset();
    auto opened = OpenAnother(Options{clock_.AsClock()});
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    store_ = std::move(*opened);
  }
  // The SQLite file (unused with PostgreSQL).
  std::string DbPath() const { return dir_.File("quorvan.db"); }
  // A second raw connection on the store's database.
  std::unique_ptr<sql::Conn> Inspect() {
    if (!Postgres()) return InspectFile(DbPath());
    auto conn = sql::PgConn::Open(cluster_->URL(database_));
    if (!conn) throw std::runtime_error(conn.error().Message());
    return std::move(*conn);
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
  ::quorvan::testing::PgCluster* cluster_ = nullptr;
  std::string database_;
};

// The suite runs once on each backend ("Sqlite/…" and "Postgres/…"), or on SQLite alone when
// what it tests is the file itself.
#define QV_ON_BOTH_BACKENDS(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Sqlite, suite, ::testing::Values(Backend::kSqlite));         \
  INSTANTIATE_TEST_SUITE_P(Postgres, suite, ::testing::Values(Backend::kPostgres))
#define QV_ON_SQLITE_ONLY(suite) \
  INSTANTIATE_TEST_SUITE_P(Sqlite, suite, ::testing::Values(Backend::kSqlite))

#define QV_ASSERT_OK(expr)                                               \
  do {                                                                   \
    auto qv_result_ = (expr);                                            \
    ASSERT_TRUE(qv_result_.has_value()) << qv_result_.error().Message(); \
  } while (0)

#define QV_EXPECT_ERR(expr, text)                    \
  do {                                               \
    auto qv_result_ = (expr);                        \
    ASSERT_FALSE(qv_result_.has_value());            \
    EXPECT_EQ(qv_result_.error().Message(), (text)); \
  } while (0)

}  // namespace quorvan::store::testing
