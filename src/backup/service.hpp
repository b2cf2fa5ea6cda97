#pragma once
// Database backups in the object store: Create snapshots the live database into the working
// directory and uploads it as "quorvan-YYYYMMDD-HHMMSS.db" (UTC) under the backup prefix;
// Restore downloads a stored copy and makes it the live database (Store::RestoreFrom, which
// refuses a file that is not one of our databases before touching the live one).
//
// With a store on PostgreSQL, Create runs pg_dump (custom format, pg_dump.hpp) instead and
// uploads "quorvan-YYYYMMDD-HHMMSS.dump" beside them; Restore refuses at once and says how to
// restore such a dump with pg_restore: replacing a database that other servers share is the
// operator's step, not one server's.
//
// A backup is only ever taken of a database that exists: Create, and the `backup` subcommand
// before it opens the store (opening would create an empty one), refuse a missing file with
// RequireDatabase's message, so a mistyped DATA_DIR never uploads an empty database as the
// newest backup.
//
// Working files live in `Tmp` (or $TMPDIR/quorvan-backup, /tmp/quorvan-backup) and never
// outlive the call. A bucket check the store refuses (keys without bucket rights) does not stop
// the backup: the upload decides, and a stored backup then carries the refusal as its Warning.
// Errors name the failing stage: "bucket: …", "snapshot: …", "upload: …",
// "download: …", "restore: …"; with no ready object store: "Arvan S3 is not ready".
//
// Threading. Create and Restore block (SQLite, libcurl, files): the command line calls them
// directly; a coroutine awaits CreateAsync/RestoreAsync, which run them on a blocking pool.
// Cancelling the awaiting coroutine (say, `||` with a wait for the browser to go away)
// requests the stop: a transfer in flight is aborted and the call ends with kCanceled; a
// restore whose download has finished is not interrupted half-way through the swap.
// Backups are not serialised with each other (two in the same second share a name); restores
// are (inside the store).
//
// Lifetime. The store and the client are borrowed and must outlive every call.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "arvan/client.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "store/store.hpp"

namespace quorvan::backup {

struct Created {
  std::string Name;  // the object's name (its key is the backup prefix + Name)
  std::int64_t Size = 0;
  // Set when the backup is stored but something around it deserves the operator's eye (the
  // bucket check was refused, the upload was not).
  std::string Warning;
};

// Succeeds when `path` is an existing regular file; else "database not found: <absolute path>
// (is DATA_DIR right?)".
Status RequireDatabase(const std::string& path);

// "quorvan-20261216-023759.db" for that UTC time (or another extension).
std::string backupName(std::chrono::system_clock::time_point t, std::string_view extension = ".db");

class Service {
 public:
  store::Store* Store = nullptr;
  const arvan::Client* Arvan = nullptr;  // absent: backups are not possible
  std::string Tmp;                       // working directory; empty: see above
  std::string DatabaseURL;               // the PostgreSQL store's (a secret); unused for SQLite
  std::function<std::chrono::system_clock::time_point()> Now;  // empty: the system clock

  Result<Created> Create(std::stop_token stop = {}) const;
  // `name` is a backup name, or a full key when it contains "/".
  Status Restore(std::string_view name, std::stop_token stop = {}) const;

  boost::asio::awaitable<Result<Created>> CreateAsync(BlockingPool& pool) const;
  boost::asio::awaitable<Status> RestoreAsync(BlockingPool& pool, std::string name) const;

  // The working directory in use.
  std::string WorkDir() const;
};

}  // namespace quorvan::backup
