// One user as the administrator sees it (the page /admin/users/{id} and its modal fragment)
// and the set-plan action: a plan for a number of days or until a date, or blocking, which
// also closes the user's live tunnels.

#include <algorithm>

#include "phone/text.hpp"
#include "web/admin_forms.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using phone::Trimmed;

namespace {

constexpr int kUserPageSize = 3;
constexpr std::string_view kUserPagePrefix = "/admin/users/";

bool freeOrBlocked(std::string_view plan) {
  return plan == store::kPlanFree || plan == store::kPlanBlocked;
}

}  // namespace

asio::awaitable<int> Handler::resolvePlanDurationDays(std::string plan, std::string days) {
  const std::string text = Trimmed(days);
  if (!text.empty()) co_return atoiDef(text, 0);
  if (freeOrBlocked(plan)) co_return 0;
  auto row = co_await store_.Call(&store::Store::GetPlanBySlug, plan);
  co_return row ? static_cast<int>(row->DurationDays) : 0;
}

asio::awaitable<std::optional<pageData>> Handler::loadAdminUser(Request& request,
                                                                const store::User* admin) {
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
  co_await store_.Call(&store::Store::ResetBytesIfNeeded, &user, now());

  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  pageData d;
  if (admin != nullptr) d = co_await base(admin);
  co_await loadPlanLists(d);
  d.Limits = co_await store_.Call(&store::Store::LimitsForUserPlan, user);
  co_await loadUserLists(d, request, user.ID, kUserPageSize);
  d.Profile = std::move(user);
  co_return d;
}

asio::awaitable<Response> Handler::pageAdminUser(Request& request, store::User& admin) {
  auto d = co_await loadAdminUser(request, &admin);
  if (!d) co_return http::NotFound();
  d->Title = "کاربر";
  flashPayload flash = takeFlash(request);
  d->Flash = flash.OK.empty() ? request.QueryValue("ok") : std::move(flash.OK);
  d->Error = flash.Err.empty() ? request.QueryValue("err") : std::move(flash.Err);
  co_return render("admin_user.html", *d);
}

asio::awaitable<Response> Handler::apiAdminUserModal(Request& request, store::User&) {
  auto d = co_await loadAdminUser(request, nullptr);
  if (!d) co_return http::NotFound();
  co_return renderFragment("admin_user_modal.html", *d);
}

asio::awaitable<Response> Handler::apiAdminSetPlan(Request& request, store::User&) {
  const http::Form form = co_await readActionForm(request);
  const std::int64_t userID = atoi64Def(form.Get("user_id"), 0);
  // Compared and stored as every slug is: "Blocked" blocks.
  const std::string plan = store::normalizePlanSlug(form.Get("plan"));
  // Only the page of the same user may be returned to: never another page or another site.
  const std::string userPage = std::string(kUserPagePrefix) + std::to_string(userID);
  const bool backToUser = Trimmed(form.Get("redirect")) == userPage;
  const auto done = [&](std::string_view key, std::string_view message) {
    return Response::Redirect(backToUser ? withMessage(userPage, key, message)
                                         : withMessage("/admin", key, message, "users"));
  };

  bool valid = plan == store::kPlanBlocked;
  if (!valid) valid = co_await store_.Call(&store::Store::ValidUserPlan, plan);
  if (!valid) co_return done("err", "پلن نامعتبر");
  // The store's updates would pass silently over an id that names nobody.
  auto user = co_await store_.Call(&store::Store::GetUser, userID);
  if (!user) co_return done("err", "کاربر پیدا نشد");

  const std::string expiry = Trimmed(form.Get("expires_at"));
  const std::string days = Trimmed(form.Get("duration_days"));
  Status stored;
  if (expiry.empty() || freeOrBlocked(plan)) {
    if (!days.empty()) {
      stored = co_await store_.Call(&store::Store::AssignUserPlan, userID, plan, atoiDef(days, 0));
    } else if (user->Plan != plan || freeOrBlocked(plan)) {
      const int planDays = co_await resolvePlanDurationDays(plan, "");
      stored = co_await store_.Call(&store::Store::AssignUserPlan, userID, plan, planDays);
    } else {
      // The same paid plan with nothing else asked: the expiry stays as it is.
      stored = co_await store_.Call(&store::Store::SetUserPlan, userID, plan);
    }
  } else {
    const auto end = endOfLocalDay(expiry);
    if (!end) co_return done("err", "تاریخ انقضا نامعتبر");
    stored = co_await store_.Call(&store::Store::SetUserPlanUntil, userID, plan,
                                  std::optional<store::Time>(*end));
  }
  if (!stored) co_return done("err", stored.error().Message());
  if (plan == store::kPlanBlocked) {
    const int closed = co_await registry_.DisconnectByUser(userID);
    Log.Info("user blocked", {{"user_id", userID}, {"tunnels_closed", closed}});
  }
  co_return done("ok", "پلن کاربر بهروز شد");
}

}  // namespace quorvan::web
