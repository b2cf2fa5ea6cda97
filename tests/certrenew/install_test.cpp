// Installing a renewed pair, settling an install a crash interrupted, the certificate the
// server serves, and the reload signal's checks.

#include "certrenew/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "certrenew/reload.hpp"
#include "certrenew/served.hpp"
#include "certrenew/test_cert.hpp"
#include "certs/temp_dir.hpp"
#include "common/file.hpp"

namespace quorvan::certrenew {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string contentOf(const std::string& path) { return ReadWholeFile(path).value_or("<none>"); }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("certs"));
    fs::create_directories(dir_.Path("keys"));
  }
  void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(WriteFileAtomic(path, text, mode));
  }
  quorvan::testing::TempDir dir_;
  // In two directories, as operators often keep them.
  PairPaths paths_{dir_.Path("certs/tls.crt"), dir_.Path("keys/tls.key")};
};

TEST_F(InstallTest, ReplacesBothFilesWithTheirModesAndLeavesNothingStaged) {
  put(paths_.cert, "old cert", 0640);
  put(paths_.key, "old key", 0644);
  ASSERT_TRUE(InstallPair(paths_, "new cert", "new key"));
  EXPECT_EQ(contentOf(paths_.cert), "new cert");
  EXPECT_EQ(contentOf(paths_.key), "new key");
  EXPECT_EQ(modeOf(paths_.cert), 0640u);  // the certificate keeps its mode
  EXPECT_EQ(modeOf(paths_.key), 0600u);   // a key is never readable by others
  EXPECT_FALSE(fs::exists(StagedPath(paths_.cert)));
  EXPECT_FALSE(fs::exists(StagedPath(paths_.key)));
  EXPECT_EQ(RecoverPair(paths_).value_or(true), false);

  // New files: the certificate 0644.
  fs::remove(paths_.cert);
  fs::remove(paths_.key);
  ASSERT_TRUE(InstallPair(paths_, "c", "k"));
  EXPECT_EQ(modeOf(paths_.cert), 0644u);
}

TEST_F(InstallTest, ACrashAtAnyStepLeavesTheOldPairOrTheNewPair) {
  // The states an install passes through, as a crash would leave them.
  const struct Case {
    const char* name;
    bool keyStaged, certStaged, keyCommitted;
    bool newPair;  // what stands once settled
  } cases[] = {
      {"before anything", false, false, false, false},
      {"key staged", true, false, false, false},
      {"both staged", true, true, false, true},
      {"key in place", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(paths_.cert, "old cert");
    put(paths_.key, "old key", 0600);
    if (c.keyStaged) put(StagedPath(paths_.key), "new key", 0600);
    if (c.certStaged) put(StagedPath(paths_.cert), "new cert");
    if (c.keyCommitted) put(paths_.key, "new key", 0600);

    auto settled = RecoverPair(paths_);
    ASSERT_TRUE(settled) << settled.error().Message();
    EXPECT_EQ(*settled, c.keyStaged || c.certStaged);
    const std::string want = c.newPair ? "new" : "old";
    EXPECT_EQ(contentOf(paths_.cert), want + " cert");
    EXPECT_EQ(contentOf(paths_.key), want + " key");
    EXPECT_FALSE(fs::exists(StagedPath(paths_.cert)));
    EXPECT_FALSE(fs::exists(StagedPath(paths_.key)));

    // An install after any of them ends with its own pair.
    ASSERT_TRUE(InstallPair(paths_, "next cert", "next key"));
    EXPECT_EQ(contentOf(paths_.cert), "next cert");
    EXPECT_EQ(contentOf(paths_.key), "next key");
  }
}

TEST_F(InstallTest, AFileInTheWayChangesNothing) {
  put(paths_.cert, "old cert");
  fs::remove(paths_.key);
  fs::create_directories(paths_.key);
  auto failed = InstallPair(paths_, "new cert", "new key");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "write TLS key: rename " + paths_.key + ": is a directory");
  EXPECT_EQ(contentOf(paths_.cert), "old cert");
  EXPECT_FALSE(fs::exists(StagedPath(paths_.cert)));
  EXPECT_FALSE(fs::exists(StagedPath(paths_.key)));
}

TEST(ServedCertificate, ReportsWhatWasLastSet) {
  ServedCertificate served;
  EXPECT_FALSE(served.Current().has_value());
  testing::CertSpec spec;
  spec.expiresIn = std::chrono::hours(24 * 50 + 1);
  served.Set("/etc/tls.crt", testing::MakeCertPEM(spec));
  auto info = served.Current();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Path, "/etc/tls.crt");
  EXPECT_EQ(info->DaysLeft, 50);
  EXPECT_EQ(info->Status, "ok");
  served.Set("/etc/tls.crt", "not a certificate");
  EXPECT_EQ(served.Current()->Status, "missing");
}

TEST(ReloadServer, SignalsOnlyAServerOfThisProgram) {
  quorvan::testing::TempDir dir;
  const std::string file = dir.Path("server.pid");
  const struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string error;    // %F: the file
  } cases[] = {
      {"no file", "", "open %F: no such file or directory"},
      {"not a number", "abc\n", "%F holds no process id"},
      {"negative", "-1\n", "%F holds no process id"},
      {"init", "1\n", "%F holds no process id"},
      {"too large", "99999999999\n", "%F holds no process id"},
      // This test program is running, but it is no quorvan server.
      {"another program", std::to_string(::getpid()) + "\n",
       "process " + std::to_string(::getpid()) + " is not a quorvan server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (!c.content.empty()) {
      ASSERT_TRUE(WriteFileAtomic(file, c.content, 0644));
    }
    auto st = ReloadServer(file);
    ASSERT_FALSE(st);
    std::string want = c.error;
    if (auto at = want.find("%F"); at != std::string::npos) want.replace(at, 2, file);
    EXPECT_EQ(st.error().Message(), want);
  }
  ASSERT_TRUE(WriteFileAtomic(file, " 4242 \n", 0644));
  EXPECT_EQ(ReadPIDFile(file).value_or(0), 4242);
}

}  // namespace
}  // namespace quorvan::certrenew
