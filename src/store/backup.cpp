#include "store/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/internal.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorvan::store {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A restored file replaces the live one only when it is one of our databases and SQLite can
// read all of it. An empty file is a valid (empty) SQLite database, so the users table, present
// in every generation of the schema, is what tells ours apart.
Status checkRestorable(const std::string& path) {
  auto conn = sql::Conn::Open(path, /*create=*/false);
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

Error detail::osError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(op) + " " + path + ": " + text);
}

Status copyFile(const std::string& source, const std::string& destination) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(detail::osError("open", source, errno));
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return Fail(detail::osError("open", destination, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(detail::osError("read", source, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(detail::osError("write", destination, errno));
      }
      off += w;
    }
  }
  // The copy is about to replace the live database by rename: it must be on disk first.
  if (::fsync(out.fd) != 0) return Fail(detail::osError("sync", destination, errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(detail::osError("close", destination, errno));
  return {};
}

Status Store::SnapshotTo(const std::string& target) {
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
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Fail(detail::osError("stat", source, errno));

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
    auto conn = sql::Conn::Open(path_);
    if (!conn) return Fail(conn.error());
    conn_ = std::move(*conn);
    if (auto st = configureWAL(*conn_); !st) return st;
    return restored ? migrate(*conn_) : Status{};
  };

  (void)std::remove((path_ + "-wal").c_str());
  (void)std::remove((path_ + "-shm").c_str());
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = detail::osError("rename", tmp, errno);
    (void)reopen(false);
    return Fail(std::move(err));
  }
  return reopen(true);
}

}  // namespace quorvan::store
