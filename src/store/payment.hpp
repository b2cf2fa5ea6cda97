#pragma once
// One attempt to buy a plan through the payment gateway: "pending" when created, "paid"
// once the gateway confirmed it and the plan was applied. "paid_unapplied" is money the
// gateway confirmed for a plan that was not applied (the buyer is blocked, or the store failed
// to apply it): the administrator must see it, and the buyer's next return tries again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/dbtime.hpp"
#include "store/user.hpp"

namespace quorvan::store {

inline constexpr std::string_view kPaymentPending = "pending";
inline constexpr std::string_view kPaymentPaid = "paid";
inline constexpr std::string_view kPaymentUnapplied = "paid_unapplied";

// How SettlePayment ended.
enum class Settlement {
  kApplied,      // marked paid, plan given
  kAlreadyPaid,  // settled before: nothing changed
  kBlocked,      // the buyer is blocked: recorded as paid_unapplied, the block kept
};

struct Payment {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  store::Plan Plan;         // slug of the plan bought
  std::int64_t Amount = 0;  // rials at the time of purchase
  std::string Authority;    // the gateway's code; empty until it answered
  std::string RefID;        // the gateway's reference after confirmation
  std::string Status;       // "pending", "paid" or "paid_unapplied"
  Time CreatedAt{};
  std::optional<Time> PaidAt;
};

}  // namespace quorvan::store
