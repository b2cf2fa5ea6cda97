#pragma once
// What the account tests start from: a fresh store with the seeded plans and one user on the
// free plan, and a runner for the coroutines under test.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "e2e/harness.hpp"
#include "store/store.hpp"
#include "testing/async.hpp"

namespace quorvan::account::testing {

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Store::Open((dir_.Path() / "quorvan.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db_->EnsurePlans(billing::Config{}).has_value());
    auto user = db_->CreateUserPhone("09121111111", "سارا", "کاظمی", "user", "free");
    ASSERT_TRUE(user.has_value());
    user_ = *user;
  }

  template <typename T>
  T Run(boost::asio::awaitable<T> body) {
    boost::asio::io_context ctx;
    return quorvan::testing::RunAsync(ctx, std::move(body), 1);
  }

  store::User Reloaded() { return *db_->GetUser(user_.ID); }

  e2e::TempDir dir_;
  std::unique_ptr<store::Store> db_;
  store::User user_;
};

}  // namespace quorvan::account::testing
