// The administration dashboard (/admin): every list the panels show, one page each, and the
// one-time messages of the actions that led here.

#include <algorithm>

#include "web/handler.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr int kAdminPageSize = 6;
constexpr std::int64_t kAdminPayments = 200;

}  // namespace

asio::awaitable<Response> Handler::pageAdmin(Request& request, store::User& admin) {
  pageData d = co_await base(&admin);
  co_await loadPlanLists(d);
  d.Title = "ادمین";

  auto users = co_await store_.Call(&store::Store::ListUsers);
  std::tie(d.Users, d.UsersPage) =
      paginateSliceN(users ? *users : std::vector<store::User>{}, request, "usr", kAdminPageSize);
  auto payments = co_await store_.Call(&store::Store::ListPayments, kAdminPayments);
  std::tie(d.Payments, d.PaymentsPage) = paginateSliceN(
      payments ? *payments : std::vector<store::Payment>{}, request, "pay", kAdminPageSize);
  std::tie(d.AllTunnels, d.TunnelsPage) =
      paginateSliceN(registry_.List(), request, "tun", kAdminPageSize);
  std::tie(d.Events, d.EventsPage) =
      paginateSliceN(registry_.RecentEvents(), request, "evt", kAdminPageSize);

  messages_.ShowOn(request, d, true);
  d.Warning = request.QueryValue("warn");

  std::tie(d.Backups, d.BackupsPage) =
      paginateSliceN(co_await backups_.List(request), request, "bp", kAdminPageSize);

  auto list = [this] { return downloads_->List(); };
  const auto releases = co_await blocking_.Run(std::move(list));
  std::tie(d.Downloads, d.ReleasesPage) = paginateSliceN(releases, request, "rel", kAdminPageSize);

  d.Cert = status_.Certificate();
  co_return render("admin.html", d);
}

}  // namespace quorvan::web
