/*
 * Checks the single-instance lock across two processes. A forked child tries to take it and
 * reports through its exit status, while the parent takes the lock and holds it. The tests also
 * check the lock file's mode and that symlinks and FIFOs are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/instance_lock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using corvane::platform::take_instance_lock;

namespace {

using corvane::testing::TempDir;

// Whether another process could take the lock at `file` now.
int take_in_child(const fs::path& file) {
  // The child's exit code carries the answer: 0 taken, 1 held elsewhere, 2 an error, and -1 if it
  // did not exit normally.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = take_instance_lock(file);
    ::_exit(!r ? 2 : *r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, FirstTakesItOthersFindItHeld) {
  TempDir dir;
  const fs::path file = dir.path() / "instance.lock";
  EXPECT_EQ(take_in_child(file), 0) << "free: a process takes it (and lets go when it ends)";
  auto mine = take_instance_lock(file);
  ASSERT_TRUE(mine) << mine.error().describe();
  EXPECT_TRUE(*mine);
  EXPECT_EQ(take_in_child(file), 1) << "held by this process";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(InstanceLock, NeverThroughALinkOrOntoAnythingButAFile) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  fs::create_symlink(target, dir.path() / "link.lock");
  const auto through_link = take_instance_lock(dir.path() / "link.lock");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().os_errno(), ELOOP);
  EXPECT_EQ(through_link.error().message(),
            (dir.path() / "link.lock").string() + ": Too many levels of symbolic links (os error 40)");
  // Nothing is created at the link's target.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.lock").c_str(), 0600), 0);
  const auto fifo = take_instance_lock(dir.path() / "fifo.lock");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), (dir.path() / "fifo.lock").string() + ": not a regular file");
}

}  // namespace
