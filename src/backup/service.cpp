#include "backup/service.hpp"

#include <sys/stat.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

namespace quorvan::backup {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotReady = "Arvan S3 is not ready";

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

// Runs job(stop token) on the pool; a cancellation of the awaiting coroutine requests the stop.
template <typename R>
asio::awaitable<R> offload(BlockingPool& pool, std::function<R(std::stop_token)> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, std::function<R(std::stop_token)> job) {
        auto stop = std::make_shared<std::stop_source>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        }
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        asio::post(pool.Executor(), [stop, job = std::move(job), handler = std::move(handler),
                                     work = std::move(work)]() mutable {
          R result = job(stop->get_token());
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace

std::string backupName(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return "quorvan-" + std::string(stamp) + ".db";
}

std::string Service::WorkDir() const {
  if (!Tmp.empty()) return Tmp;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  return (std::filesystem::path(base) / "quorvan-backup").string();
}

Result<Created> Service::Create(std::stop_token stop) const {
  if (Arvan == nullptr || !Arvan->S3Ready()) return Fail(std::string(kNotReady));
  if (auto st = Arvan->EnsureBucket(stop); !st) return Fail(st.error().Wrap("bucket"));
  const std::string dir = WorkDir();
  if (auto st = makeWorkDir(dir); !st) return Fail(st.error());

  auto now = Now ? Now() : std::chrono::system_clock::now();
  Created created{backupName(now), 0};
  Removed local{(std::filesystem::path(dir) / created.Name).string()};
  if (stop.stop_requested()) return Fail("context canceled", ErrorKind::kCanceled);
  if (auto st = Store->SnapshotTo(local.path); !st) return Fail(st.error().Wrap("snapshot"));

  std::error_code ec;
  auto size = std::filesystem::file_size(local.path, ec);
  if (ec) return Fail("stat " + local.path + ": " + ec.message());
  std::ifstream file(local.path, std::ios::binary);
  if (!file) return Fail("open " + local.path + ": cannot open");
  created.Size = static_cast<std::int64_t>(size);
  if (auto st = Arvan->UploadBackup(stop, created.Name, file, created.Size); !st) {
    return Fail(st.error().Wrap("upload"));
  }
  return created;
}

Status Service::Restore(std::string_view name, std::stop_token stop) const {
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
  return offload<Result<Created>>(pool, [this](std::stop_token stop) { return Create(stop); });
}

asio::awaitable<Status> Service::RestoreAsync(BlockingPool& pool, std::string name) const {
  return offload<Status>(pool, [this, name = std::move(name)](std::stop_token stop) {
    return Restore(name, stop);
  });
}

}  // namespace quorvan::backup
