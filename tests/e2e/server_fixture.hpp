#pragma once
// A test of the real server: a temporary data directory, the server started on it, and an
// io_context on a thread of its own for the test's tunnel clients and peers. The server is
// stopped, and must end with status 0, when the test ends.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "store/store.hpp"
#include "testing/async.hpp"

namespace quorvan::e2e {

class RunningServerTest : public ::testing::Test {
 protected:
  // Starts the server with `env` (after the test has seeded its database) and the client thread.
  void startServer(const std::map<std::string, std::string>& env) {
    server_ = std::make_unique<ServerProcess>(dir_.Path(), env);
    ASSERT_TRUE(server_->WaitReady()) << server_->Output();
    ports_ = server_->BoundPorts();
    worker_ = std::thread([this] { ctx_.run(); });
  }

  void TearDown() override {
    work_.reset();
    ctx_.stop();
    if (worker_.joinable()) worker_.join();
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Output();
    }
  }

  // The server's database, opened beside it.
  std::unique_ptr<store::Store> openStore() {
    auto db = store::Store::Open((dir_.Path() / "data" / "quorvan.db").string());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body, std::chrono::seconds bound = std::chrono::seconds(20)) {
    return testing::RunAsync(ctx_.get_executor(), std::move(body), bound);
  }

  TempDir dir_;
  Ports ports_;
  std::unique_ptr<ServerProcess> server_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ctx_.get_executor()};
  std::thread worker_;
};

}  // namespace quorvan::e2e
