// Looks for every secret the test run recorded in every log it collected; exit 1 on a hit.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "testing/secret_log.hpp"

namespace fs = std::filesystem;

namespace {

// Lists regular files directly in dir; because the error code is swallowed, a missing folder gives
// an empty list rather than an error.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: logscan <collected-logs folder>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  // Each test process writes its own secrets file, so the set merges repeats across them into one
  // sorted list.
  std::set<std::string> unique;
  for (const auto& file : filesIn(dir / "secrets")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) unique.insert(line);
  }
  const std::vector<std::string> secrets(unique.begin(), unique.end());
  const auto logs = filesIn(dir / "logs");
  const auto hits = quorvan::testing::FindSecrets(logs, secrets);
  std::cout << secrets.size() << " secrets looked for in " << logs.size() << " logs\n";
  for (const auto& hit : hits) {
    // Only the first four characters of a found secret are printed, so the report does not repeat
    // the whole value.
    std::cout << "secret " << hit.secret.substr(0, 4) << "… in " << hit.log << ": " << hit.line
              << "\n";
  }
  // Exit code 2 means bad usage, 1 means at least one hit, and 0 means none.
  return hits.empty() ? 0 : 1;
}
