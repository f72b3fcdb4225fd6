/*
 * Checks the pkexec elevation command and request. The program path goes through as one argument,
 * and the request's child environment keeps the display variable but drops an unrelated one set
 * just before.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/elevation.hpp"
#include "platform/linux/elevation_linux.hpp"

using namespace corvane::platform;

namespace {

TEST(PkexecElevation, CommandIsTheProgramAloneWithNoShell) {
  EXPECT_EQ(linux_backend::pkexec_command("/usr/bin/corvane"),
            (std::vector<std::string>{"pkexec", "/usr/bin/corvane"}));
  // Spaces and shell characters stay inside the single path argument.
  EXPECT_EQ(linux_backend::pkexec_command("/opt/a b;rm -rf/corvane"),
            (std::vector<std::string>{"pkexec", "/opt/a b;rm -rf/corvane"}));
  auto exe = linux_backend::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("test_platform_linux"));
}

// The prompt needs the graphical session's variables, and nothing else of ours.
TEST(PkexecElevation, RequestCarriesTheSessionVariablesOnly) {
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("CORVANE_TEST_SECRET", "must-not-leak", 1);
  // The request is built while the test variable is set, and that variable is removed straight
  // after.
  auto r = elevation_request("/usr/bin/corvane");
  ::unsetenv("CORVANE_TEST_SECRET");
  EXPECT_EQ(r.program, "pkexec");
  EXPECT_EQ(r.args, (std::vector<std::string>{"/usr/bin/corvane"}));
  const auto env = corvane::runtime::child_environment(r);
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:7"), env.end());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("CORVANE_TEST_SECRET")) << e;
}

}  // namespace
