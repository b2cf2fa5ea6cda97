// The administration dashboard (/admin): every list the panels show, one page each, and the
// one-time messages of the actions that led here.

#include <algorithm>

#include "web/admin_view.hpp"
#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// Each panel shows six rows per page. The payment list is capped at the 200 the store returns, so
// its pages cover no more than those.
constexpr int kAdminPageSize = 6;
constexpr std::int64_t kAdminPayments = 200;

}  // namespace

// Each list is paged by its own query key: usr, pay, tun, evt, bp or rel. When a store call fails,
// its panel shows an empty list rather than an error.
asio::awaitable<Response> Handler::pageAdmin(Request& request, store::User& admin) {
  ShellView d = co_await base(&admin);
  PlanLists plans = co_await loadPlanLists(d);
  d.Title = "ادمین";

  AdminPage page;
  page.Plans = std::move(plans.All);
  page.Names = d.Names;
  page.S3Ready = d.S3Ready;
  page.PostgresStore = !cfg_.DatabaseURL.empty();
  page.ContactEmail = d.ContactEmail;
  page.ContactPhone = d.ContactPhone;

  auto users = co_await store_.Call(&store::Store::ListUsers);
  std::tie(page.Users, page.UsersPage) =
      paginateSliceN(users ? *users : std::vector<store::User>{}, request, "usr", kAdminPageSize);
  auto payments = co_await store_.Call(&store::Store::ListPayments, kAdminPayments);
  std::tie(page.Payments, page.PaymentsPage) = paginateSliceN(
      payments ? *payments : std::vector<store::Payment>{}, request, "pay", kAdminPageSize);
  std::tie(page.Tunnels, page.TunnelsPage) =
      paginateSliceN(registry_.List(), request, "tun", kAdminPageSize);
  std::tie(page.Events, page.EventsPage) =
      paginateSliceN(registry_.RecentEvents(), request, "evt", kAdminPageSize);

  messages_.ShowOn(request, d.Messages, true);
  // "warn" is the parameter that BackupsArea::Create adds when a backup was stored but the object
  // store refused something on the way.
  d.Messages.Warning = request.QueryValue("warn");

  // List returns an empty vector when the object store is not ready, when the listing fails, or
  // when the browser goes away first.
  std::tie(page.Backups, page.BackupsPage) =
      paginateSliceN(co_await backups_.List(request), request, "bp", kAdminPageSize);

  auto list = [this] { return downloads_->List(); };
  // The downloads listing runs through blocking_.Run instead of being called directly in the
  // coroutine.
  const auto releases = co_await blocking_.Run(std::move(list));
  std::tie(page.Releases, page.ReleasesPage) = paginateSliceN(releases, request, "rel", kAdminPageSize);

  page.Cert = status_.Certificate();
  co_return render("admin.html", d, pageView(page));
}

}  // namespace quorvan::web
