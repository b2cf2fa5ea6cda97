#pragma once
// What a portal page shows: the fields every page template may read, empty unless the page
// fills them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arvan/client.hpp"
#include "billing/limits.hpp"
#include "registry/registry.hpp"
#include "store/store.hpp"
#include "web/certview.hpp"
#include "web/paginate.hpp"

namespace quorvan::web {

struct DownloadItem {
  std::string Name;
  std::string Href;
  std::int64_t Size = 0;
};

struct ReleaseBins {
  std::optional<DownloadItem> LinuxAMD64, LinuxARM64, DarwinAMD64, DarwinARM64, WindowsAMD64;
  bool HasLinux() const { return LinuxAMD64 || LinuxARM64; }
  bool HasDarwin() const { return DarwinAMD64 || DarwinARM64; }
  bool HasWindows() const { return WindowsAMD64.has_value(); }
};

// What every page template receives (all empty unless a page fills it).
struct pageData {
  std::optional<store::User> User;
  std::string Title;
  std::string Error;
  std::string OK;
  std::vector<store::APIToken> Tokens;
  std::string NewToken;
  std::vector<registry::TunnelInfo> Tunnels;
  std::vector<store::Payment> Payments;
  std::vector<store::User> Users;
  std::vector<registry::TunnelInfo> AllTunnels;
  std::vector<registry::RequestEvent> Events;
  std::vector<arvan::Object> Backups;
  billing::Limits Limits;
  std::vector<DownloadItem> Downloads;
  ReleaseBins Releases;
  std::string Domain;
  std::string Scheme;
  std::string ClientCommand;  // client_command.hpp
  std::vector<store::PlanRow> Plans;
  std::vector<store::PlanRow> ActivePlans;
  std::optional<store::PlanRow> UserPlan;  // the stored plan's row; Limits say what applies
  bool PlanExpired = false;  // the user's plan has ended: Limits are the default plan's
  std::int64_t PaidFromPrice = 0;
  std::string Flash;
  std::string Warning;  // done, with something the visitor should still look at
  bool ArvanOK = false;
  bool ArvanS3OK = false;
  bool PayEnabled = false;
  int TokenLimit = 0;
  int ActiveTokens = 0;
  int TokensRemaining = 0;
  bool TokenLimitReached = false;
  std::optional<store::User> Profile;
  bool OTPStep = false;
  std::string OTPPhone;
  int OTPResendSec = 0;
  bool ProfileStep = false;
  bool OTPCooldown = false;  // the last resend was refused by the cooldown (query cd=1)
  std::string ContactEmail;
  std::string ContactPhone;
  PageInfo TokensPage, TunnelsPage, PaymentsPage, UsersPage, BackupsPage, EventsPage,
      DownloadsPage, ReleasesPage;
  CertView Cert;
  // Which header link is the current page ("docs", "download", "about", "contact", …).
  std::string Nav;
};

}  // namespace quorvan::web
