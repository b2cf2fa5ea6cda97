#include "account/traffic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account/fixture.hpp"
#include "store/async_store.hpp"

namespace quorvan::account {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

class TrafficMeterTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    userID_ = user_.ID;
    store_ = std::make_unique<store::AsyncStore>(*db_);
    // Fresh for an hour: every Admit after the first answers from what the meter holds.
    meter_ = std::make_unique<TrafficMeter>(*store_, log::Logger{},
                                            TrafficOptions{.fresh = std::chrono::hours(1)});
  }

  std::int64_t StoredBytes() { return db_->GetUser(userID_)->BytesUsed; }

  std::unique_ptr<store::AsyncStore> store_;
  std::unique_ptr<TrafficMeter> meter_;
  std::int64_t userID_ = 0;
};

TEST_F(TrafficMeterTest, CountsReachTheStoreAtFlushAndTheQuotaSeesThemBefore) {
  ASSERT_TRUE(Run(meter_->Admit(userID_)).has_value());
  meter_->Add(userID_, kGiB / 2);
  meter_->Add(userID_, kGiB / 2 - 1);
  // Not written yet, yet the quota (1 GiB on the free plan) already counts them.
  EXPECT_EQ(StoredBytes(), 0);
  EXPECT_TRUE(Run(meter_->Admit(userID_)).has_value());
  meter_->Add(userID_, 1);
  auto refused = Run(meter_->Admit(userID_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kQuota));
  EXPECT_EQ(refused.error().Message(), "monthly traffic quota exhausted");

  ASSERT_TRUE(Run(meter_->Flush()).has_value());
  EXPECT_EQ(StoredBytes(), kGiB);
  EXPECT_EQ(meter_->Pending(userID_), 0);
  // Written counts are not counted twice: still exactly at the quota, still refused.
  EXPECT_FALSE(Run(meter_->Admit(userID_)).has_value());
}

TEST_F(TrafficMeterTest, BlockedOwnerAndUnknownOwner) {
  ASSERT_TRUE(db_->SetUserPlan(userID_, "blocked").has_value());
  auto refused = Run(meter_->Admit(userID_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kBlocked));
  // An owner the store cannot load is no reason to refuse a visitor.
  EXPECT_TRUE(Run(meter_->Admit(userID_ + 1000)).has_value());
}

TEST_F(TrafficMeterTest, AFailedWriteKeepsItsCounts) {
  meter_->Add(userID_, 4096);
  store_->Join();
  ASSERT_TRUE(db_->Close().has_value());
  store_ = std::make_unique<store::AsyncStore>(*db_);
  TrafficMeter meter(*store_);
  meter.Add(userID_, 4096);
  EXPECT_FALSE(Run(meter.Flush()).has_value());
  EXPECT_EQ(meter.Pending(userID_), 4096);
}

}  // namespace
}  // namespace quorvan::account
