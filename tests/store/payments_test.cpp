// Payments through their life, the two listings, and contact messages.

#include <barrier>

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

class PaymentsTest : public StoreTest {
 protected:
  // The base SetUp runs first so that store_ exists. When Stopped() then reports true, no users
  // are created and alice_ and bob_ stay 0.
  void SetUp() override {
    StoreTest::SetUp();
    if (Stopped()) return;
    auto a = store_->CreateUserPhone("09120000001", "A", "A", "user", "free");
    auto b = store_->CreateUserPhone("09120000002", "B", "B", "user", "free");
    // A fatal assertion here ends SetUp, and gtest then skips the test body. No test below runs
    // with a missing user.
    ASSERT_TRUE(a && b);
    alice_ = a->ID;
    bob_ = b->ID;
  }
  // These are the row ids of the two free-plan users. The tests read them from here rather than
  // assuming particular id values.
  std::int64_t alice_ = 0, bob_ = 0;
};

TEST_P(PaymentsTest, Lifecycle) {
  auto p = store_->CreatePayment(alice_, "pro", 4900000);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Status, "pending");
  EXPECT_EQ(p->Authority, "");
  EXPECT_EQ(p->RefID, "");
  EXPECT_FALSE(p->PaidAt.has_value());
  // CreatedAt is compared with the test clock floored to whole seconds. The store therefore keeps
  // second precision and takes its time from the injected clock rather than wall time.
  EXPECT_EQ(p->CreatedAt, std::chrono::floor<std::chrono::seconds>(clock_.Now()));

  auto mine = store_->ListUserPayments(alice_);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].ID, p->ID);
  EXPECT_EQ((*mine)[0].Status, "pending");
  EXPECT_EQ((*mine)[0].Plan, "pro");
  EXPECT_EQ((*mine)[0].Amount, 4900000);

  QV_ASSERT_OK(store_->SetPaymentAuthority(p->ID, "A0000001"));
  QV_ASSERT_OK(store_->SetPaymentAuthority(9999, "nowhere"));  // no row: not an error
  auto found = store_->GetPaymentByAuthority("A0000001");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->ID, p->ID);

  // The clock moves 3 minutes before the first MarkPaymentPaid and 1 more before the second.
  // PaidAt is expected to equal the later time, so the second call overwrites the time as well as
  // RefID.
  clock_.Advance(std::chrono::minutes(3));
  QV_ASSERT_OK(store_->MarkPaymentPaid(p->ID, "REF1"));
  clock_.Advance(std::chrono::minutes(1));
  QV_ASSERT_OK(store_->MarkPaymentPaid(p->ID, "REF2"));  // a second call overwrites
  auto paid = store_->GetPaymentByAuthority("A0000001");
  ASSERT_TRUE(paid.has_value());
  EXPECT_EQ(paid->Status, "paid");
  EXPECT_EQ(paid->RefID, "REF2");
  EXPECT_EQ(paid->PaidAt, std::chrono::floor<std::chrono::seconds>(clock_.Now()));

  // An authority that was never stored gives an error of kind kNoRow, not an empty Payment.
  auto unknown = store_->GetPaymentByAuthority("never-stored");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrorKind::kNoRow));
}

TEST_P(PaymentsTest, ListsAreNewestFirstAndBounded) {
  // Even i goes to alice and odd i to bob, with Amount = i. That makes amount 59 (bob's) the
  // newest payment and 58 alice's newest.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store_->CreatePayment(i % 2 == 0 ? alice_ : bob_, "pro", i).has_value());
  }
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // Limits 0 and -1 both return 50, so a non-positive limit means a cap of 50. A limit of 100
  // exceeds the 60 rows, so all 60 come back.
  const Case cases[] = {{0, 50}, {-1, 50}, {10, 10}, {100, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto all = store_->ListPayments(c.limit);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), c.want);
    // Every case starts at amount 59 with strictly falling ids, which shows the newest payment
    // comes first whatever the limit.
    EXPECT_EQ(all->front().Amount, 59);
    for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1].ID, (*all)[i].ID);
  }
  auto mine = store_->ListUserPayments(alice_);
  ASSERT_TRUE(mine.has_value());
  // Alice owns 30 of the 60 payments (i = 0, 2, …, 58), yet only 20 come back. The per-user
  // listing is capped at 20 and starts at her newest, amount 58.
  ASSERT_EQ(mine->size(), 20u);
  EXPECT_EQ(mine->front().Amount, 58);
  for (const auto& p : *mine) EXPECT_EQ(p.UserID, alice_);
}

