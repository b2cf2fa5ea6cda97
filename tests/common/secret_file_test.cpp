#include "common/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorvan {
namespace {

namespace fs = std::filesystem;

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/secret-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(SecretFileTest, MadeOnceOwnerOnlyAndTheSameEveryLoad) {
  const auto path = (dir_ / "key").string();
  auto first = LoadOrCreateSecret(path, 32);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(mode(path), 0600u);
  auto second = LoadOrCreateSecret(path, 32);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*first, *second);
  auto elsewhere = LoadOrCreateSecret((dir_ / "other").string(), 32);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*first, *elsewhere);
  // Nothing but the secret itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(SecretFileTest, ExistingFilesAreCheckedNeverReplaced) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  for (const auto& c : {Case{"exact size, loose mode: kept and narrowed", std::string(32, 'a'), true},
                        Case{"too short", std::string(31, 'a'), false},
                        Case{"too long", std::string(33, 'a'), false},
                        Case{"empty", "", false}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "key";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    auto secret = LoadOrCreateSecret(path.string(), 32);
    EXPECT_EQ(secret.has_value(), c.ok);
    if (secret) {
      EXPECT_EQ(*secret, c.content);
    } else {
      EXPECT_NE(secret.error().Message().find(path.string()), std::string::npos);
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
    if (c.ok) {
      EXPECT_EQ(mode(path), 0600u);
    }
  }
}

TEST_F(SecretFileTest, AnUnwritableDirectoryIsAClearError) {
  auto secret = LoadOrCreateSecret((dir_ / "missing" / "key").string(), 32);
  ASSERT_FALSE(secret);
  EXPECT_NE(secret.error().Message().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace quorvan
