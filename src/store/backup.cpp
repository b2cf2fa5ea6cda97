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

// A restored file replaces the live one only when SQLite can read all of it.
Status checkReadable(const std::string& path) {
  auto conn = sql::Conn::Open(path, /*create=*/false);
  if (!conn) return Fail(conn.error());
  auto stmt = (*conn)->Prepare("PRAGMA quick_check");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  std::string verdict = *row ? stmt->Text(0) : std::string();
  if (verdict != "ok") return Fail("database check: " + verdict);
  return {};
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

  // Holding the mutex across the swap makes concurrent operations wait for the new file
  // instead of meeting a closed or half-replaced handle.
  std::lock_guard lock(mu_);
  if (conn_) {
    auto old = std::move(conn_);
    if (auto closed = old->Close(); !closed) return closed;
  }
  auto reopen = [this]() -> Status {
    auto conn = sql::Conn::Open(path_);
    if (!conn) return Fail(conn.error());
    conn_ = std::move(*conn);
    return configureWAL(*conn_);
  };

  (void)std::remove((path_ + "-wal").c_str());
  (void)std::remove((path_ + "-shm").c_str());
  const std::string tmp = path_ + ".tmp-restore";
  Status copied = copyFile(source, tmp);
  if (copied) copied = checkReadable(tmp);
  if (!copied) {
    (void)std::remove(tmp.c_str());
    (void)reopen();
    return copied;
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = detail::osError("rename", tmp, errno);
    (void)std::remove(tmp.c_str());
    (void)reopen();
    return Fail(std::move(err));
  }
  return reopen();
}

}  // namespace quorvan::store
