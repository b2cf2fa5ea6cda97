// The secret-in-log check itself: a recorded secret in a collected log is found (the check fails
// when it should), and values too short to be told from chance are not looked for.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "testing/process.hpp"
#include "testing/secret_log.hpp"

namespace quorvan::testing {
namespace {

TEST(SecretLog, FindsARecordedSecretInACollectedLogAndIgnoresShortValues) {
  ScratchDir dir;
  const std::string previous = getenv("QUORVAN_LOG_COLLECT") ? getenv("QUORVAN_LOG_COLLECT") : "";
  ::setenv("QUORVAN_LOG_COLLECT", dir.File("collected").c_str(), 1);
  RecordSecret("qv_0123456789abcdef");
  RecordSecret("123456");  // a sign-in code's length: too short to look for
  std::ofstream(dir.File("server.log"))
      << "level=INFO msg=\"tunnel up\"\nlevel=WARN msg=\"auth\" token=qv_0123456789abcdef\n"
      << "level=INFO port=123456\n";
  CollectLog(dir.File("server.log"));
  if (previous.empty()) {
    ::unsetenv("QUORVAN_LOG_COLLECT");
  } else {
    ::setenv("QUORVAN_LOG_COLLECT", previous.c_str(), 1);
  }

  const std::string secrets = ReadFile(dir.File("collected/secrets/" + std::to_string(getpid()) + ".txt"));
  EXPECT_EQ(secrets, "qv_0123456789abcdef\n");
  std::vector<std::filesystem::path> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("collected/logs"))) {
    logs.push_back(e.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  const auto hits = FindSecrets(logs, {"qv_0123456789abcdef", "123456", "not-in-any-line"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].secret, "qv_0123456789abcdef");
  EXPECT_NE(hits[0].line.find("token="), std::string::npos);
}

}  // namespace
}  // namespace quorvan::testing
