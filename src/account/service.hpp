#pragma once
// The account rules shared by the portal and the tunnel server: which plan a user has and
// until when, what that plan allows (tunnels, tokens), buying a plan (opening the payment and
// settling the gateway's return), gifts, and blocking an account, which also closes its live
// tunnels. Every caller that applies one of these rules asks this one service, so a rule is
// written once.
//
// Threading: one Service serves every caller at once. Store calls go through the one store
// facade (its thread), gateway calls run on the service's blocking pool; settling one payment holds that payment's
// lock from finding it to applying its plan. Nothing else is shared.
// Lifetime: built once by the composition root; the store, the tunnel closer and the gateway
// client outlive it; Join() (or the destructor) waits for the work in flight.
// Failure: refusals are error values whose text is the Persian message the user is shown
// (store errors pass through as the store words them); identity errors keep their kind
// (ErrorKind::kTokenLimit).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "billing/limits.hpp"
#include "common/error.hpp"
#include "common/keyed_mutex.hpp"
#include "log/logger.hpp"
#include "store/store.hpp"
#include "zarinpal/zarinpal.hpp"

namespace quorvan {
class BlockingPool;
}  // namespace quorvan
namespace quorvan::store {
class AsyncStore;
}  // namespace quorvan::store

namespace quorvan::account {

// What the service needs of the live tunnels: closing a user's.
class TunnelCloser {
 public:
  virtual ~TunnelCloser() = default;
  // Closes every live tunnel of the user; how many there were.
  virtual boost::asio::awaitable<int> DisconnectByUser(std::int64_t userID) = 0;
};

// The plan a user has now, as the panels show it.
struct PlanState {
  billing::Limits Limits;              // what applies now (an ended plan: the default's)
  bool Expired = false;                // the stored plan has ended
  std::optional<store::PlanRow> Row;   // the stored plan's row, when it has one
};

// An administrator's plan change for one user.
struct PlanChange {
  std::int64_t UserID = 0;
  std::string Plan;       // any letter case: compared and stored normalized
  std::optional<int> Days;  // days from now (or from a later current expiry); none: not given
  std::string ExpiresAt;    // form text: "YYYY-MM-DD", or empty
};

struct GiftRequest {
  std::string Phone;  // normalized
  std::string FirstName, LastName;
  std::string Plan;       // empty: the default plan
  std::optional<int> Days;  // none: the plan's own duration
  std::string TokenName;  // trimmed; empty: "gift"
};

struct Gift {
  store::User User;  // the account, with the gifted plan
  bool Created = false;
  // The token's secret, shown once; or why there is none (kind kTokenLimit: the plan's limit).
  Result<std::string> Token;
};

class Service {
 public:
  // `pay` may be null (payments off). The store facade is the process's one way to the store.
  Service(store::AsyncStore& store, TunnelCloser& tunnels,
          std::shared_ptr<const zarinpal::Client> pay);
  // With a facade of its own over `store` (tools and tests that have no other).
  Service(store::Store& store, TunnelCloser& tunnels, std::shared_ptr<const zarinpal::Client> pay);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Cancels gateway calls in flight and waits for the work handed over so far.
  void Join();

  // Set by the owner after construction; records go to the default logger until then.
  log::Logger Log;

  // ---- limits ----
  boost::asio::awaitable<billing::Limits> LimitsOf(const store::User& user);
  boost::asio::awaitable<PlanState> PlanOf(const store::User& user);
  // Active API tokens the user may hold (0: no limit).
  boost::asio::awaitable<int> TokenLimit(const store::User& user);
  // A new API token within the user's limit (kind kTokenLimit when it is reached).
  boost::asio::awaitable<Result<store::Store::NewToken>> CreateToken(const store::User& user,
                                                                     std::string name);
  // May the user register one more tunnel (`live` running now, `subdomain` asked for, "" for
  // any)? The limits that apply, or the refusal the tunnel client is told, in order: blocked,
  // quota exhausted, too many live tunnels, fixed subdomain not allowed. The registry checks
  // the tunnel cap again under its lock when registering.
  boost::asio::awaitable<Result<billing::Limits>> AllowTunnel(const store::User& user,
                                                              std::int64_t live,
                                                              std::string subdomain);

  // ---- plans ----
  // The days a plan is given for: `days` when given, else 0 for "free" and "blocked", else
  // the plan's own duration (0 when there is no such plan).
  boost::asio::awaitable<int> PlanDurationDays(std::string plan, std::optional<int> days);
  // Gives the user the plan: for the given days, until the end of the given local day, for
  // the plan's own duration when it changes, or keeping the expiry when it stays. Blocking
  // also closes the user's live tunnels.
  boost::asio::awaitable<Status> SetPlan(PlanChange change);
  // A plan and an API token for a phone number, creating the account when it has none. Fails
  // when no plan was given; a refused token still leaves the plan given.
  boost::asio::awaitable<Result<Gift>> GiveGift(GiftRequest gift);

  // ---- purchase ----
  bool PaymentsEnabled() const { return zarinpal::Configured(pay_.get()); }
  // "scheme://host" of the gateway's payment page ("" when payments are off).
  std::string PaymentOrigin() const;
  // The plan the user may buy now: `slug`, or the first plan for sale when it is empty.
  boost::asio::awaitable<Result<store::PlanRow>> ChoosePurchase(const store::User& user,
                                                                std::string slug);
  // Records the payment and opens it at the gateway; the page the buyer is sent to.
  boost::asio::awaitable<Result<std::string>> StartPurchase(const store::User& user,
                                                            store::PlanRow plan,
                                                            std::string callbackURL,
                                                            std::string description);
  // Applies the gateway's confirmed return of `authority`: verifies it with the gateway
  // (unless settled before) and gives the plan in the same store transaction that marks it
  // paid. The bought plan's slug.
  boost::asio::awaitable<Result<std::string>> SettlePurchase(std::string authority);

 private:
  Result<std::string> settle(const std::string& authority);

  std::unique_ptr<store::AsyncStore> ownStore_;  // only when given a bare Store
  store::AsyncStore& store_;
  TunnelCloser& tunnels_;
  std::shared_ptr<const zarinpal::Client> pay_;
  // Gateway returns of one payment (keyed by authority) one at a time, from finding the
  // payment to applying its plan, so two returns of it cannot both find it pending; returns of
  // other payments do not wait behind a slow gateway call.
  KeyedMutex payLocks_;
  std::stop_source stop_;
  std::unique_ptr<BlockingPool> blocking_;
};

// "YYYY-MM-DD" (Gregorian, two-digit month and day) as 23:59:59 of that day in the server's
// local time zone; nullopt for anything else, impossible dates included.
std::optional<std::chrono::system_clock::time_point> EndOfLocalDay(std::string_view date);

}  // namespace quorvan::account
