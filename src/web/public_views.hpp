#pragma once
// The view models of the public pages and the sign-in page. The docs and about pages show only
// the shell's data and have none.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "web/format.hpp"
#include "web/view.hpp"

namespace quorvan::web {

// home.html: the active plans and the lowest paid price.
struct HomePage {
  std::vector<store::PlanRow> Plans;
  PlanNames Names;
  std::int64_t PaidFromPrice = 0;  // 0: no purchasable paid plan
};

// contact.html: the site's contact details.
struct ContactPage {
  std::string Email;
  std::string Phone;
};

// login.html: which step of the sign-in the visitor is at.
struct LoginPage {
  bool OTPStep = false;
  std::string OTPPhone;
  int OTPResendSec = 0;
  bool ProfileStep = false;
  bool OTPCooldown = false;  // the last resend was refused by the cooldown
};

void fill(ViewData& v, const HomePage& page, std::chrono::system_clock::time_point now);
void fill(ViewData& v, const ContactPage& page, std::chrono::system_clock::time_point now);
void fill(ViewData& v, const LoginPage& page, std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
