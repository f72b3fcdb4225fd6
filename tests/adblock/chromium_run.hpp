#pragma once
// Runs one of this folder's node scripts, which drive Debian's chromium through the ad blocker's
// proxy (see chromium_browser.mjs), and hands back everything it printed (also shown in the
// test's output). A script that fails fails the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace corvane::testing {

// `proxy` is host:port; `args` (already quoted for the shell) follow the script's name; `env`
// (shell assignments, already quoted, each followed by a blank) adds to the script's environment.
inline std::string run_chromium_script(std::string_view script, std::string_view proxy,
                                       const std::filesystem::path& root_ca, std::string_view args = {},
                                       std::string_view env = {}) {
  const std::string cmd =
      fmt::format("{}PROXY='{}' ROOT_CA='{}' CORVANE_WEB_DIR='{}/web' node '{}/tests/adblock/{}'{} 2>&1", env, proxy,
                  root_ca.string(), CORVANE_SOURCE_DIR, CORVANE_SOURCE_DIR, script, args);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string output;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  std::printf("%s", output.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  return output;
}

}  // namespace corvane::testing
