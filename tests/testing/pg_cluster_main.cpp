// `pg_cluster start DIR` / `pg_cluster stop DIR`: the CTest fixture around every PostgreSQL
// test. Without the PostgreSQL binaries it says so and succeeds: the tests then skip.

#include <cstdio>
#include <string>

#include "testing/pg_cluster.hpp"

int main(int argc, char** argv) {
  using quorvan::testing::PgCluster;
  const std::string verb = argc == 3 ? argv[1] : "";
  if (verb != "start" && verb != "stop") {
    std::fprintf(stderr, "usage: pg_cluster start|stop DIR\n");
    return 2;
  }
  if (!quorvan::testing::PgBinariesPresent()) {
    std::printf("PostgreSQL 15 binaries not found in %s: the postgres tests skip\n",
                quorvan::testing::kPgBinDir);
    return 0;
  }
  if (verb == "stop") {
    auto st = PgCluster::Stop(argv[2]);
    if (!st) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return st ? 0 : 1;
  }
  auto started = PgCluster::Start(argv[2]);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  (*started)->Keep();  // left running for the tests; `stop` ends it
  std::printf("cluster running in %s\n", argv[2]);
  return 0;
}
