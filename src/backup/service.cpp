#include "backup/service.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "backup/pg_dump.hpp"

namespace quorvan::backup {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotReady = "Arvan S3 is not ready";
constexpr std::string_view kRestoreWithPgRestore =
    "the database is PostgreSQL, shared by every server on it: download the .dump backup and "
    "restore it with pg_restore --clean --if-exists --no-owner --dbname=\"$DATABASE_URL\" "
    "FILE, with the servers stopped";

Status makeWorkDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir + ": " + ec.message());
  return {};
}

std::string lastElement(std::string_view name) {
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

// Removes the working file on every way out.
struct Removed {
  std::string path;
  ~Removed() { (void)std::remove(path.c_str()); }
};

}  // namespace

Status RequireDatabase(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return {};
  const auto shown = std::filesystem::absolute(path, ec);
  return Fail("database not found: " + (ec ? path : shown.lexically_normal().string()) +
              " (is DATA_DIR right?)");
}

std::string backupName(std::chrono::system_clock::time_point t, std::string_view extension) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return "quorvan-" + std::string(stamp) + std::string(extension);
}

std::string Service::WorkDir() const {
  if (!Tmp.empty()) return Tmp;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  return (std::filesystem::path(base) / "quorvan-backup").string();
}

Result<Created> Service::Create(std::stop_token stop) const {
  if (Arvan == nullptr || !Arvan->S3Ready()) return Fail(std::string(kNotReady));
  const bool postgres = Store->Postgres();
  // A live database whose file is gone (a moved or mistyped data directory) has nothing
  // worth keeping: a snapshot of it would replace the real backups as the newest.
  if (!postgres) {
    if (auto st = RequireDatabase(Store->Path()); !st) return Fail(st.error());
  }
  // Keys allowed to write objects but not to ask about the bucket are common; for them the
  // upload is the check, and a refusal is only worth a warning once it has gone through.
  std::string bucketWarning;
  if (auto st = Arvan->EnsureBucket(stop); !st) {
    if (!st.error().Is(ErrorKind::kRefused)) return Fail(st.error().Wrap("bucket"));
    bucketWarning = st.error().Message();
  }
  const std::string dir = WorkDir();
  if (auto st = makeWorkDir(dir); !st) return Fail(st.error());

  auto now = Now ? Now() : std::chrono::system_clock::now();
  Created created{backupName(now, postgres ? ".dump" : ".db"), 0};
  Removed local{(std::filesystem::path(dir) / created.Name).string()};
  if (stop.stop_requested()) return Fail("context canceled", ErrorKind::kCanceled);
  // pg_dump is not interrupted once started: it ends on its own, as a snapshot does.
  if (auto st = postgres ? DumpPostgres(DatabaseURL, local.path) : Store->SnapshotTo(local.path);
      !st) {
    return Fail(st.error().Wrap("snapshot"));
  }

  std::error_code ec;
  auto size = std::filesystem::file_size(local.path, ec);
  if (ec) return Fail("stat " + local.path + ": " + ec.message());
  std::ifstream file(local.path, std::ios::binary);
  if (!file) return Fail("open " + local.path + ": cannot open");
  created.Size = static_cast<std::int64_t>(size);
  if (auto st = Arvan->UploadBackup(stop, created.Name, file, created.Size); !st) {
    return Fail(st.error().Wrap("upload"));
  }
  if (!bucketWarning.empty()) {
    created.Warning = bucketWarning + "; the upload went through, so the keys may write but "
                                      "not check the bucket";
  }
  return created;
}

Status Service::Restore(std::string_view name, std::stop_token stop) const {
  if (Store->Postgres()) return Fail(std::string(kRestoreWithPgRestore));
  if (Arvan == nullptr || !Arvan->S3Ready()) return Fail(std::string(kNotReady));
  const std::string dir = WorkDir();
  if (auto st = makeWorkDir(dir); !st) return st;
  Removed local{(std::filesystem::path(dir) / ("restore-" + lastElement(name))).string()};
  if (auto st = Arvan->DownloadBackup(stop, name, local.path); !st) {
    return Fail(st.error().Wrap("download"));
  }
  // Past this point the swap runs to its end: half a restore is worse than none.
  if (stop.stop_requested()) return Fail("context canceled", ErrorKind::kCanceled);
  if (auto st = Store->RestoreFrom(local.path); !st) return Fail(st.error().Wrap("restore"));
  return {};
}

asio::awaitable<Result<Created>> Service::CreateAsync(BlockingPool& pool) const {
  return pool.RunStoppable([this](std::stop_token stop) { return Create(stop); });
}

asio::awaitable<Status> Service::RestoreAsync(BlockingPool& pool, std::string name) const {
  return pool.RunStoppable(
      [this, name = std::move(name)](std::stop_token stop) { return Restore(name, stop); });
}

}  // namespace quorvan::backup
