#include "errors/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using corvane::errors::os_error_description;
using corvane::errors::os_error_text;

// The description is the system's own text and nothing more, so messages built on it keep the
// form they had when they called strerror; the full text adds the number.
TEST(OsError, DescriptionAloneAndWithNumber) {
  struct Case {
    int err;
    const char* description;
  };
  for (const Case& c : {Case{ENOENT, "No such file or directory"}, Case{EACCES, "Permission denied"},
                        Case{EAGAIN, "Resource temporarily unavailable"}, Case{99999, "Unknown error 99999"}}) {
    EXPECT_EQ(os_error_description(c.err), c.description) << c.err;
    EXPECT_EQ(os_error_text(c.err), std::string(c.description) + " (os error " + std::to_string(c.err) + ")") << c.err;
    EXPECT_EQ(os_error_text("open", c.err), "open: " + os_error_text(c.err)) << c.err;
  }
}

}  // namespace
