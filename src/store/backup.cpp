#include "store/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file.hpp"
#include "store/internal.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

// A restored file replaces the live one only when it is one of our databases and SQLite can
// read all of it. An empty file is a valid (empty) SQLite database, so the users table, present
// in every generation of the schema, is what tells ours apart.
Status checkRestorable(const std::string& path) {
  auto conn = sql::SqliteConn::Open(path, /*create=*/false);
  if (!conn) return Fail(conn.error());
  {
    auto stmt = (*conn)->Prepare("PRAGMA integrity_check(1)");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    std::string verdict = *row ? stmt->Text(0) : std::string();
    if (verdict != "ok") return Fail("database check: " + verdict);
  }
  auto users = tableColumns(**conn, "users");
  if (!users) return Fail(users.error());
  if (users->empty()) return Fail("not a quorvan database: no users table");
  return (*conn)->Close();
}

// Same file on disk (both exist and share device and inode).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Status copyFile(const std::string& source, const std::string& destination) {
  auto in = OpenFile(source, O_RDONLY);
  if (!in) return Fail(in.error());
  auto out = OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) return Fail(out.error());
  char buf[1 << 16];
  for (;;) {
    auto n = ReadSome(in->Get(), buf, source);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto st = WriteAll(out->Get(), std::string_view(buf, *n), destination); !st) return st;
  }
  // The copy is about to replace the live database by rename: it must be on disk first.
  if (::fsync(out->Get()) != 0) return Fail(ErrnoError("sync", destination, errno));
  return out->Close(destination);
}

namespace {

constexpr std::string_view kNoSnapshot =
    "snapshots are of SQLite files: a PostgreSQL database is saved with pg_dump";
constexpr std::string_view kNoRestore =
    "restores replace SQLite files: a PostgreSQL database is restored with pg_restore";

}  // namespace

Status Store::SnapshotTo(const std::string& target) {
  if (postgres_) return Fail(std::string(kNoSnapshot));
  auto held = hold();
  if (!held) return Fail(held.error());
  if (auto st = detail::makeParentDir(target); !st) return st;
  // The target is removed first; pointed at the live file (or its journal) that would
  // delete the database itself.
  for (const std::string& live : {path_, path_ + "-wal", path_ + "-shm"}) {
    if (sameFile(target, live)) return Fail("snapshot target " + target + " is the live database");
  }
  // VACUUM INTO refuses an existing target.
  (void)std::remove(target.c_str());
  return (**held).Run("VACUUM INTO ?", target);
}

Status Store::RestoreFrom(const std::string& source) {
  if (postgres_) return Fail(std::string(kNoRestore));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Fail(ErrnoError("stat", source, errno));

  // One restore at a time: they share the staging file.
  std::lock_guard restoring(restoreMu_);
  const std::string tmp = path_ + ".tmp-restore";
  struct Staged {
    const std::string& path;
    ~Staged() {
      (void)std::remove(path.c_str());
      (void)std::remove((path + "-wal").c_str());
      (void)std::remove((path + "-shm").c_str());
    }
  } staged{tmp};
  // The copy is made and checked while the live database keeps serving: a bad upload is
  // refused before the live file, its -wal (which may hold committed transactions another
  // process has not checkpointed yet) or its -shm are touched.
  if (auto copied = copyFile(source, tmp); !copied) return copied;
  if (auto checked = checkRestorable(tmp); !checked) return checked;

  // Holding the mutex across the swap makes concurrent operations wait for the new file
  // instead of meeting a closed or half-replaced handle.
  std::lock_guard lock(mu_);
  if (conn_) {
    auto old = std::move(conn_);
    if (auto closed = old->Close(); !closed) return closed;
  }
  // A file restored from an older generation gets the current shape now, as the next start
  // would give it: the running server's queries expect it.
  auto reopen = [this](bool restored) -> Status {
    auto conn = sql::SqliteConn::Open(path_);
    if (!conn) return Fail(conn.error());
    conn_ = std::move(*conn);
    if (auto st = configureWAL(*conn_); !st) return st;
    return restored ? migrate(*conn_) : Status{};
  };

  (void)std::remove((path_ + "-wal").c_str());
  (void)std::remove((path_ + "-shm").c_str());
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = ErrnoError("rename", tmp, errno);
    (void)reopen(false);
    return Fail(std::move(err));
  }
  return reopen(true);
}

}  // namespace quorvan::store
