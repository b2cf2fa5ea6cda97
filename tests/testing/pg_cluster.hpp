#pragma once
// A throwaway PostgreSQL 15 cluster for tests: initdb and pg_ctl from the Debian package, in a
// directory of its own, listening only on a Unix socket in that directory (no TCP), with trust
// authentication for the user running the tests. Stopped (immediately) and removed when the
// owning object goes, unless it was only attached to.
//
// One cluster serves a whole `ctest` run (the pg_cluster program, started and stopped by a
// CTest fixture, announces it to the tests through QUORVAN_TEST_PG_DIR); a test binary run by
// hand starts its own (PgTestEnvironment).

#include <memory>
#include <string>

#include "common/error.hpp"

namespace quorvan::testing {

inline constexpr const char* kPgBinDir = "/usr/lib/postgresql/15/bin";

// initdb, pg_ctl and postgres are all there.
bool PgBinariesPresent();

class PgCluster {
 public:
  // Creates and starts a cluster in `dir` (made when missing; emptied of an earlier cluster).
  static Result<std::unique_ptr<PgCluster>> Start(const std::string& dir);
  // A cluster already running in `dir` (started by someone else and left running).
  static std::unique_ptr<PgCluster> Attach(const std::string& dir);
  // Stops the cluster in `dir` and removes the directory.
  static Status Stop(const std::string& dir);
  ~PgCluster();
  // Leaves the cluster running when this object goes.
  void Keep() { owned_ = false; }

  const std::string& Dir() const { return dir_; }
  // "postgresql:///NAME?host=DIR": the database NAME on this cluster's socket.
  std::string URL(const std::string& database) const;
  // A fresh, empty database with a name no other call in this run gives.
  Result<std::string> CreateDatabase();
  Status DropDatabase(const std::string& name);

 private:
  PgCluster(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}
  std::string dir_;
  bool owned_;
};

// The cluster this test process uses: the run's (QUORVAN_TEST_PG_DIR, left to the fixture that
// started it), or else one of its own, started on first use and stopped at exit. Null, with the
// reason in *why, when the PostgreSQL binaries are missing or the cluster would not start.
PgCluster* SharedPgCluster(std::string* why);

}  // namespace quorvan::testing
