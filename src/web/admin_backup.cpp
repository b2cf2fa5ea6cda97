// The backup panel's two buttons (back the database up to the object store now, restore a
// listed backup) and the list of stored backups. All watch the browser: when it goes away the
// transfer is stopped.

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/text.hpp"
#include "web/format.hpp"
#include "web/backups.hpp"
#include "web/page_shell.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using namespace asio::experimental::awaitable_operators;

namespace {

Response toBackup(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/admin", key, message, "backup"));
}

Response abandoned() { return toBackup("err", "context canceled"); }

}  // namespace

asio::awaitable<Response> BackupsArea::Create(Request& request, store::User& admin) {
  // The form has no fields; it is read so that the connection can be watched after it.
  co_await readActionForm(request);
  auto outcome = co_await (backup_->CreateAsync(blocking_) || request.WaitGone());
  if (outcome.index() != 0) {
    log_.Warn("backup abandoned: the browser went away", {{"admin_id", admin.ID}});
    co_return abandoned();
  }
  auto& created = std::get<0>(outcome);
  if (!created) {
    log_.Error("backup failed", {{"err", created.error()}});
    co_return toBackup("err", created.error().Message());
  }
  log_.Info("backup saved", {{"name", created->Name}, {"bytes", created->Size}});
  const std::string saved =
      "بکآپ ذخیره شد: " + created->Name + " (" + formatBytes(created->Size) + ")";
  if (created->Warning.empty()) co_return toBackup("ok", saved);
  // Stored, but the operator should still see what the object store refused on the way.
  co_return Response::Redirect(
      withMessage(withMessage("/admin", "ok", saved), "warn", created->Warning, "backup"));
}

asio::awaitable<Response> BackupsArea::Restore(Request& request, store::User& admin) {
  const http::Form form = co_await readActionForm(request);
  std::string name = Trimmed(form.Get("name"));
  if (name.empty()) co_return toBackup("err", "نام بکآپ لازم است");
  // Only objects directly under the backup prefix, and a working file inside the working
  // directory: the last path element is all that is used.
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  auto outcome = co_await (backup_->RestoreAsync(blocking_, name) || request.WaitGone());
  if (outcome.index() != 0) {
    log_.Warn("restore abandoned: the browser went away", {{"admin_id", admin.ID}, {"name", name}});
    co_return abandoned();
  }
  if (auto& restored = std::get<0>(outcome); !restored) {
    log_.Error("restore failed", {{"err", restored.error()}, {"name", name}});
    co_return toBackup("err", restored.error().Message());
  }
  log_.Info("database restored", {{"name", name}, {"admin_id", admin.ID}});
  co_return toBackup("ok", "ریستور انجام شد: " + name);
}

asio::awaitable<std::vector<arvan::Object>> BackupsArea::List(Request& request) {
  std::vector<arvan::Object> out;
  if (!s3Ready()) co_return out;
  auto job = [arvan = arvan_](std::stop_token stop) { return arvan->ListBackups(stop); };
  auto listed = co_await (blocking_.RunStoppable(std::move(job)) || request.WaitGone());
  if (listed.index() != 0) co_return out;
  auto& result = std::get<0>(listed);
  if (!result) {
    log_.Warn("backup list failed", {{"err", result.error()}});
    co_return out;
  }
  out = std::move(*result);
  // Names carry their UTC time and the store lists keys in ascending order: newest first is
  // the list reversed.
  std::reverse(out.begin(), out.end());
  co_return out;
}

}  // namespace quorvan::web
