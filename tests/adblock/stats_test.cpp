/*
 * Checks the ad blocker's statistics: the block-rate percentage and its rounding, URL truncation
 * that never splits a UTF-8 character, and an AdblockStats object through counting, its ring of
 * recent blocked entries, debug logging of allowed requests, reset and JSON key order. The
 * counting test reuses one AdblockStats object, so each step starts from the state the step before
 * it left.
 */
#include "adblock/stats.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::adblock {
namespace {

TEST(BlockRate, RoundsToTwoDecimalsHalfAwayFromZero) {
  struct Case {
    std::uint64_t blocked, total;
    double expected;
  };
  // 1 of 32 is 3.125 percent, exactly half a hundredth, so it is expected to become 3.13; 0 of 0
  // is expected to give 0 rather than a division result.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 3, 33.33}, Case{2, 3, 66.67}, Case{1, 8, 12.5}, Case{1, 32, 3.13},
                        Case{5, 5, 100}, Case{0, 7, 0}}) {
    EXPECT_DOUBLE_EQ(block_rate_percent(c.blocked, c.total), c.expected) << c.blocked << "/" << c.total;
  }
}

TEST(TruncateUrl, CutsAtCharacterBoundaries) {
  const std::string exact(200, 'a');
  EXPECT_EQ(truncate_url(exact, 200), exact);
  const std::string longer(201, 'b');
  EXPECT_EQ(truncate_url(longer, 200), std::string(200, 'b') + "...");
  // "é" is two bytes; put its first byte at offset 199 so byte 200 is inside it.
  const std::string split = std::string(199, 'c') + "\xC3\xA9" + "dd";
  // A cut at byte 200 would fall inside "é", so the result is expected to drop back to the 199
  // bytes before it and then append "...".
  EXPECT_EQ(truncate_url(split, 200), std::string(199, 'c') + "...");
}

TEST(AdblockStats, CountsRingAndDebugLogging) {
  AdblockStats stats;
  auto s = stats.snapshot();
  EXPECT_EQ(s.requests_total, 0u);
  EXPECT_EQ(s.block_rate_percent, 0);
  EXPECT_TRUE(s.recent_blocked.empty());
  EXPECT_FALSE(s.debug_logging_enabled);

  // 101 blocked entries go into a ring that keeps 100, so entry 0 is dropped and the front becomes
  // entry 1.
  for (int i = 0; i < 101; ++i)
    stats.record_blocked("https://ads.example/" + std::to_string(i), "https://page.example/", "script", "||ads.example^");
  stats.record_allowed("https://ok.example/", "", "image");
  s = stats.snapshot();
  EXPECT_EQ(s.requests_total, 102u);
  EXPECT_EQ(s.requests_blocked, 101u);
  // 1010000 over 101 blocked requests means each block is expected to count 10000 bytes saved.
  EXPECT_EQ(s.bytes_saved, 1010000u);
  ASSERT_EQ(s.recent_blocked.size(), 100u);
  EXPECT_EQ(s.recent_blocked.front().url, "https://ads.example/1");
  EXPECT_EQ(s.recent_blocked.back().url, "https://ads.example/100");
  EXPECT_EQ(s.recent_blocked.back().filter_rule, "||ads.example^");
  // The timestamp must be UTC in ISO 8601 form with a +00:00 offset, with an optional fraction of
  // 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(s.recent_blocked.back().timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << s.recent_blocked.back().timestamp;

  stats.set_debug_logging(true);
  // With debug logging on, allowed requests also enter the recent list, with no filter rule, and
  // the blocked count stays the same.
  stats.record_allowed("https://ok.example/", "https://page.example/", "image");
  s = stats.snapshot();
  EXPECT_EQ(s.recent_blocked.back().url, "https://ok.example/");
  EXPECT_FALSE(s.recent_blocked.back().filter_rule);
  EXPECT_EQ(s.requests_blocked, 101u);

  stats.reset();
  s = stats.snapshot();
  EXPECT_EQ(s.requests_total, 0u);
  EXPECT_TRUE(s.recent_blocked.empty());
  // Reset clears the counters and the list but keeps the debug logging setting.
  EXPECT_TRUE(s.debug_logging_enabled);

  stats.record_blocked("https://ads.example/x", "", "image", std::nullopt);
  // Turning debug logging off is expected to empty the recent list, including the blocked entry
  // just recorded, while the counters stay.
  stats.set_debug_logging(false);
  s = stats.snapshot();
  EXPECT_TRUE(s.recent_blocked.empty());
  EXPECT_EQ(s.requests_blocked, 1u);
}

TEST(AdblockStats, SnapshotJsonKeysInOrder) {
  AdblockStats stats;
  stats.record_blocked("https://a.example/", "", "image", std::nullopt);
  const std::string j = json::to_json(stats.snapshot());
  const auto pos = [&](const char* k) { return j.find(k); };
  EXPECT_LT(pos("\"requests_total\""), pos("\"requests_blocked\""));
  EXPECT_LT(pos("\"bytes_saved\""), pos("\"block_rate_percent\""));
  EXPECT_LT(pos("\"recent_blocked\""), pos("\"debug_logging_enabled\""));
  // A blocked entry without a filter rule must serialize the field as JSON null.
  EXPECT_NE(j.find("\"filter_rule\":null"), std::string::npos) << j;
}

}  // namespace
}  // namespace corvane::adblock
