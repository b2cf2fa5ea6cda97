#pragma once
// The view models of the administration pages: the dashboard (admin.html) and one user's page
// (admin_user.html, and admin_user_modal.html, the same facts as a fragment).

#include <chrono>
#include <string>
#include <vector>

#include "arvan/client.hpp"
#include "billing/limits.hpp"
#include "registry/registry.hpp"
#include "store/store.hpp"
#include "web/certview.hpp"
#include "web/download_view.hpp"
#include "web/format.hpp"
#include "web/paginate.hpp"
#include "web/panel_view.hpp"
#include "web/view.hpp"

namespace quorvan::web {

struct AdminPage {
  std::vector<store::PlanRow> Plans;  // all of them
  PlanNames Names;
  std::vector<store::User> Users;
  PageInfo UsersPage;
  std::vector<store::Payment> Payments;
  PageInfo PaymentsPage;
  std::vector<registry::TunnelInfo> Tunnels;  // everyone's
  PageInfo TunnelsPage;
  std::vector<registry::RequestEvent> Events;
  PageInfo EventsPage;
  std::vector<arvan::Object> Backups;
  PageInfo BackupsPage;
  std::vector<DownloadItem> Releases;
  PageInfo ReleasesPage;
  CertView Cert;
  bool S3Ready = false;
  // The store is PostgreSQL: backups are pg_dump files, restored by the operator with
  // pg_restore, so the page explains that instead of offering a restore.
  bool PostgresStore = false;
  std::string ContactEmail;
  std::string ContactPhone;
};

struct AdminUserPage {
  store::User Profile;
  billing::Limits Limits;  // what applies to the shown user now
  std::vector<store::PlanRow> Plans;  // all of them, for the plan choice
  PlanNames Names;
  UserLists Lists;
};

void fill(ViewData& v, const AdminPage& page, std::chrono::system_clock::time_point now);
void fill(ViewData& v, const AdminUserPage& page, std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
