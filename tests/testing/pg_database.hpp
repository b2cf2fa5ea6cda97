#pragma once
// The start of every test that needs a PostgreSQL database of its own.

#include <gtest/gtest.h>

#include <string>

#include "testing/pg_cluster.hpp"

namespace quorvan::testing {

// Points *cluster at the shared cluster and *database at a fresh database on it (the caller
// drops it). Skips the test on a machine without PostgreSQL, fails it when the cluster will not
// start; either way the caller's SetUp checks IsSkipped() / HasFatalFailure() before going on.
inline void UseFreshPgDatabase(PgCluster** cluster, std::string* database) {
  std::string why;
  *cluster = SharedPgCluster(&why);
  if (*cluster == nullptr) {
    if (!PgBinariesPresent()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  auto name = (*cluster)->CreateDatabase();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  *database = *name;
}

}  // namespace quorvan::testing