// Settling: marking paid and giving the plan happen together or not at all, and never
// unblock anyone.
class SettleTest : public PaymentsTest {
 protected:
  // Adds a purchasable "gold" plan lasting 30 days. pay() buys it, and SettlePayment grants it.
  void SetUp() override {
    PaymentsTest::SetUp();
    if (Stopped()) return;
    PlanRow gold;
    gold.Slug = "gold";
    gold.NameFA = "طلایی";
    gold.PriceRials = 990000;
    gold.Purchasable = true;
    gold.DurationDays = 30;
    ASSERT_TRUE(store_->CreatePlan(gold).has_value());
  }
  // Creates a pending gold payment for user. A failure is recorded as non-fatal, and a default
  // Payment is returned so the calling test can still report its own checks.
  Payment pay(std::int64_t user) {
    auto p = store_->CreatePayment(user, "gold", 990000);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Payment{});
  }
  // Reads status and ref_id joined by '/' straight from the table on an inspection connection.
  // "pending/" therefore means pending with an empty ref_id.
  std::string status(std::int64_t payment) {
    auto conn = Inspect();
    auto row = conn->Query("SELECT status || '/' || ref_id FROM payments WHERE id=?", payment);
    EXPECT_TRUE(row && *row->Step());
    return row ? row->Text(0) : "";
  }
  // A failed lookup yields a default User, so later comparisons fail instead of dereferencing an
  // error.
  User user(std::int64_t id) { return store_->GetUser(id).value_or(User{}); }
};

TEST_P(SettleTest, AppliesOnceAndNeverUnblocks) {
  const Time now = clock_.Now();
  const Time inThirtyDays = std::chrono::floor<std::chrono::seconds>(now + std::chrono::days(30));
  struct Case {
    const char* name;
    const char* planBefore;
    Settlement want;
    const char* wantStatus;
    const char* wantPlan;
  };
  // "blocked" in either case returns kBlocked. The payment is stored as paid_unapplied with its
  // ref, and the user's plan text is left exactly as it was.
  const Case cases[] = {
      {"applied", "free", Settlement::kApplied, "paid/R1", "gold"},
      {"blocked stays blocked", "blocked", Settlement::kBlocked, "paid_unapplied/R1", "blocked"},
      {"blocked in another case", "Blocked", Settlement::kBlocked, "paid_unapplied/R1", "Blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Inspect();
    // Each case first resets alice's plan and expiry by raw SQL and then buys a new payment. The
    // cases therefore start from the same state whatever the previous case did.
    QV_ASSERT_OK(conn->Run("UPDATE users SET plan=?, plan_expires_at=NULL WHERE id=?", c.planBefore,
                           alice_));
    const Payment p = pay(alice_);
    auto settled = store_->SettlePayment(p.ID, "R1");
    ASSERT_TRUE(settled.has_value()) << settled.error().Message();
    EXPECT_EQ(*settled, c.want);
    EXPECT_EQ(status(p.ID), c.wantStatus);
    EXPECT_EQ(user(alice_).Plan, c.wantPlan);
    // A second settlement of a paid payment changes nothing.
    if (c.want == Settlement::kApplied) {
      // The expiry is now plus gold's 30 days, floored to seconds. An hour later a second
      // settlement with ref R2 returns kAlreadyPaid and keeps ref R1 and the same expiry, so
      // nothing is extended. value_or(kBlocked) turns an error into a visible mismatch.
      EXPECT_EQ(user(alice_).PlanExpiresAt, inThirtyDays);
      clock_.Advance(std::chrono::hours(1));
      EXPECT_EQ(store_->SettlePayment(p.ID, "R2").value_or(Settlement::kBlocked),
                Settlement::kAlreadyPaid);
      EXPECT_EQ(status(p.ID), "paid/R1");
      EXPECT_EQ(user(alice_).PlanExpiresAt, inThirtyDays);
      // Rewinds the clock so any later case computes from the same starting time.
      clock_.Set(now);
    }
  }
  // Settling an id with no payment row is an error of kind kNoRow.
  auto missing = store_->SettlePayment(424242, "R");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRow));
}

// Two servers confirming the same payment at once (the buyer's return and a retry through
// another node): the plan is given once, never extended twice.
TEST_P(SettleTest, RacingSettlementsFromTwoStoresApplyOnce) {
  // A second Store on the same database shares the test clock. Both stores therefore compute the
  // same 30-day expiry.
  auto opened = OpenAnother(Options{clock_.AsClock()});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::unique_ptr<Store> other = std::move(*opened);
  const Time inThirtyDays =
      std::chrono::floor<std::chrono::seconds>(clock_.Now() + std::chrono::days(30));
  auto conn = Inspect();
  for (int round = 0; round < 10; ++round) {
    QV_ASSERT_OK(conn->Run("UPDATE users SET plan='free', plan_expires_at=NULL WHERE id=?", alice_));
    const Payment p = pay(alice_);
    // The two-party barrier releases both threads together so their transactions overlap. The race
    // is repeated ten times with a new payment each round.
    std::barrier start(2);
    std::atomic<int> applied{0}, already{0};
    // Errors count as neither outcome. Applied == 1 and already == 1 thus also prove that neither
    // settlement failed.
    auto settle = [&](Store* s) {
      start.arrive_and_wait();
      auto r = s->SettlePayment(p.ID, "R");
      if (r && *r == Settlement::kApplied) ++applied;
      if (r && *r == Settlement::kAlreadyPaid) ++already;
    };
    std::thread a(settle, store_.get()), b(settle, other.get());
    a.join();
    b.join();
    ASSERT_EQ(applied.load(), 1);
    ASSERT_EQ(already.load(), 1);
    // The expiry equals one 30-day grant from the unchanged clock. Two applications would have
    // extended it twice.
    ASSERT_EQ(user(alice_).PlanExpiresAt, inThirtyDays);
  }
}

