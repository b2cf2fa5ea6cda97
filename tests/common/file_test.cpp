/*
 * Tests the file helpers. WriteFileAtomic must create or replace a file with the given mode, leave
 * no temporary behind, keep the target when it fails, and never let a reader see mixed content.
 * Errors from ReadWholeFile, ReadAll and ErrnoError must name the operation, the path and the
 * reason, and Fd must close once and hand over ownership on move.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvan {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns the buffer, copied into dir_ before tmpl
    // goes out of scope.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored so removal can enter the directory; the error_code overloads
    // keep teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Names in the directory other than `keep`: temporary files left behind.
  int strays(const std::string& keep) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != keep) ++n;
    }
    return n;
  }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteCreatesReplacesAndSetsTheMode) {
  const struct Case {
    const char* name;
    const char* before;  // nullptr: no file yet
    mode_t mode;
    std::string data;
  } cases[] = {
      {"new file", nullptr, 0644, "first\n"},
      {"replace a longer file", "a much longer old content than the new one\n", 0600, "short"},
      {"empty content", "old", 0640, ""},
      {"large content", "old", 0644, std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir_ / "target").string();
    fs::remove(path);
    if (c.before != nullptr) {
      // The old file has 0666, so the check below shows the new mode replaces it rather than
      // carrying it over.
      ASSERT_TRUE(WriteFileAtomic(path, c.before, 0666));
    }
    auto ok = WriteFileAtomic(path, c.data, c.mode);
    ASSERT_TRUE(ok) << ok.error().Message();
    auto back = ReadWholeFile(path);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.data);
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(strays("target"), 0);
  }
}

TEST_F(FileTest, AFailedAtomicWriteLeavesTheTargetAndNoTemporary) {
  // A directory in the way: the temporary file is made and written, the rename fails.
  const auto path = dir_ / "target";
  fs::create_directory(path);
  // The file inside makes the directory non-empty, and its content must come through the failed
  // write unchanged.
  ASSERT_TRUE(WriteFileAtomic((path / "inside").string(), "old", 0644));
  auto failed = WriteFileAtomic(path.string(), "new", 0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("rename " + path.string() + ": ", 0), 0u)
      << failed.error().Message();
  EXPECT_EQ(ReadWholeFile((path / "inside").string()).value_or(""), "old");
  EXPECT_EQ(strays("target"), 0);

  auto nowhere = WriteFileAtomic((dir_ / "no" / "such").string(), "x", 0644);
  ASSERT_FALSE(nowhere);
  // The temporary sits next to the target as "." + name + ".tmp-" + a suffix, so a missing parent
  // fails at create.
  EXPECT_EQ(nowhere.error().Message().rfind("create " + (dir_ / "no").string() + "/.such.tmp-", 0),
            0u)
      << nowhere.error().Message();
}

TEST_F(FileTest, AReaderSeesTheOldOrTheNewContentNeverAMix) {
  // A writer replacing the file over and over in a child process while this one reads it.
  const auto path = (dir_ / "target").string();
  // The different sizes mean any mix of the two contents differs from both.
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomic(path, a, 0644));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the test framework's exit handlers.
  if (child == 0) {
    for (int i = 0; i < 200; ++i) (void)WriteFileAtomic(path, i % 2 == 0 ? b : a, 0644);
    ::_exit(0);
  }
  int mixed = 0;
  int status = 0;
  // Poll while the child still runs; failed reads are not counted as mixed.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    auto got = ReadWholeFile(path);
    if (got && *got != a && *got != b) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(strays("target"), 0);
}

TEST_F(FileTest, ErrorsNameTheOperationTheFileAndTheReason) {
  const auto missing = (dir_ / "missing").string();
  auto read = ReadWholeFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ErrnoError("sync", "/x", EIO).Message(), "sync /x: input/output error");

  const auto path = (dir_ / "big").string();
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100, 'x'), 0644));
  auto fd = OpenFile(path, O_RDONLY);
  ASSERT_TRUE(fd);
  // A limit of 99 against a 100-byte file.
  auto limited = ReadAll(fd->Get(), path, 99);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(limited.error().Message(), "read " + path + ": file too large");
}

TEST_F(FileTest, FdClosesOnceAndMovesOwnership) {
  auto opened = OpenFile((dir_ / "f").string(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(opened);
  Fd moved = std::move(*opened);
  EXPECT_FALSE(opened->Valid());
  const int raw = moved.Get();
  ASSERT_TRUE(moved.Close("f"));
  EXPECT_FALSE(moved.Valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, and not again by the destructor
}

}  // namespace
}  // namespace quorvan
