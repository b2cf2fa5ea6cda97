// Payments through their life, the two listings, and contact messages.

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

class PaymentsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto a = store_->CreateUserPhone("09120000001", "A", "A", "user", "free");
    auto b = store_->CreateUserPhone("09120000002", "B", "B", "user", "free");
    ASSERT_TRUE(a && b);
    alice_ = a->ID;
    bob_ = b->ID;
  }
  std::int64_t alice_ = 0, bob_ = 0;
};

TEST_F(PaymentsTest, Lifecycle) {
  auto p = store_->CreatePayment(alice_, "pro", 4900000);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Status, "pending");
  EXPECT_EQ(p->Authority, "");
  EXPECT_EQ(p->RefID, "");
  EXPECT_FALSE(p->PaidAt.has_value());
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

  clock_.Advance(std::chrono::minutes(3));
  QV_ASSERT_OK(store_->MarkPaymentPaid(p->ID, "REF1"));
  clock_.Advance(std::chrono::minutes(1));
  QV_ASSERT_OK(store_->MarkPaymentPaid(p->ID, "REF2"));  // a second call overwrites
  auto paid = store_->GetPaymentByAuthority("A0000001");
  ASSERT_TRUE(paid.has_value());
  EXPECT_EQ(paid->Status, "paid");
  EXPECT_EQ(paid->RefID, "REF2");
  EXPECT_EQ(paid->PaidAt, std::chrono::floor<std::chrono::seconds>(clock_.Now()));

  auto unknown = store_->GetPaymentByAuthority("never-stored");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrorKind::kNoRow));
}

TEST_F(PaymentsTest, ListsAreNewestFirstAndBounded) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store_->CreatePayment(i % 2 == 0 ? alice_ : bob_, "pro", i).has_value());
  }
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  const Case cases[] = {{0, 50}, {-1, 50}, {10, 10}, {100, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto all = store_->ListPayments(c.limit);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), c.want);
    EXPECT_EQ(all->front().Amount, 59);
    for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1].ID, (*all)[i].ID);
  }
  auto mine = store_->ListUserPayments(alice_);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 20u);
  EXPECT_EQ(mine->front().Amount, 58);
  for (const auto& p : *mine) EXPECT_EQ(p.UserID, alice_);
}

TEST_F(PaymentsTest, ContactMessages) {
  struct Case {
    const char *name, *email, *phone, *body;
  };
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
  auto conn = Inspect(DbPath());
  EXPECT_EQ(Count(*conn, "SELECT COUNT(*) FROM contact_messages"), 0);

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

}  // namespace
}  // namespace quorvan::store::testing
