// The JSON dump an older generation kept its state in, imported into a fresh database.
// Creating the schema costs far more than an import, so each input gets a copy of a database
// file made once; the files live in memory (/dev/shm) where there is one, as a commit's sync to
// a disk would cost more than the rest of the import.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/legacy_import.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvan::store;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

struct Workspace {
  std::string dir;
  std::string fresh;  // an empty database with the schema
  Workspace() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "quorvan-fuzz-import-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fresh = dir + "/fresh.db";
    auto conn = sql::SqliteConn::Open(fresh);
    if (!conn || !migrate(**conn) || !(*conn)->Close()) std::abort();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace work;
  const std::string db = work.dir + "/quorvan.db";
  const std::string dump = work.dir + "/quorvan.json";
  fs::copy_file(work.fresh, db, fs::copy_options::overwrite_existing);
  writeFile(dump, data, size);
  {
    auto conn = sql::SqliteConn::Open(db, /*create=*/false);
    if (!conn) std::abort();
    (void)importJSONIfPresent(**conn, db);
  }
  std::remove(dump.c_str());
  std::remove((dump + ".migrated").c_str());
  return 0;
}
