/*
 * Gathers, under the folder named by QUORVAN_LOG_COLLECT, the secrets a test process handled and
 * copies of the logs its programs wrote, and searches logs for those secrets. RecordSecret appends
 * each line of a secret to a file named after the process id, under one process-wide mutex.
 * CollectLog copies a log under a name made of the process id and a counter. FindSecrets needs no
 * folder: it reads the given logs line by line and reports every secret found on each line. With
 * the variable unset, the first two return at once.
 */
#include "testing/secret_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace quorvan::testing {

namespace {

std::filesystem::path collectDir() {
  const char* dir = std::getenv("QUORVAN_LOG_COLLECT");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

// A function-local static, so the mutex is built on first use and every call in the process shares
// the same one.
std::mutex& fileMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void RecordSecret(std::string_view secret) {
  const auto dir = collectDir();
  if (dir.empty() || secret.size() < kMinSecretLength) return;
  // A secret is one line of the file: one holding a line break is kept line by line.
  std::lock_guard lock(fileMutex());
  std::filesystem::create_directories(dir / "secrets");
  std::ofstream out(dir / "secrets" / (std::to_string(::getpid()) + ".txt"), std::ios::app);
  std::size_t from = 0;
  while (from < secret.size()) {
    // find returns npos when no line feed is left, and min clamps that to the size. For example,
    // "abcdefgh\nxy" gives "abcdefgh", which is kept, then "xy", which is dropped as shorter than
    // 8.
    const auto end = std::min(secret.find('\n', from), secret.size());
    const auto piece = secret.substr(from, end - from);
    if (piece.size() >= kMinSecretLength) out << piece << '\n';
    from = end + 1;
  }
}

void CollectLog(const std::filesystem::path& path) {
  const auto dir = collectDir();
  if (dir.empty() || !std::filesystem::exists(path)) return;
  // One counter for the whole process, so two copies made by process 1234 become 1234-1.log and
  // 1234-2.log and never overwrite each other.
  static std::atomic<int> serial{0};
  std::filesystem::create_directories(dir / "logs");
  // The error_code overload reports a failed copy in ec instead of throwing, so a log that cannot
  // be copied is skipped silently.
  std::error_code ec;
  std::filesystem::copy_file(
      path,
      dir / "logs" / (std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log"),
      std::filesystem::copy_options::overwrite_existing, ec);
}

std::vector<SecretHit> FindSecrets(const std::vector<std::filesystem::path>& logs,
                                   const std::vector<std::string>& secrets) {
  std::vector<SecretHit> hits;
  for (const auto& log : logs) {
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      for (const auto& secret : secrets) {
        if (secret.size() >= kMinSecretLength && line.find(secret) != std::string::npos) {
          hits.push_back({secret, log.filename().string(), line});
        }
      }
    }
  }
  return hits;
}

}  // namespace quorvan::testing
