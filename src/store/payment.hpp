#pragma once
// One attempt to buy a plan through the payment gateway: "pending" when created, "paid"
// once the gateway confirmed it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/dbtime.hpp"
#include "store/user.hpp"

namespace quorvan::store {

inline constexpr std::string_view kPaymentPending = "pending";
inline constexpr std::string_view kPaymentPaid = "paid";

struct Payment {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  store::Plan Plan;         // slug of the plan bought
  std::int64_t Amount = 0;  // rials at the time of purchase
  std::string Authority;    // the gateway's code; empty until it answered
  std::string RefID;        // the gateway's reference after confirmation
  std::string Status;       // "pending" or "paid"
  Time CreatedAt{};
  std::optional<Time> PaidAt;
};

}  // namespace quorvan::store
