// The shared error: codes, os numbers, and a cause chain that reads outermost first and stays
// intact when errors are copied and extended.
#include "errors/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using corvane::Error;

TEST(Error, FromErrnoKeepsTheNumberAndNamesTheStep) {
  const Error e = Error::from_errno(ENOENT, "open /x/easylist.txt");
  EXPECT_EQ(e.code(), Error::Code::io);
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(e.message(), "open /x/easylist.txt: No such file or directory (os error 2)");

  const Error n = Error::from_error_code(std::make_error_code(std::errc::connection_refused), "connect",
                                         Error::Code::network);
  EXPECT_EQ(n.code(), Error::Code::network);
  EXPECT_EQ(n.os_errno(), ECONNREFUSED);
  EXPECT_EQ(n.message(), "connect: Connection refused (os error 111)");
}

TEST(Error, CauseChainReadsOutermostFirstAndCopiesStayApart) {
  Error lists = Error::from_errno(EACCES, "read easylist.txt").wrap("load lists", Error::Code::config);
  const Error before = lists;
  Error top = std::move(lists).wrap("enable ad blocker", Error::Code::other);
  EXPECT_EQ(top.describe(), "enable ad blocker: load lists: read easylist.txt: Permission denied (os error 13)");
  EXPECT_EQ(fmt::format("{}", top), top.describe());
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->code(), Error::Code::config);
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->os_errno(), EACCES);

  // Wrapping a copy does not change the copy taken before, nor an error already wrapped around
  // it: the chain is shared, never written in place.
  Error again = before;
  const Error reloaded = std::move(again).wrap("reload lists");
  EXPECT_EQ(reloaded.describe(), "reload lists: load lists: read easylist.txt: Permission denied (os error 13)");
  EXPECT_EQ(before.describe(), "load lists: read easylist.txt: Permission denied (os error 13)");
  EXPECT_EQ(top.describe(), "enable ad blocker: load lists: read easylist.txt: Permission denied (os error 13)");
}

TEST(Error, RefusedIsNotPartOfTheText) {
  const Error e = Error(Error::Code::auth, "Invalid login credentials").mark_refused();
  EXPECT_TRUE(e.refused());
  EXPECT_EQ(e.describe(), "Invalid login credentials");
  EXPECT_FALSE(Error(Error::Code::network, "down").refused());
}

}  // namespace
