/*
 * Tests MakeDirs: made directories come out 0755 under any umask, existing ones keep their mode, a
 * repeat call succeeds, and a file in the path fails with its name. DirsTest gives each test a
 * fresh directory under the temp path.
 */
#include "common/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorvan {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // 07777 also keeps the setuid, setgid and sticky bits, so any of them set fails the comparison.
  return st.st_mode & 07777;
}

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-dirs-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directory(root_);
  }
  void TearDown() override {
    ::umask(saved_);
    fs::remove_all(root_);
  }
  fs::path root_;
  // Building the fixture sets the umask to 022 and keeps the old one, which TearDown restores
  // since cases change it.
  mode_t saved_ = ::umask(022);
};

// Made directories are 0755 under any umask; what existed keeps its mode.
TEST_F(DirsTest, MadeDirectoriesGetMode0755WhateverTheUmask) {
  struct Case {
    mode_t umask;
  };
  const Case cases[] = {{077}, {027}, {0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    ::umask(c.umask);
    const fs::path existing = root_ / ("kept" + std::to_string(c.umask));
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0700);
    const fs::path deep = existing / "a" / "b";
    ASSERT_TRUE(MakeDirs(deep.string()).has_value());
    EXPECT_EQ(ModeOf(existing), 0700u);
    EXPECT_EQ(ModeOf(existing / "a"), 0755u);
    EXPECT_EQ(ModeOf(deep), 0755u);
    EXPECT_TRUE(MakeDirs(deep.string()).has_value());  // again: nothing to do
  }
}

TEST_F(DirsTest, FileInTheWayIsNamed) {
  const fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  auto made = MakeDirs((file / "sub").string());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "mkdir " + file.string() + ": not a directory");
}

}  // namespace
}  // namespace quorvan
