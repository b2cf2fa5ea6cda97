#pragma once
// The rows and cards several pages show, each built by one function so that the user panel,
// the dashboard and the user pages show the same facts the same way.

#include <chrono>
#include <string>

#include "registry/registry.hpp"
#include "store/store.hpp"
#include "web/format.hpp"
#include "web/view.hpp"

namespace quorvan::web {

// One live tunnel (its owner, address, transport, peer, since when).
ViewData tunnelRow(const registry::TunnelInfo& t);
// One API token (name, prefix, when made, whether revoked).
ViewData tokenRow(const store::APIToken& t);
// One payment (plan by name, amount, state, reference, when).
ViewData paymentRow(const store::Payment& p, const PlanNames& names);

// The columns of a payments table (partials/payments-table.html) beside number, amount and
// state.
struct PaymentColumns {
  bool User = false;        // the payer, linked to their page
  bool Plan = false;
  bool Ref = false;         // the gateway's reference
  bool StatusChip = false;  // a paid payment whose plan was not applied stands out
  std::string When;         // the time column's heading; empty: no time column
  std::string Empty;        // what an empty table says
};
ViewData paymentColumns(const PaymentColumns& cols);

// Who looks at a plan offer: a signed-in user may find it current or buyable.
struct PlanViewer {
  const store::User* User = nullptr;  // null: a visitor
  bool PlanExpired = false;
  bool PayEnabled = false;
};
// A plan as offered on the home page and in the user panel.
ViewData planOffer(const store::PlanRow& p, const PlanNames& names, const PlanViewer& viewer);
// A plan as the administrator manages it: its facts, badges and edit form values.
ViewData planAdminCard(const store::PlanRow& p, const PlanNames& names);

}  // namespace quorvan::web
