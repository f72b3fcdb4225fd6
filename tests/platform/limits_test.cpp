/*
 * Lowers the descriptor soft limit to 64 and raises it through the platform code, then expects the
 * hard limit both as the returned value and as the limit in force.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/limits.hpp"

namespace {

TEST(DescriptorLimit, SoftIsRaisedToHard) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too small to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = corvane::platform::raise_descriptor_limit();
  // The limit is read, then put back before any assertion, so a failure never leaves the soft
  // limit at 64.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