TEST_P(SettleTest, AFailedSettlementChangesNothingAndIsRecordedAsUnapplied) {
  const Payment p = pay(bob_);
  // The plan assignment fails inside the transaction; the payment must not be left "paid".
  auto conn = Inspect();
  // The trigger fires on any update of users.plan and aborts with a known message. PostgreSQL
  // needs a plpgsql function behind it, while SQLite raises inline.
  QV_ASSERT_OK(conn->Exec(
      Postgres() ? "CREATE FUNCTION refuse_plan() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$BEGIN RAISE EXCEPTION 'disk on fire'; END$$; "
                   "CREATE TRIGGER refuse_plan BEFORE UPDATE OF plan ON users "
                   "FOR EACH ROW EXECUTE FUNCTION refuse_plan()"
                 : "CREATE TRIGGER refuse_plan BEFORE UPDATE OF plan ON users "
                   "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"));
  auto failed = store_->SettlePayment(p.ID, "R9");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("disk on fire"), std::string::npos);
  // The payment is still pending with an empty ref and the plan is still free. The status change
  // was rolled back together with the failed plan update.
  EXPECT_EQ(status(p.ID), "pending/");
  EXPECT_EQ(user(bob_).Plan, "free");

  // What the portal records for the administrator when that happens.
  QV_ASSERT_OK(store_->MarkPaymentUnapplied(p.ID, "R9"));
  // MarkPaymentUnapplied sets the status and ref and gives the payment a PaidAt. That time is kept
  // to check that a later settlement does not replace it.
  EXPECT_EQ(status(p.ID), "paid_unapplied/R9");
  auto listed = store_->ListPayments(0);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->front().Status, "paid_unapplied");
  ASSERT_TRUE(listed->front().PaidAt.has_value());
  const Time firstPaid = *listed->front().PaidAt;

  // Once the store works again the buyer's next return applies it, keeping the first payment
  // time.
  QV_ASSERT_OK(conn->Exec(Postgres() ? "DROP TRIGGER refuse_plan ON users" : "DROP TRIGGER refuse_plan"));
  // Five minutes pass, so a rewritten PaidAt would differ from firstPaid.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(store_->SettlePayment(p.ID, "R9").value_or(Settlement::kBlocked), Settlement::kApplied);
  EXPECT_EQ(status(p.ID), "paid/R9");
  EXPECT_EQ(user(bob_).Plan, "gold");
  EXPECT_EQ(store_->ListPayments(0)->front().PaidAt, firstPaid);
  // A paid payment is never marked unapplied afterwards.
  QV_ASSERT_OK(store_->MarkPaymentUnapplied(p.ID, "R9"));
  EXPECT_EQ(status(p.ID), "paid/R9");
}

TEST_P(PaymentsTest, ContactMessages) {
  struct Case {
    const char *name, *email, *phone, *body;
  };
  // Each refused case has one required field empty after trimming: the name, the email (a single
  // space) or the body (spaces and a newline). The phone is never required.
  const Case refused[] = {
      {"", "a@b.c", "1", "hi"},
      {"Ali", " ", "1", "hi"},
      {"Ali", "a@b.c", "1", "   \n "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    QV_EXPECT_ERR(store_->InsertContactMessage(c.name, c.email, c.phone, c.body, "127.0.0.1"),
                  "name, email, and message required");
  }
  auto conn = Inspect();
  // The refusals left no rows behind.
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM contact_messages"), 0);

  // Surrounding spaces are trimmed from the stored name, email and body. The empty phone and empty
  // IP are stored as empty strings. created_at is UTC text ending in Z and equals a fixed value,
  // which holds only if the time comes from the test clock.
  auto id = store_->InsertContactMessage(" Ali ", " a@b.c ", "", " Hello ", "");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto row = conn->Query(
      "SELECT name, email, phone, body, ip, created_at FROM contact_messages WHERE id=?", *id);
  ASSERT_TRUE(row && *row->Step());
  EXPECT_EQ(row->Text(0), "Ali");
  EXPECT_EQ(row->Text(1), "a@b.c");
  EXPECT_EQ(row->Text(2), "");
  EXPECT_EQ(row->Text(3), "Hello");
  EXPECT_EQ(row->Text(4), "");
  EXPECT_EQ(row->Text(5), "2026-03-10T09:00:00Z");
}

QV_ON_BOTH_BACKENDS(PaymentsTest);
QV_ON_BOTH_BACKENDS(SettleTest);

}  // namespace
}  // namespace quorvan::store::testing
