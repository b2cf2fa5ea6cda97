/*
 * Copies the home, contact and sign-in page models into view data for their templates; the time
 * argument is accepted but never read.
 */
#include "web/public_views.hpp"

#include "web/rows_view.hpp"

namespace quorvan::web {

void fill(ViewData& v, const HomePage& page, std::chrono::system_clock::time_point) {
  // Left unset at 0, which the model uses for no purchasable paid plan.
  if (page.PaidFromPrice > 0) v.set("paidFromPrice", formatRial(page.PaidFromPrice));
  v.set("activePlans", listOf(page.Plans, [&page](const store::PlanRow& p) {
    // PlanViewer{} has a null User, so these offers never carry the current or buyable flags.
    return planOffer(p, page.Names, PlanViewer{});
  }));
}

void fill(ViewData& v, const ContactPage& page, std::chrono::system_clock::time_point) {
  text(v, "contactEmail", page.Email);
  text(v, "contactPhone", page.Phone);
  if (!page.Email.empty() || !page.Phone.empty()) v.set("hasContact", true);
}

void fill(ViewData& v, const LoginPage& page, std::chrono::system_clock::time_point) {
  v.set("otpStep", page.OTPStep);
  v.set("profileStep", page.ProfileStep);
  v.set("otpCooldown", page.OTPCooldown);
  text(v, "otpPhone", page.OTPPhone);
  v.set("otpResendSec", std::to_string(page.OTPResendSec));
}

}  // namespace quorvan::web
