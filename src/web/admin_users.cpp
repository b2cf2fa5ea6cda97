// One user as the administrator sees it (the page /admin/users/{id} and its modal fragment)
// and the set-plan action: a plan for a number of days or until a date, or blocking, which
// also closes the user's live tunnels.

#include <algorithm>

#include "common/text.hpp"
#include "http/router.hpp"
#include "web/admin_forms.hpp"
#include "web/user_lists.hpp"
#include "web/users_admin.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr int kUserPageSize = 3;
constexpr std::string_view kUserPagePrefix = "/admin/users/";

}  // namespace

asio::awaitable<std::optional<UsersAdminArea::Loaded>> UsersAdminArea::load(
    Request& request, const store::User* admin) {
  // A decimal id above zero, written plainly: "+5", " 5" or "05x" name nobody.
  const std::string raw = request.Param("id");
  if (raw.empty() || !std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    co_return std::nullopt;
  }
  const std::int64_t id = atoi64Def(raw, 0);
  if (id < 1) co_return std::nullopt;
  auto found = co_await store_.Call(&store::Store::GetUser, id);
  if (!found) co_return std::nullopt;
  store::User user = std::move(*found);
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  co_await store_.Call(&store::Store::ResetBytesIfNeeded, &user, now);

  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Loaded d;
  if (admin != nullptr) d.Shell = co_await shell_.Base(admin);
  PlanLists plans = co_await shell_.LoadPlans(d.Shell);
  AdminUserPage& page = d.Page;
  page.Plans = std::move(plans.All);
  page.Names = d.Shell.Names;
  page.Limits = co_await accounts_.LimitsOf(user);
  co_await loadUserLists(store_, tunnels_, page.Lists, request, user.ID, kUserPageSize);
  page.Profile = std::move(user);
  co_return d;
}

asio::awaitable<Response> UsersAdminArea::Page(Request& request, store::User& admin) {
  auto d = co_await load(request, &admin);
  if (!d) co_return http::NotFound();
  d->Shell.Title = "کاربر";
  flash_.ShowOn(request, d->Shell.Messages, false);
  co_return shell_.Render("admin_user.html", d->Shell, pageView(d->Page));
}

asio::awaitable<Response> UsersAdminArea::Modal(Request& request, store::User&) {
  auto d = co_await load(request, nullptr);
  if (!d) co_return http::NotFound();
  co_return shell_.Fragment("admin_user_modal.html", pageView(d->Page));
}

asio::awaitable<Response> UsersAdminArea::SetPlan(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  const std::int64_t userID = atoi64Def(form.Get("user_id"), 0);
  // Only the page of the same user may be returned to: never another page or another site.
  const std::string userPage = std::string(kUserPagePrefix) + std::to_string(userID);
  const bool backToUser = Trimmed(form.Get("redirect")) == userPage;
  const auto done = [&](std::string_view key, std::string_view message) {
    return Response::Redirect(backToUser ? withMessage(userPage, key, message)
                                         : withMessage("/admin", key, message, "users"));
  };

  account::PlanChange change{.UserID = userID, .Plan = form.Get("plan"),
                             .Days = optionalDays(form.Get("duration_days")),
                             .ExpiresAt = Trimmed(form.Get("expires_at"))};
  if (Status set = co_await accounts_.SetPlan(std::move(change)); !set) {
    co_return done("err", set.error().Message());
  }
  co_return done("ok", "پلن کاربر به‌روز شد");
}

}  // namespace quorvan::web
