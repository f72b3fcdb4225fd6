#include <gtest/gtest.h>

#include <algorithm>

#include "platform/elevation.hpp"
#include "platform/linux/elevation_linux.hpp"
#include "platform/macos/elevation_macos.hpp"

using namespace corvane::platform;

namespace {

TEST(OsascriptElevation, QuotingTable) {
  struct Case {
    const char* path;
    const char* script;
  };
  const Case cases[] = {
      {"/Applications/Corvane.app/Contents/MacOS/corvane",
       R"(do shell script "'/Applications/Corvane.app/Contents/MacOS/corvane'" with administrator privileges)"},
      // Blanks stay inside the single quotes: one word for the shell.
      {"/Users/a b/corvane", R"(do shell script "'/Users/a b/corvane'" with administrator privileges)"},
      // A single quote closes, escapes and reopens; its backslash is doubled for AppleScript.
      {"/Users/o'neil/corvane", R"(do shell script "'/Users/o'\\''neil/corvane'" with administrator privileges)"},
      // Double quotes and backslashes are escaped for the AppleScript string literal.
      {"/tmp/say \"hi\"/corvane", R"(do shell script "'/tmp/say \"hi\"/corvane'" with administrator privileges)"},
      {"/tmp/back\\slash/corvane", R"(do shell script "'/tmp/back\\slash/corvane'" with administrator privileges)"},
      // Shell syntax is inert inside single quotes.
      {"/tmp/$(reboot);`id`/corvane", R"(do shell script "'/tmp/$(reboot);`id`/corvane'" with administrator privileges)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(macos::elevation_script(c.path), c.script) << c.path;
  }
  const auto cmd = macos::elevation_command("/x/corvane");
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "osascript");
  EXPECT_EQ(cmd[1], "-e");
  EXPECT_EQ(cmd[2], macos::elevation_script("/x/corvane"));
}

TEST(PkexecElevation, CommandIsTheProgramAloneWithNoShell) {
  EXPECT_EQ(linux_backend::pkexec_command("/usr/bin/corvane"),
            (std::vector<std::string>{"pkexec", "/usr/bin/corvane"}));
  EXPECT_EQ(linux_backend::pkexec_command("/opt/a b;rm -rf/corvane"),
            (std::vector<std::string>{"pkexec", "/opt/a b;rm -rf/corvane"}));
  auto exe = linux_backend::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("test_elevation_forms"));
}

// The prompt needs the graphical session's variables, and nothing else of ours.
TEST(PkexecElevation, RequestCarriesTheSessionVariablesOnly) {
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("CORVANE_TEST_SECRET", "must-not-leak", 1);
  auto r = elevation_request("/usr/bin/corvane");
  ::unsetenv("CORVANE_TEST_SECRET");
  EXPECT_EQ(r.program, "pkexec");
  EXPECT_EQ(r.args, (std::vector<std::string>{"/usr/bin/corvane"}));
  const auto env = corvane::runtime::child_environment(r);
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:7"), env.end());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("CORVANE_TEST_SECRET")) << e;
}

}  // namespace
