// Snapshot and restore of the whole file, and what other operations see meanwhile.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

class BackupTest : public StoreTest {
 protected:
  std::int64_t addUser(const char* phone) {
    auto u = store_->CreateUserPhone(phone, "N", "M", "user", "free");
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    return u ? u->ID : 0;
  }
  std::size_t userCount() {
    auto users = store_->ListUsers();
    EXPECT_TRUE(users.has_value()) << users.error().Message();
    return users ? users->size() : 0;
  }
};

TEST_P(BackupTest, SnapshotAndRestoreRoundTrip) {
  std::int64_t kept = addUser("09120000001");
  QV_ASSERT_OK(store_->CreateAPIToken(kept, "t", 0));
  std::string snap = dir_.File("snapshots/2026/one.db");
  QV_ASSERT_OK(store_->SnapshotTo(snap));
  EXPECT_FALSE(std::filesystem::exists(snap + "-wal"));

  addUser("09120000002");
  ASSERT_EQ(userCount(), 2u);

  QV_ASSERT_OK(store_->RestoreFrom(snap));
  EXPECT_EQ(userCount(), 1u);
  EXPECT_TRUE(store_->GetUser(kept).has_value());
  EXPECT_EQ(store_->ListTokens(kept)->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(DbPath() + ".tmp-restore"));
  // The restored file is live, in WAL mode, and takes writes.
  addUser("09120000003");
  QV_ASSERT_OK(store_->Ping());
  auto conn = Inspect();
  auto mode = conn->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM users"), 2);
}

TEST_P(BackupTest, SnapshotReplacesAnExistingFile) {
  addUser("09120000001");
  std::string snap = dir_.File("snap.db");
  std::ofstream(snap) << "old contents";
  QV_ASSERT_OK(store_->SnapshotTo(snap));
  auto conn = InspectFile(snap);
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM users"), 1);
}

TEST_P(BackupTest, SnapshotNeverTargetsTheLiveFile) {
  std::int64_t id = addUser("09120000001");
  std::filesystem::create_symlink(DbPath(), dir_.File("alias.db"));
  for (const std::string& target :
       {DbPath(), dir_.File("./quorvan.db"), dir_.File("alias.db"), DbPath() + "-wal"}) {
    SCOPED_TRACE(target);
    ASSERT_FALSE(store_->SnapshotTo(target).has_value());
    EXPECT_TRUE(store_->GetUser(id).has_value());
  }
  // Writes made afterwards land in the file that the next start opens.
  QV_ASSERT_OK(store_->AddBytesUsed(id, 5));
  Reopen();
  auto user = store_->GetUser(id);
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->BytesUsed, 5);
}

