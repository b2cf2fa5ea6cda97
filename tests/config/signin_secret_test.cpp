/*
 * Tests for LoadSignInSecret, which fills ServerConfig::OTPPepper from a key file under DataDir.
 * Each test gets its own temporary directory, named by process id and test name and emptied before
 * and after. The cases cover first creation and later reads, an operator-set pepper that bypasses
 * the file, and kLeaveEmpty, which reads but never creates. They also cover a malformed file,
 * which is reported and left untouched.
 */
#include "config/signin_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvan::config {
namespace {

namespace fs = std::filesystem;

class SignInSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and separate tests apart.
    dir_ = fs::temp_directory_path() /
           ("quorvan-secret-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes anything an earlier aborted run left, so every test starts with no data directory.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps teardown from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ServerConfig settings() {
    ServerConfig c;
    c.DataDir = (dir_ / "data").string();
    c.Domain = "example.test";
    c.AdminPhone = "09120000000";
    return c;
  }
  fs::path file() const { return dir_ / "data" / "signin.key"; }
  fs::path dir_;
};

TEST_F(SignInSecretTest, MadeOnceAndReadByEveryLaterLoad) {
  ServerConfig first = settings();
  ASSERT_TRUE(LoadSignInSecret(first).has_value());
  // The pepper is 64 lower-case hex digits, while the file checked below holds 32 bytes that only
  // its owner may read or write.
  ASSERT_EQ(first.OTPPepper.size(), 64u);
  EXPECT_EQ(first.OTPPepper.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A restart, or an operator subcommand, reads the same secret.
  ServerConfig again = settings();
  ASSERT_TRUE(LoadSignInSecret(again).has_value());
  EXPECT_EQ(again.OTPPepper, first.OTPPepper);

  // Another install gets a secret of its own, whatever its public settings.
  ServerConfig other = settings();
  // Only DataDir differs, so the new secret must come from a separate file.
  other.DataDir = (dir_ / "other").string();
  ASSERT_TRUE(LoadSignInSecret(other).has_value());
  EXPECT_NE(other.OTPPepper, first.OTPPepper);
}

TEST_F(SignInSecretTest, ASetPepperWinsAndTouchesNoFile) {
  ServerConfig c = settings();
  c.OTPPepper = "operator-secret";
  ASSERT_TRUE(LoadSignInSecret(c).has_value());
  EXPECT_EQ(c.OTPPepper, "operator-secret");
  // Not even the data directory is made when a pepper is already set.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// A subcommand that must not create state reads a secret that is there and makes none.
TEST_F(SignInSecretTest, LeftEmptyWhenMissingAndNotToBeCreated) {
  ServerConfig c = settings();
  ASSERT_TRUE(LoadSignInSecret(c, IfMissing::kLeaveEmpty).has_value());
  EXPECT_EQ(c.OTPPepper, "");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  ServerConfig made = settings();
  ASSERT_TRUE(LoadSignInSecret(made).has_value());
  // Once another load has created the file, kLeaveEmpty reads the same value.
  ASSERT_TRUE(LoadSignInSecret(c, IfMissing::kLeaveEmpty).has_value());
  EXPECT_EQ(c.OTPPepper, made.OTPPepper);
}

TEST_F(SignInSecretTest, ABrokenFileIsAnErrorNeverReplaced) {
  fs::create_directories(dir_ / "data");
  // Five bytes where the loader expects 32.
  std::ofstream(file(), std::ios::binary) << "short";
  ServerConfig c = settings();
  auto loaded = LoadSignInSecret(c);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Message().find("sign-in secret: secret " + file().string()),
            std::string::npos)
      << loaded.error().Message();
  EXPECT_EQ(c.OTPPepper, "");
  // Still five bytes: the bad file is not overwritten with a new secret.
  EXPECT_EQ(fs::file_size(file()), 5u);
  EXPECT_FALSE(LoadSignInSecret(c, IfMissing::kLeaveEmpty).has_value());

  // A data directory that cannot be made.
  ServerConfig blocked = settings();
  // A path below a regular file cannot become a directory, so creating the data directory fails.
  blocked.DataDir = (file() / "below-a-file").string();
  EXPECT_FALSE(LoadSignInSecret(blocked).has_value());
}

}  // namespace
}  // namespace quorvan::config
