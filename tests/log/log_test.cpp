// Filter parsing from CORVANE_LOG and the line layout, checked through a capturing sink.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "log/log.hpp"

using corvane::log::Filter;
using corvane::log::Level;

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* text;
    const char* target;
    Level expected;  // level_for(target); Level::off+1 marks "does not parse"
    bool parses;
  };
  // A bare level sets the default, and a name given no default falls back to info. A level name is
  // accepted in either case. Spaces around items are ignored. A directive `target=level` also
  // covers `target::` children, and the longer prefix wins. A bare target means trace. Two
  // defaults, an empty target, an unknown level, a double `=` or empty text make the parse fail.
  const Case cases[] = {
      {"debug", "tunnel", Level::debug, true},
      {"WARN", "tunnel", Level::warn, true},
      {"warn,tunnel=debug", "tunnel", Level::debug, true},
      {"warn,tunnel=debug", "tunnel::bonding", Level::debug, true},
      {"warn,tunnel=debug", "adblock", Level::warn, true},
      {"tunnel=debug,tunnel::bonding=error", "tunnel::bonding", Level::error, true},
      {"tunnel=debug,tunnel::bonding=error", "tunnel::packet", Level::debug, true},
      {"tunnel=debug", "commands", Level::info, true},  // no default given: info
      {"adblock", "adblock::proxy", Level::trace, true},
      {" info , mitm = off ", "mitm", Level::off, true},
      {"very verbose", "", Level::info, false},
      {"tunnel=debug=trace", "", Level::info, false},
      {"tunnel=loud", "", Level::info, false},
      {"=debug", "", Level::info, false},
      {"info,warn", "", Level::info, false},
      {"", "", Level::info, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    EXPECT_EQ(f.has_value(), c.parses) << c.text;
    // `level_for` is checked only for filters that parsed. Cases that fail carry a placeholder
    // target.
    if (f) { EXPECT_EQ(f->level_for(c.target), c.expected) << c.text << " / " << c.target; }
  }
}

TEST(LogLines, FilteredEventsAndFieldLayout) {
  std::ostringstream out;
  // Below the default of warn, the info event for `adblock` must not reach the sink.
  // `tunnel::bonding` inherits debug from `tunnel`.
  corvane::log::init_with("warn,tunnel=debug", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  CLOG_INFO("adblock", "dropped by the filter");
  CLOG_DEBUG("tunnel::bonding", "Channel added", {"name", "eth0"}, {"id", 3});
  // Values with spaces, empty values, and values with quotes or newlines are quoted and escaped.
  // Plain values such as `EasyList` stay bare.
  CLOG_WARN("adblock", "Failed to download filter list", {"name", "EasyList"},
            {"error", "timed out after 60 s"}, {"empty", ""}, {"quote", "a\"b\nc"});
  std::string text = out.str();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  std::istringstream lines(text);
  std::string first, second, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra)) << "one line per event";
  // time stamp, then the event
  ASSERT_GT(first.size(), 28u);
  // The time stamp fills indices 0 to 25, with `-` at 4 and `T` at 10, followed by `Z` at 26 and
  // the level.
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first.find("Z DEBUG tunnel::bonding: Channel added name=eth0 id=3"), 26u) << first;
  EXPECT_NE(second.find(" WARN adblock: Failed to download filter list name=EasyList "
                        "error=\"timed out after 60 s\" empty=\"\" quote=\"a\\\"b\\nc\""),
            std::string::npos)
      << second;
  // Reinstalls the default sink so that later tests do not log into `out`, which is destroyed when
  // this test returns.
  corvane::log::init_with("info");
}

TEST(LogLines, InvalidFilterMeansInfo) {
  std::ostringstream out;
  // `chatty` is not a level, so the whole filter is dropped and info applies, which hides the
  // debug event.
  corvane::log::init_with("tunnel=chatty", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  CLOG_DEBUG("tunnel", "hidden");
  CLOG_INFO("tunnel", "shown");
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("INFO tunnel: shown"), std::string::npos);
  corvane::log::init_with("info");
}