TEST_P(BackupTest, RestoreFromAMissingOrUnreadableSourceChangesNothing) {
  std::int64_t id = addUser("09120000001");
  std::string garbage = dir_.File("garbage.db");
  std::ofstream(garbage) << std::string(8192, 'z');
  std::string empty = dir_.File("empty.db");
  std::ofstream{empty};
  std::string foreign = dir_.File("foreign.db");
  {
    auto conn = sql::SqliteConn::Open(foreign);
    ASSERT_TRUE(conn.has_value());
    QV_ASSERT_OK((*conn)->Exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('x');"));
  }
  // A real snapshot cut short: the header promises pages that are not there.
  for (int i = 0; i < 200; ++i) {
    QV_ASSERT_OK(store_->SetSetting("k" + std::to_string(i), std::string(500, 'v')));
  }
  std::string cut = dir_.File("cut.db");
  QV_ASSERT_OK(store_->SnapshotTo(cut));
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  struct Case {
    std::string source;
    std::string message;  // empty: SQLite's or the system's own text
  };
  const Case cases[] = {
      {dir_.File("missing.db"), "stat " + dir_.File("missing.db") + ": no such file or directory"},
      {garbage, "file is not a database"},
      {empty, "not a quorvan database: no users table"},
      {foreign, "not a quorvan database: no users table"},
      {cut, ""},
      {dir_.Path(), ""},  // a directory cannot be copied
  };
  std::int64_t bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto st = store_->RestoreFrom(c.source);
    ASSERT_FALSE(st.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
    // The old file is still live and takes writes.
    EXPECT_EQ(userCount(), 1u);
    QV_ASSERT_OK(store_->AddBytesUsed(id, 10));
    bytes += 10;
    EXPECT_EQ(store_->GetUser(id)->BytesUsed, bytes);
    EXPECT_FALSE(std::filesystem::exists(DbPath() + ".tmp-restore"));
  }
}

// Another process holding the database keeps the live file's WAL from being checkpointed on
// close, so the WAL holds committed rows the main file lacks. A refused restore must leave
// that WAL alone: removing it would drop those rows.
TEST_P(BackupTest, RefusedRestoreKeepsTheWalAnotherProcessPins) {
  addUser("09120000001");
  // sqlite3 in another process, inside a read transaction: no checkpoint can pass its snapshot.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("sqlite3", "sqlite3", DbPath().c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string script = "BEGIN;\nSELECT 'held', COUNT(*) FROM users;\n";
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string seen;
  char buf[64];
  pollfd pfd{out[0], POLLIN, 0};
  while (seen.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) == 1) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(seen, "held|1\n");

  for (int i = 2; i <= 20; ++i) addUser(("0912000" + std::to_string(1000 + i)).c_str());
  std::string garbage = dir_.File("garbage.db");
  std::ofstream(garbage) << std::string(8192, 'z');
  ASSERT_FALSE(store_->RestoreFrom(garbage).has_value());
  EXPECT_EQ(userCount(), 20u);

  ::close(in[1]);  // sqlite3 ends at the end of its input
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(out[0]);
  Reopen();
  EXPECT_EQ(userCount(), 20u);
}

// A file of an older generation gets the current shape as it goes live, not at the next start.
TEST_P(BackupTest, RestoredOlderFileIsMigratedAtOnce) {
  std::string old = dir_.File("old.db");
  {
    auto conn = sql::SqliteConn::Open(old);
    ASSERT_TRUE(conn.has_value());
    QV_ASSERT_OK((*conn)->Exec(kOldShape));
  }
  QV_ASSERT_OK(store_->RestoreFrom(old));
  auto users = store_->ListUsers();
  ASSERT_TRUE(users.has_value()) << users.error().Message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Email, "a@example.com");
  auto plans = store_->ListPlans(false);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  EXPECT_EQ(plans->size(), 2u);
  addUser("09120000009");
}

// Operations running while a restore closes and swaps the file wait for it and then work on
// the restored file; none of them sees a closed or freed handle.
TEST_P(BackupTest, OperationsDuringRestoreWaitForIt) {
  std::int64_t id = addUser("09120000001");
  std::string snap = dir_.File("snap.db");
  QV_ASSERT_OK(store_->SnapshotTo(snap));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, reads{0};
  std::string firstFailure;
  std::mutex failureMu;
  std::thread reader([&] {
    while (!stop) {
      auto u = store_->GetUser(id);
      auto b = store_->AddBytesUsed(id, 1);
      if (!u || !b) {
        std::lock_guard lock(failureMu);
        if (failures++ == 0) firstFailure = !u ? u.error().Message() : b.error().Message();
      }
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) QV_ASSERT_OK(store_->RestoreFrom(snap));
  // Let the reader get at least a few rounds in after the last restore.
  for (int spins = 0; reads < 50 && spins < 5000; ++spins)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_GT(reads.load(), 0);
}

TEST_P(BackupTest, ClosedStoreFailsCleanly) {
  std::int64_t id = addUser("09120000001");
  QV_ASSERT_OK(store_->Close());
  QV_ASSERT_OK(store_->Close());  // twice is harmless
  auto user = store_->GetUser(id);
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(user.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(user.error().Message(), "sql: database is closed");
  EXPECT_TRUE(store_->Ping().error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(store_->CreateAPIToken(id, "x", 1).error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(store_->SnapshotTo(dir_.File("s.db")).error().Is(ErrorKind::kClosed));
}

QV_ON_SQLITE_ONLY(BackupTest);

}  // namespace
}  // namespace quorvan::store::testing
