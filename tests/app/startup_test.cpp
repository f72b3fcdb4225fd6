#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/startup.hpp"
#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvane::app::choose_adblock_root;

namespace {

struct Folders : ::testing::Test {
  corvane::testing::TempDir tmp{"corvane-startup-test"};
  const fs::path base = tmp.path();
  void SetUp() override {
    ::setenv("TMPDIR", base.c_str(), 1);  // fallback folders land here
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  static corvane::Result<void> open(const fs::path& p) { return corvane::platform::ensure_private_dir(p); }
};

TEST_F(Folders, DataFolderOrWorkingFolder) {
  auto r = choose_adblock_root(base / "data", base / "cwd", open);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, base / "data" / "corvane");
  EXPECT_FALSE(r->first_failure);

  r = choose_adblock_root(std::nullopt, base / "cwd", open);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, base / "cwd" / "corvane");
}

TEST_F(Folders, UnusableDataFolderFallsBackToAFreshPrivateFolder) {
  // A link where the folder should be: refused, never followed.
  fs::create_directories(base / "data");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "data" / "corvane");
  auto r = choose_adblock_root(base / "data", base, open);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->first_failure);
  EXPECT_EQ(r->first_failure->describe(), (base / "data" / "corvane").string() + " is a symbolic link");
  EXPECT_EQ(r->path.parent_path(), base);
  EXPECT_TRUE(r->path.filename().string().starts_with("corvane-fallback-"));
  struct stat st;
  ASSERT_EQ(::lstat(r->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Each start gets its own folder, never a name someone could have prepared.
  auto again = choose_adblock_root(base / "data", base, open);
  ASSERT_TRUE(again);
  EXPECT_NE(again->path, r->path);
}

// Lines that hold both texts.
std::size_t lines_with(const corvane::testing::LogCapture& log, const std::string& a, const std::string& b) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
  return n;
}

TEST_F(Folders, BothFailingIsAnError) {
  corvane::testing::LogCapture log;
  const std::string logged = "Failed to initialize adblock service, using dummy";
  int calls = 0;
  auto r = choose_adblock_root(base, base, [&](const fs::path& p) -> corvane::Result<void> {
    ++calls;
    return std::unexpected(corvane::Error::from_errno(EACCES, "Failed to create adblock data directory " + p.string()));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 2);
  // The second folder's failure, whole: its text and errno.
  EXPECT_TRUE(r.error().message().starts_with("Failed to create adblock data directory " + base.string() +
                                               "/corvane-fallback-"))
      << r.error().message();
  EXPECT_EQ(r.error().os_errno(), EACCES);
  // The data folder's failure is not lost behind the fallback's: it was logged when it happened.
  EXPECT_EQ(lines_with(log, logged, "Failed to create adblock data directory " + (base / "corvane").string()), 1u);
  EXPECT_EQ(log.count(logged), 1u);

  // No fallback folder can be made at all: that failure is the answer, and nothing else is tried.
  ::setenv("TMPDIR", (base / "missing").c_str(), 1);
  calls = 0;
  r = choose_adblock_root(base, base, [&](const fs::path&) -> corvane::Result<void> {
    ++calls;
    return std::unexpected(corvane::Error(corvane::Error::Code::io, "data folder refused"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().os_errno(), ENOENT) << r.error().describe();
  EXPECT_EQ(lines_with(log, logged, "data folder refused"), 1u);
}

}  // namespace
