// The JSON dump an older generation kept its state in, imported into a fresh database.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/legacy_import.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace {

// One directory for the whole run, removed by the system's temporary-file cleaning.
const std::string& workDir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/quorvan-fuzz-import-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan::store;
  const std::string db = workDir() + "/quorvan.db";
  const std::string dump = workDir() + "/quorvan.json";
  std::FILE* f = std::fopen(dump.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  auto conn = sql::Conn::Open(":memory:");
  if (!conn) std::abort();
  if (!migrate(**conn)) std::abort();
  (void)importJSONIfPresent(**conn, db);
  std::remove(dump.c_str());
  std::remove((dump + ".migrated").c_str());
  return 0;
}
