#pragma once
// What the site shell (layout.html and the panels' shared banners and account box) shows around
// every page, and the site facts the shell loads once per request for the page that fills it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "billing/limits.hpp"
#include "store/store.hpp"
#include "web/format.hpp"

namespace quorvan::web {

// The one-time messages of the action that led to a page.
struct PageMessages {
  std::string Flash;     // done (the panels' banner)
  std::string OK;        // done (the public forms' line)
  std::string Error;
  std::string Warning;   // done, with something the visitor should still look at
  std::string NewToken;  // a secret shown once
};

struct ShellView {
  std::optional<store::User> User;
  billing::Limits Limits;  // the signed-in user's, for the account box's plan label
  PlanNames Names;         // empty until the page loads the plans
  std::string Title;
  // Which header link is the current page ("docs", "download", "about", "contact", …).
  std::string Nav;
  std::string Domain;
  std::string Scheme;
  std::string ClientCommand;  // client_command.hpp
  PageMessages Messages;
  // Site facts some pages show; the shell loads them so that no area asks again.
  std::string ContactEmail;
  std::string ContactPhone;
  bool PayEnabled = false;
  bool S3Ready = false;
};

// The plan lists of a page: all plans, the active ones, and the lowest price of a purchasable
// paid plan (0: none).
struct PlanLists {
  std::vector<store::PlanRow> All;
  std::vector<store::PlanRow> Active;
  std::int64_t PaidFromPrice = 0;
};

}  // namespace quorvan::web
