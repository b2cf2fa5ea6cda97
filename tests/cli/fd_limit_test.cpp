#include "cli/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quorvan::cli {
namespace {

// The soft limit goes up to the hard one; a soft limit already there stays.
TEST(FdLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 1024) {
    GTEST_SKIP() << "no room above 1024 in the hard limit here";
  }
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseFdLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_GT(*raised, 1024u);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(now.rlim_cur));
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  auto again = RaiseFdLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *raised);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace quorvan::cli
