#pragma once
// The secrets a test run handled and the logs its programs wrote, gathered in one folder so that
// one check at the end of the run can look for every secret in every log line.
//
// The folder is $QUORVAN_LOG_COLLECT (the build sets it for every test; unset, nothing is
// gathered): "secrets/<pid>.txt" holds one secret per line, "logs/<pid>-<n>.log" a copy of one
// program's output. Each test process writes files of its own, so tests running side by side
// never share a file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::testing {

// Remembers a value that must never appear in a log. Values shorter than kMinSecretLength are
// ignored: they would match by chance (a six-digit code against a port or a byte count).
inline constexpr std::size_t kMinSecretLength = 8;
void RecordSecret(std::string_view secret);
// Keeps a copy of the log at `path` (a missing file is skipped).
void CollectLog(const std::filesystem::path& path);

// One secret found in one log.
struct SecretHit {
  std::string secret;
  std::string log;   // the file's name
  std::string line;  // the line that holds it
};
// Every secret of `secrets` that a line of a log in `logs` holds.
std::vector<SecretHit> FindSecrets(const std::vector<std::filesystem::path>& logs,
                                   const std::vector<std::string>& secrets);

}  // namespace quorvan::testing
