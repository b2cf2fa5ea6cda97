// The backup panel's two buttons: back the database up to the object store now, and restore
// a listed backup. Both watch the browser: when it goes away the transfer is stopped.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/text.hpp"
#include "web/format.hpp"
#include "web/handler.hpp"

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

asio::awaitable<Response> Handler::apiAdminBackup(Request& request, store::User& admin) {
  // The form has no fields; it is read so that the connection can be watched after it.
  co_await readActionForm(request);
  auto outcome = co_await (backup_->CreateAsync(blocking_) || request.WaitGone());
  if (outcome.index() != 0) {
    Log.Warn("backup abandoned: the browser went away", {{"admin_id", admin.ID}});
    co_return abandoned();
  }
  auto& created = std::get<0>(outcome);
  if (!created) {
    Log.Error("backup failed", {{"err", created.error()}});
    co_return toBackup("err", created.error().Message());
  }
  Log.Info("backup saved", {{"name", created->Name}, {"bytes", created->Size}});
  co_return toBackup("ok", "بکآپ ذخیره شد: " + created->Name + " (" + formatBytes(created->Size) + ")");
}

asio::awaitable<Response> Handler::apiAdminRestore(Request& request, store::User& admin) {
  const http::Form form = co_await readActionForm(request);
  std::string name = Trimmed(form.Get("name"));
  if (name.empty()) co_return toBackup("err", "نام بکآپ لازم است");
  // Only objects directly under the backup prefix, and a working file inside the working
  // directory: the last path element is all that is used.
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  auto outcome = co_await (backup_->RestoreAsync(blocking_, name) || request.WaitGone());
  if (outcome.index() != 0) {
    Log.Warn("restore abandoned: the browser went away", {{"admin_id", admin.ID}, {"name", name}});
    co_return abandoned();
  }
  if (auto& restored = std::get<0>(outcome); !restored) {
    Log.Error("restore failed", {{"err", restored.error()}, {"name", name}});
    co_return toBackup("err", restored.error().Message());
  }
  Log.Info("database restored", {{"name", name}, {"admin_id", admin.ID}});
  co_return toBackup("ok", "ریستور انجام شد: " + name);
}

}  // namespace quorvan::web
