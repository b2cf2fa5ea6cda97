/*
 * Account operations: plan limits and state, API tokens, permission to open tunnels, plan changes
 * and gifts, and online plan purchase through the payment gateway. Store steps run through
 * AsyncStore: awaited with Call from coroutines, or blocking with Wait from the settlement, which
 * runs on the two-thread BlockingPool with the gateway calls. Gateway jobs get stop tokens from
 * one stop source that Join requests before joining the pool and then any store the service owns.
 * Settlement holds a lock keyed by the payment's authority for its whole run.
 */
#include "account/service.hpp"

#include <ctime>

#include "common/blocking.hpp"
#include "store/async_store.hpp"

namespace quorvan::account {

namespace asio = boost::asio;

namespace {

// Failure texts shown to users; kBlockedTunnels is the one in English, returned with
// ErrorKind::kBlocked by AllowTunnel.
constexpr std::string_view kPaymentNotFound = "پرداخت پیدا نشد";
constexpr std::string_view kPaymentsOff = "پرداخت هنوز فعال نیست. با ادمین تماس بگیرید.";
constexpr std::string_view kBlockedPurchase =
    "حساب شما مسدود است و نمی‌توانید پلن بخرید. با ادمین تماس بگیرید.";
constexpr std::string_view kBlockedReturn =
    "حساب شما مسدود است؛ این پرداخت تأیید و اعمال نشد. با ادمین تماس بگیرید.";
constexpr std::string_view kBlockedTunnels = "account is blocked from creating tunnels";

// The gateway took the money and the plan was not applied: the buyer gets the reference to
// give the administrator, who sees the payment as paid but not applied.
std::string paidNotApplied(std::string_view ref, bool blocked) {
  // The reference goes in as given; blocked chooses which of two reasons follows it.
  return "پرداخت با کد پیگیری " + std::string(ref) + " انجام شد اما " +
         (blocked ? "حساب شما مسدود است و پلن فعال نشد" : "فعالسازی پلن ناموفق بود") +
         ". با ادمین تماس بگیرید.";
}

// A price of zero or less keeps a plan out of online sale even when it is active and purchasable.
bool forSale(const store::PlanRow& p) { return p.Active && p.Purchasable && p.PriceRials > 0; }

// These two plans get no duration from PlanDurationDays and take no expiry date in SetPlan.
bool freeOrBlocked(std::string_view plan) {
  return plan == store::kPlanFree || plan == store::kPlanBlocked;
}

// Only ASCII digits pass, which is what lets the std::stoi calls in EndOfLocalDay never throw.
bool twoDigits(std::string_view s) {
  return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9';
}

}  // namespace

// Returns 23:59:59 local time on the given day, or nothing for any text that is not an existing
// calendar day.
std::optional<std::chrono::system_clock::time_point> EndOfLocalDay(std::string_view date) {
  // Exactly YYYY-MM-DD.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  // The year's four characters are checked here, month and day by twoDigits, so each stoi below
  // sees digits only.
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  }
  if (!twoDigits(date.substr(5, 2)) || !twoDigits(date.substr(8, 2))) return std::nullopt;
  const int year = std::stoi(std::string(date.substr(0, 4)));
  const int month = std::stoi(std::string(date.substr(5, 2)));
  const int day = std::stoi(std::string(date.substr(8, 2)));
  // Month range and a day of at least 1 are checked by hand; ymd.ok() then refuses a day past its
  // month's length, such as February 30, or February 29 outside a leap year.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;  // whatever the zone's rule is on that day
  const std::time_t t = std::mktime(&tm);
  // mktime signals failure with -1.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Uses an AsyncStore it is given; the pool of two threads carries gateway calls and settlements.
Service::Service(store::AsyncStore& store, TunnelCloser& tunnels,
                 std::shared_ptr<const zarinpal::Client> pay)
    : store_(store),
      tunnels_(tunnels),
      pay_(std::move(pay)),
      blocking_(std::make_unique<BlockingPool>(2)) {}

// Wraps a plain Store in an AsyncStore of its own, which store_ then refers to and Join joins.
Service::Service(store::Store& store, TunnelCloser& tunnels,
                 std::shared_ptr<const zarinpal::Client> pay)
    : ownStore_(std::make_unique<store::AsyncStore>(store)),
      store_(*ownStore_),
      tunnels_(tunnels),
      pay_(std::move(pay)),
      blocking_(std::make_unique<BlockingPool>(2)) {}

// Joining here stops the pool's threads, whose jobs reach into this object, before its members go.
Service::~Service() { Join(); }

void Service::Join() {
  // Requested first, so gateway jobs holding tokens from this source see the stop while the pool
  // is being joined.
  stop_.request_stop();
  // Gateway work first: a settlement in flight still has store steps to hand over.
  blocking_->Join();
  if (ownStore_) ownStore_->Join();
}

asio::awaitable<billing::Limits> Service::LimitsOf(const store::User& user) {
  co_return co_await store_.Call(&store::Store::LimitsForUserPlan, user);
}

// A blocked account gets only its limits: Expired stays at its default and Row empty. A plan whose
// row is missing also leaves Row empty.
asio::awaitable<PlanState> Service::PlanOf(const store::User& user) {
  PlanState state;
  state.Limits = co_await store_.Call(&store::Store::LimitsForUserPlan, user);
  if (user.Plan == store::kPlanBlocked) co_return state;
  state.Expired = co_await store_.Call(&store::Store::UserPlanExpired, user);
  if (auto row = co_await store_.Call(&store::Store::GetPlanBySlug, user.Plan)) {
    state.Row = std::move(*row);
  }
  co_return state;
}

asio::awaitable<int> Service::TokenLimit(const store::User& user) {
  // The plan in effect decides, as for tunnels: an ended plan, or one whose row is gone, gives
  // the default plan's limit; a blocked account has no tokens to limit.
  const billing::Limits limits = co_await LimitsOf(user);
  co_return static_cast<int>(limits.TokenLimit);
}

// The plan's token limit is handed to the store together with the request.
asio::awaitable<Result<store::Store::NewToken>> Service::CreateToken(const store::User& user,
                                                                     std::string name) {
  const int limit = co_await TokenLimit(user);
  co_return co_await store_.Call(&store::Store::CreateAPIToken, user.ID, name,
                                  static_cast<std::int64_t>(limit));
}

asio::awaitable<Result<billing::Limits>> Service::AllowTunnel(const store::User& user,
                                                             std::int64_t live,
                                                             std::string subdomain) {
  // Blocked is refused before any limits are read; otherwise CheckRegister weighs the live tunnel
  // count, the subdomain and the bytes used against the plan.
  if (user.Plan == store::kPlanBlocked) co_return Fail(std::string(kBlockedTunnels), ErrorKind::kBlocked);
  const billing::Limits limits = co_await LimitsOf(user);
  if (auto ok = billing::CheckRegister(limits, live, subdomain, user.BytesUsed); !ok) {
    co_return Fail(ok.error());
  }
  co_return limits;
}

// Given days win, even for free or blocked; otherwise free and blocked get 0, a paid plan its
// row's DurationDays (30 for a 30-day plan), and an unknown slug 0.
asio::awaitable<int> Service::PlanDurationDays(std::string plan, std::optional<int> days) {
  if (days) co_return *days;
  if (freeOrBlocked(plan)) co_return 0;
  auto row = co_await store_.Call(&store::Store::GetPlanBySlug, plan);
  co_return row ? static_cast<int>(row->DurationDays) : 0;
}

asio::awaitable<Status> Service::SetPlan(PlanChange change) {
  // Compared and stored as every slug is: "Blocked" blocks.
  const std::string plan = store::normalizePlanSlug(change.Plan);
  // Blocked skips ValidUserPlan, so it is accepted whether or not the store lists it.
  bool valid = plan == store::kPlanBlocked;
  if (!valid) valid = co_await store_.Call(&store::Store::ValidUserPlan, plan);
  if (!valid) co_return Fail("پلن نامعتبر");
  // The store's updates would pass silently over an id that names nobody.
  auto user = co_await store_.Call(&store::Store::GetUser, change.UserID);
  if (!user) co_return Fail("کاربر پیدا نشد");

  Status stored;
  // An expiry date counts only for a paid plan; for free or blocked it is ignored.
  if (change.ExpiresAt.empty() || freeOrBlocked(plan)) {
    // Explicit days reassign the plan for that many days.
    if (change.Days) {
      stored = co_await store_.Call(&store::Store::AssignUserPlan, change.UserID, plan, *change.Days);
    } else if (user->Plan != plan || freeOrBlocked(plan)) {
      const int planDays = co_await PlanDurationDays(plan, std::nullopt);
      stored = co_await store_.Call(&store::Store::AssignUserPlan, change.UserID, plan, planDays);
    } else {
      // The same paid plan with nothing else asked: the expiry stays as it is.
      stored = co_await store_.Call(&store::Store::SetUserPlan, change.UserID, plan);
    }
  } else {
    // The plan ends at the last second of that local day.
    const auto end = EndOfLocalDay(change.ExpiresAt);
    if (!end) co_return Fail("تاریخ انقضا نامعتبر");
    stored = co_await store_.Call(&store::Store::SetUserPlanUntil, change.UserID, plan,
                                   std::optional<store::Time>(*end));
  }
  // On a store failure the tunnels are left open.
  if (!stored) co_return stored;
  // Live tunnels are closed only after the block is stored, and how many were closed goes to the
  // log.
  if (plan == store::kPlanBlocked) {
    const int closed = co_await tunnels_.DisconnectByUser(change.UserID);
    Log.Info("user blocked", {{"user_id", change.UserID}, {"tunnels_closed", closed}});
  }
  co_return Status{};
}

asio::awaitable<Result<Gift>> Service::GiveGift(GiftRequest request) {
  std::string plan = store::normalizePlanSlug(request.Plan);
  // An empty slug takes the store's default plan, and free when that lookup fails or gives an
  // empty slug.
  if (plan.empty()) {
    auto fallback = co_await store_.Call(&store::Store::DefaultPlanSlug);
    plan = fallback && !fallback->empty() ? *fallback : std::string(store::kPlanFree);
  }
  // The fallback is checked like any requested plan.
  if (!co_await store_.Call(&store::Store::ValidUserPlan, plan)) co_return Fail("پلن نامعتبر");
  if (request.TokenName.empty()) request.TokenName = "gift";
  const int days = co_await PlanDurationDays(plan, request.Days);
  auto granted = co_await store_.Call(&store::Store::EnsureUserForGift, request.Phone,
                                       request.FirstName, request.LastName, plan, days);
  if (!granted) co_return Fail(granted.error());

  Gift gift;
  gift.User = std::move(granted->user);
  // Set here so that CreateToken reads the limit of the plan just granted.
  gift.User.Plan = plan;
  gift.Created = granted->created;
  auto created = co_await CreateToken(gift.User, request.TokenName);
  // A token failure still returns the gift: the account stands and Token carries the error.
  if (!created) {
    gift.Token = Fail(created.error());
    co_return gift;
  }
  gift.Token = std::move(created->Token);
  Log.Info("gift token created",
           {{"user_id", gift.User.ID}, {"plan", plan}, {"new_account", gift.Created}});
  co_return gift;
}

// Empty when payments are off.
std::string Service::PaymentOrigin() const {
  if (!PaymentsEnabled()) return {};
  const std::string payPage = pay_->startPayURL("");
  const auto sep = payPage.find("://");
  const auto end = sep == std::string::npos ? sep : payPage.find('/', sep + 3);
  return payPage.substr(0, end);
}

asio::awaitable<Result<store::PlanRow>> Service::ChoosePurchase(const store::User& user,
                                                               std::string slug) {
  if (user.Plan == store::kPlanBlocked) co_return Fail(std::string(kBlockedPurchase));
  if (!PaymentsEnabled()) co_return Fail(std::string(kPaymentsOff));
  // No slug picks the first for-sale plan in ListPlans order; a failed listing leaves the slug
  // empty, and the request then fails below.
  if (slug.empty()) {
    if (auto active = co_await store_.Call(&store::Store::ListPlans, true)) {
      for (const auto& p : *active) {
        if (forSale(p)) {
          slug = p.Slug;
          break;
        }
      }
    }
  }
  std::optional<store::PlanRow> plan;
  if (!slug.empty()) {
    if (auto row = co_await store_.Call(&store::Store::GetPlanBySlug, slug)) plan = std::move(*row);
  }
  // forSale is checked again, as a slug given by the buyer may name any plan.
  if (!plan || !forSale(*plan)) co_return Fail("پلن انتخابشده برای خرید آنلاین در دسترس نیست");
  // A plan that has ended can be bought again: the renewal runs from now.
  if (user.Plan == plan->Slug) {
    const bool ended = co_await store_.Call(&store::Store::UserPlanExpired, user);
    if (!ended) co_return Fail("همین پلن الان فعال است");
  }
  co_return std::move(*plan);
}

asio::awaitable<Result<std::string>> Service::StartPurchase(const store::User& user,
                                                            store::PlanRow plan,
                                                            std::string callbackURL,
                                                            std::string description) {
  if (!PaymentsEnabled()) co_return Fail(std::string(kPaymentsOff));
  // The payment row exists before the gateway is asked; a gateway failure returns its error and
  // the row is not removed here.
  auto payment =
      co_await store_.Call(&store::Store::CreatePayment, user.ID, plan.Slug, plan.PriceRials);
  if (!payment) co_return Fail(payment.error());
  // The job takes copies of the client pointer, stop token and texts, so it does not read the
  // request's arguments after this coroutine moves on.
  auto job = [pay = pay_, stop = stop_.get_token(), amount = plan.PriceRials,
              callback = std::move(callbackURL), description = std::move(description)] {
    return pay->Request(stop, amount, callback, description);
  };
  auto opened = co_await blocking_->Run(std::move(job));
  if (!opened) co_return Fail(opened.error());
  // Without the stored authority the return cannot be matched; the buyer is sent on anyway,
  // as the gateway already holds the payment.
  if (auto stored = co_await store_.Call(&store::Store::SetPaymentAuthority, payment->ID,
                                          opened->Authority);
      !stored) {
    Log.Error("payment authority not stored", {{"err", stored.error()}, {"payment_id", payment->ID}});
  }
  Log.Info("payment started", {{"payment_id", payment->ID}, {"user_id", user.ID}, {"plan", plan.Slug}});
  co_return std::move(opened->PayURL);
}

asio::awaitable<Result<std::string>> Service::SettlePurchase(std::string authority) {
  // settle blocks on the gateway and on store_.Wait, so it runs on the pool; it captures this,
  // which the destructor's Join keeps valid.
  auto job = [this, authority = std::move(authority)] { return settle(authority); };
  co_return co_await blocking_->Run(std::move(job));
}

Result<std::string> Service::settle(const std::string& authority) {
  // Two returns with one authority run one after the other, the second reading the payment after
  // the first's store steps.
  const KeyedMutex::Guard held = payLocks_.Lock(authority);
  auto payment = store_.Wait(&store::Store::GetPaymentByAuthority, authority);
  if (!payment) return Fail(std::string(kPaymentNotFound));
  std::string ref = payment->RefID;
  if (payment->Status == store::kPaymentPending) {
    // A blocked buyer's payment is not confirmed with the gateway at all: no plan will come of
    // it, so the money is not taken for one.
    auto buyer = store_.Wait(&store::Store::GetUser, payment->UserID);
    // Only a found and blocked buyer stops here; a failed lookup of the buyer goes on to
    // verification.
    if (buyer && buyer->Plan == store::kPlanBlocked) return Fail(std::string(kBlockedReturn));
    // pay_ is taken as given by the constructors and may be null.
    if (!pay_) return Fail(std::string(kPaymentsOff));
    // A verified payment's reference replaces the stored RefID.
    auto verified = pay_->Verify(stop_.get_token(), payment->Amount, authority);
    if (!verified) return Fail(verified.error().Message());
    ref = std::move(*verified);
  }
  // A paid payment skips straight to success; any status other than pending or paid is settled
  // again with the stored RefID and no new verification.
  if (payment->Status != store::kPaymentPaid) {
    const log::Logger log = Log.With({{"payment_id", payment->ID},
                                      {"user_id", payment->UserID},
                                      {"plan", payment->Plan},
                                      {"authority", authority},
                                      {"ref_id", ref}});
    auto settled = store_.Wait(&store::Store::SettlePayment, payment->ID, ref);
    if (!settled) {
      // The gateway has the money: keep that where the administrator looks, and in the log
      // in case the store cannot take even this.
      log.Error("payment confirmed but plan not applied", {{"err", settled.error()}});
      // Recording that the money was taken without a plan is attempted even though the settlement
      // just failed; its own failure goes only to the log.
      if (auto marked = store_.Wait(&store::Store::MarkPaymentUnapplied, payment->ID, ref); !marked) {
        log.Error("confirmed payment not recorded", {{"err", marked.error()}});
      }
      return Fail(paidNotApplied(ref, false));
    }
    // The plan was not applied for a blocked account while the money was taken, so the buyer gets
    // the reference.
    if (*settled == store::Settlement::kBlocked) {
      log.Warn("payment confirmed for a blocked account; plan not applied");
      return Fail(paidNotApplied(ref, true));
    }
    // A settlement result other than applied or blocked still ends in success, without this log
    // line.
    if (*settled == store::Settlement::kApplied) log.Info("payment verified");
  }
  // The plan slug is the result, also for a payment already paid, so a repeated return succeeds.
  return payment->Plan;
}

}  // namespace quorvan::account
