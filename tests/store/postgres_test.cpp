// What only the PostgreSQL backend has: numbered placeholders, its schema steps, connection
// failures, and the whole-file operations it refuses.

#include <barrier>

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

TEST(NumberPlaceholders, NumbersOnlyThoseOutsideQuotedText) {
  struct Case {
    const char* sql;
    const char* want;
    int count;
  };
  // Each ? becomes $1, $2 and so on in order. A ? inside single-quoted text or a double-quoted
  // identifier stays as it is, and '' inside text keeps the quote open. count starts at -1 so that
  // an unset count is caught.
  for (const Case& c : {
           Case{"SELECT 1", "SELECT 1", 0},
           Case{"UPDATE t SET a=?, b=? WHERE id=?", "UPDATE t SET a=$1, b=$2 WHERE id=$3", 3},
           Case{"SELECT '?', \"a?\" FROM t WHERE x=?", "SELECT '?', \"a?\" FROM t WHERE x=$1", 1},
           Case{"SELECT 'it''s ?' || ?", "SELECT 'it''s ?' || $1", 1},
       }) {
    int count = -1;
    EXPECT_EQ(sql::NumberPlaceholders(c.sql, &count), c.want);
    EXPECT_EQ(count, c.count) << c.sql;
  }
}

class PostgresTest : public StoreTest {};

TEST_P(PostgresTest, WholeFileOperationsNameTheTools) {
  EXPECT_TRUE(store_->Postgres());
  EXPECT_EQ(store_->Path(), "");
  // A PostgreSQL store has no file path. Snapshot and restore are refused with messages naming
  // pg_dump and pg_restore, and no file is created.
  auto snap = store_->SnapshotTo(dir_.File("snap.db"));
  ASSERT_FALSE(snap.has_value());
  EXPECT_NE(snap.error().Message().find("pg_dump"), std::string::npos) << snap.error().Message();
  auto restore = store_->RestoreFrom(dir_.File("snap.db"));
  ASSERT_FALSE(restore.has_value());
  EXPECT_NE(restore.error().Message().find("pg_restore"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("snap.db")));
}

// Several servers starting together on a new database: each opens, the schema is made once.
TEST_P(PostgresTest, ServersStartingTogetherShareOneSchema) {
  auto fresh = cluster_->CreateDatabase();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  constexpr int kServers = 4;
  // Four threads open the same new database at once. The schema_version table must end with a
  // single row.
  std::barrier start(kServers);
  std::atomic<int> opened{0};
  std::vector<std::thread> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.emplace_back([&] {
      start.arrive_and_wait();
      auto s = Store::OpenPostgres(cluster_->URL(*fresh));
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      if (s) ++opened;
    });
  }
  for (auto& t : servers) t.join();
  EXPECT_EQ(opened.load(), kServers);
  auto conn = sql::PgConn::Open(cluster_->URL(*fresh));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(Count(**conn, "SELECT COUNT(*) FROM schema_version"), 1);
  // Closes the inspection connection before dropping the database, since PostgreSQL refuses to
  // drop a database that still has sessions.
  conn->reset();
  QV_ASSERT_OK(cluster_->DropDatabase(*fresh));
}

TEST_P(PostgresTest, ADatabaseFromALaterVersionIsRefused) {
  auto conn = Inspect();
  // Opening a database whose recorded schema version is 999 must fail, with a message that names
  // the version.
  QV_ASSERT_OK(conn->Run("INSERT INTO schema_version(version) VALUES(999)"));
  auto again = OpenAnother();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Message().find("version 999"), std::string::npos)
      << again.error().Message();
}

// Ids and counters are 64-bit, as SQLite's INTEGER is.
TEST_P(PostgresTest, CountersHoldSixtyFourBits) {
  auto u = store_->CreateUserPhone("09120000001", "A", "B", "user", "free");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // 2^40 added twice gives 2^41, which is 2199023255552 and well beyond 32 bits.
  QV_ASSERT_OK(store_->AddBytesUsed(u->ID, std::int64_t{1} << 40));
  QV_ASSERT_OK(store_->AddBytesUsed(u->ID, std::int64_t{1} << 40));
  EXPECT_EQ(store_->GetUser(u->ID)->BytesUsed, std::int64_t{1} << 41);
}

// The server ended the session (a restart, an administrator): the operation that meets the
// loss fails, the next one works on a new session.
TEST_P(PostgresTest, ALostSessionIsReplacedByTheNextOperation) {
  QV_ASSERT_OK(store_->Ping());
  auto conn = Inspect();
  // Ends every other session on this database, including the store's own.
  QV_ASSERT_OK(conn->Run(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname=current_database() "
      "AND pid<>pg_backend_pid()"));
  (void)store_->Ping();
  // The Ping just before may fail and its result is ignored. This one and the following write must
  // succeed on a new session.
  QV_ASSERT_OK(store_->Ping());
  QV_ASSERT_OK(store_->CreateUserPhone("09120000001", "A", "B", "user", "free"));
}

TEST(PostgresOpen, UnreachableServerFailsWithoutThePassword) {
  TempDir dir;
  // The host is a temporary directory where no server listens. The error must start with
  // "postgres: ", name that directory and leave out the password from the URL.
  auto opened =
      Store::OpenPostgres("postgresql://quorvan:s3cr3t-pw@/quorvan?host=" + dir.Path());
  ASSERT_FALSE(opened.has_value());
  const std::string message = opened.error().Message();
  EXPECT_TRUE(message.starts_with("postgres: ")) << message;
  EXPECT_NE(message.find(dir.Path()), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t-pw"), std::string::npos) << message;
}

// This suite runs only against PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Postgres, PostgresTest, ::testing::Values(Backend::kPostgres));

}  // namespace
}  // namespace quorvan::store::testing
