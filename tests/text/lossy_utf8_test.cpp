/*
 * Checks lossy_utf8 on a few inputs: valid text passes unchanged, and each broken sequence becomes
 * the three bytes EF BF BD, the encoding of U+FFFD.
 */
#include <gtest/gtest.h>

#include "text/utf8.hpp"


namespace {

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(corvane::text::lossy_utf8("/caf\xC3\xA9"), "/caf\xC3\xA9");
  EXPECT_EQ(corvane::text::lossy_utf8("/a\xFF" "b"), "/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(corvane::text::lossy_utf8("/a\xC3"), "/a\xEF\xBF\xBD");                  // truncated
  EXPECT_EQ(corvane::text::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");      // overlong
  EXPECT_EQ(corvane::text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(corvane::text::lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // E2 82 is a correct but unfinished three-byte start, so the two bytes together give one
  // replacement and the 'x' after them survives.
  EXPECT_EQ(corvane::text::lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");          // maximal prefix, one U+FFFD
}

}  // namespace
