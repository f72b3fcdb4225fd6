#include "text/trim.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using corvane::text::trim;
using corvane::text::trim_end;
using corvane::text::trim_start;

// Each caller names its own blank set; these cases hold the three functions to exactly that set
// and to the edges where a find-based trim usually slips (all blank, empty, one character).
TEST(Trim, OnlyTheGivenBlanksAtTheEnds) {
  struct Case {
    std::string_view in, blanks, both, start, end;
  };
  const Case cases[] = {
      {" \t a b \r\n", corvane::text::kAsciiSpace, "a b", "a b \r\n", " \t a b"},
      {"\v\fx\f\v", corvane::text::kAsciiSpace, "x", "x\f\v", "\v\fx"},
      {"\vx\n", " \t\r\n", "\vx", "\vx\n", "\vx"},
      {"\nx\r", " \t\r", "\nx", "\nx\r", "\nx"},
      {" \t\r\n", " \t\r\n", "", "", ""},
      {"", " ", "", "", ""},
      {"x", " ", "x", "x", "x"},
      {"  ", " ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in, c.blanks), c.both) << '[' << c.in << ']';
    EXPECT_EQ(trim_start(c.in, c.blanks), c.start) << '[' << c.in << ']';
    EXPECT_EQ(trim_end(c.in, c.blanks), c.end) << '[' << c.in << ']';
  }
  EXPECT_EQ(trim(" \t\n\v\f\ry\r\f\v\n\t "), "y");
}

// The result is a view into the argument, never a copy.
TEST(Trim, ReturnsAViewIntoTheInput) {
  constexpr std::string_view s = "  abc  ";
  static_assert(trim(s) == "abc");
  EXPECT_EQ(trim(s).data(), s.data() + 2);
}

}  // namespace
