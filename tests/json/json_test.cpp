// The strict reader's syntax rules, the RFC 3339 forms and the pretty layout.
#include <gtest/gtest.h>

#include "json/codec.hpp"

#include <limits>

using namespace corvane::json;
using namespace std::chrono;

namespace {
struct Pair {
  std::int32_t a = 0;
  std::optional<std::string> b;
  std::vector<Pair> children;
};
CORVANE_JSON_RECORD(Pair, (a, b, children))
}  // namespace

TEST(StrictParse, SyntaxRulesAndPositions) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses; otherwise the error's beginning
  };
  const Case cases[] = {
      {R"( {"a":1} )", nullptr},
      {"\n[1,\n2]\n", nullptr},
      {R"({"a":1,})", "syntax error"},
      {R"([1,2,])", "syntax error"},
      {R"({"a":1} {"a":1})", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {R"({"a":1)", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"(// comment
{"a":1})", "syntax error"},
      {"\"\xff\"", "syntax error"},  // invalid UTF-8
      {"\xef\xbb\xbf{}", "syntax error"},  // byte order mark
      {"NaN", "syntax error"},
      {"[01]", "syntax error"},
      {std::string(128, '[') + std::string(128, ']'), nullptr},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, and then `r` holds
      // an error, so `r.error()` is only reached in that case.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the prefix is compared, because messages may carry more text after it, such as a
      // position.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.text << " -> " << r.error().message();
    }
  }
}

TEST(StrictParse, RepeatedKeysAreSeenOnlyWhereTheyAreFields) {
  // Repeated keys are refused when they name a record field, at the top level and inside nested
  // records (the next line). Unknown keys such as `z` may repeat, even inside their unknown
  // values, without error.
  EXPECT_EQ(read<Pair>(R"({"a":1,"b":null,"b":"x"})").error().message(), "duplicate field `b`");
  EXPECT_EQ(read<Pair>(R"({"a":1,"children":[{"a":2,"a":2}]})").error().message(), "duplicate field `a`");
  EXPECT_TRUE(read<Pair>(R"({"a":1,"z":1,"z":{"q":1,"q":2},"children":[]})"));
  // A missing vector field is an error like any other field. Only the optional `b` may be left
  // out, and `ok->b` below shows it then reads as empty.
  EXPECT_EQ(read<Pair>(R"({"a":1})").error().message(), "missing field `children`") << "a list is required too";
  EXPECT_EQ(read<Pair>(R"({"b":"x"})").error().message(), "missing field `a`");
  auto ok = read<Pair>(R"({"a":-5,"children":[{"a":7,"b":"\u00e9\n","children":[]}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->b);
  EXPECT_EQ(ok->children.at(0).b, "\xc3\xa9\n");
  EXPECT_EQ(read<Pair>("[]").error().message(), "invalid type: sequence, expected struct Pair");
  // Error texts quote outside strings only briefly.
  auto long_text = read<Pair>(R"({"a":")" + std::string(1000, 'x') + R"("})");
  ASSERT_FALSE(long_text);
  EXPECT_LT(long_text.error().message().size(), 120u);
}

// Whatever step finds the fault (the parser, a type, a missing or nested field), a reader's
// failure is malformed input.
TEST(RecordReading, EveryFailureIsMalformedInput) {
  // The five inputs fail at different steps: a wrong top-level type, a missing field, a fraction
  // in an integer field, a wrong type in a nested record, and truncated text. Every one of them
  // must carry the `invalid_input` code.
  for (auto text : {"[]", R"({"a":1})", R"({"a":1.5,"children":[]})", R"({"a":1,"children":[{"a":"x"}]})", "{"}) {
    auto r = read<Pair>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(corvane::Error::Code::invalid_input)) << text << ": " << code_name(r.error().code());
  }
}

TEST(PrettyLayout, NestedContainers) {
  Pair p;
  p.a = 1;
  p.children.push_back(Pair{2, "x", {}});
  // The pretty layout indents two spaces per level and puts `": "` after each key. An empty array
  // stays on one line as `[]`.
  EXPECT_EQ(to_json_pretty(p),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": null,\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"a\": 2,\n"
            "      \"b\": \"x\",\n"
            "      \"children\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(serialize_pretty(boost::json::object{}), "{}");
  EXPECT_EQ(serialize(boost::json::value("tab\there \x1f \\ / \xe2\x9c\x93")), "\"tab\\there \\u001f \\\\ / \xe2\x9c\x93\"");
}

TEST(Rfc3339, WritingFractionRule) {
  const UtcTime base = sys_days{year{2025} / 3 / 7} + 9h + 5min + 2s;
  struct Case {
    nanoseconds offset;
    const char* z;
  };
  // The fraction is left out when it is zero. Otherwise it takes the fewest of 3, 6 or 9 digits
  // that hold it exactly. So 250ms gives `.250`, and 7us gives `.000007`. 1500ns needs nine
  // digits. 120us gives `.000120`, because 120000ns is not a whole number of milliseconds.
  const Case cases[] = {
      {0ns, "2025-03-07T09:05:02Z"},
      {250ms, "2025-03-07T09:05:02.250Z"},
      {1ms, "2025-03-07T09:05:02.001Z"},
      {7us, "2025-03-07T09:05:02.000007Z"},
      {1500ns, "2025-03-07T09:05:02.000001500Z"},
      {999'999'999ns, "2025-03-07T09:05:02.999999999Z"},
      {120us, "2025-03-07T09:05:02.000120Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.offset), c.z);
    std::string plus = c.z;
    // The `Z` suffix is swapped for `+00:00`, which is the form expected from the `PlusZero`
    // style.
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339(base + c.offset, UtcOffsetStyle::PlusZero), plus);
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, base + c.offset);
  }
  EXPECT_EQ(format_rfc3339(UtcTime{}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, Reading) {
  const UtcTime t = sys_days{year{2025} / 3 / 7} + 9h + 5min + 2s;
  struct Case {
    const char* text;
    std::optional<UtcTime> expected;
  };
  // Lowercase `t` and `z` and a space separator are read as equivalents. Offsets are subtracted:
  // 11:05+02:00 and 04:35-04:30 both give 09:05 UTC. Digits past nanoseconds are dropped. The
  // rejected texts lack an offset, name an impossible date or hour 24, have an empty fraction, an
  // offset without a colon, trailing text, or a two-digit year.
  const Case cases[] = {
      {"2025-03-07T09:05:02Z", t},
      {"2025-03-07t09:05:02z", t},
      {"2025-03-07 09:05:02Z", t},
      {"2025-03-07T11:05:02+02:00", t},
      {"2025-03-07T04:35:02-04:30", t},
      {"2025-03-07T09:05:02.5+00:00", t + 500ms},
      {"2025-03-07T09:05:02.1234567891Z", t + 123456789ns},
      {"2025-03-07T09:05:02", std::nullopt},
      {"2025-02-30T09:05:02Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T09:05:02.Z", std::nullopt},
      {"2025-03-07T09:05:02+0200", std::nullopt},
      {"2025-03-07T09:05:02Zjunk", std::nullopt},
      {"25-03-07T09:05:02Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

// Nanoseconds in 64 bits cover 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z;
// texts outside are refused instead of wrapping around.
TEST(Rfc3339, InstantsOutsideTheRepresentableRange) {
  // These are the largest and smallest instants that a signed 64-bit nanosecond count holds.
  const auto max = UtcTime{nanoseconds{std::numeric_limits<long long>::max()}};
  const auto min = UtcTime{nanoseconds{std::numeric_limits<long long>::min()}};
  struct Case {
    const char* text;
    std::optional<UtcTime> expected;
  };
  // Each accepted text sits exactly at an end of the range, some of them via an offset. For
  // example, 00:47 at +01:00 is 23:47Z the day before. Each refused text lies at least one
  // nanosecond or one minute past an end, or far outside it.
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", max},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T00:47:16.854775807+01:00", max},
      {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", min},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-20T23:12:43.145224192-01:00", min},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00+23:59", std::nullopt},
  };
  // The two ends also write out (the day of each starts or ends outside the range).
  EXPECT_EQ(format_rfc3339(max), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339(min), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(min + 1ns), "1677-09-21T00:12:43.145224193Z");
  // One nanosecond before the epoch must write as the previous second plus 999999999ns. This shows
  // negative counts are floored, not truncated toward zero.
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ns), "1969-12-31T23:59:59.999999999Z");
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      // The streamed message runs only if the assertion fails, which is when `r` holds a value, so
      // `r->` is reached only then.
      ASSERT_FALSE(r) << c.text << " read as " << r->time_since_epoch().count();
      EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << c.text << ": " << r.error().message();
    }
  }
}

// Outside input must never throw out of the reader or crash it: mutate a valid document many
// times (bytes flipped, cut, duplicated) and read each as a record list.
TEST(StrictParse, MutatedInputNeverThrows) {
  // The seed document holds both `int32_t` extremes, escapes, an empty string and an unknown field
  // `z` with nested values. Mutations therefore hit many parser paths.
  const std::string base =
      R"([{"a":1,"b":"x\u00e9\"","children":[{"a":-2147483648,"b":null,"children":[]}]},)"
      R"({"a":2147483647,"b":"","children":[],"z":[1.5e308,-0.0,{"k":[true,false,null]}]}])";
  // A fixed seed feeds a xorshift generator, so every run makes the same 20000 mutations and any
  // failure repeats.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The unmutated document must read, so that later failures come from the mutations.
  ASSERT_TRUE(read<std::vector<Pair>>(base));
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    // Between one and four mutations are applied per round. Each one flips a byte, erases up to 8
    // bytes, repeats up to 16 bytes at the same place, or cuts the rest of the text.
    for (int m = 0, n = 1 + static_cast<int>(next() % 4); m < n; ++m) {
      std::size_t pos = next() % text.size();
      switch (next() % 4) {
        case 0: text[pos] = static_cast<char>(next()); break;
        case 1: text.erase(pos, 1 + next() % 8); break;
        case 2: text.insert(pos, text.substr(pos, 1 + next() % 16)); break;
        case 3: text.resize(pos); break;
      }
      // Text emptied by a cut is replaced, so the next `next() % text.size()` never divides by
      // zero.
      if (text.empty()) text = "{";
    }
    EXPECT_NO_THROW({
      auto r = read<std::vector<Pair>>(text);
      if (r) {
        ++parsed;
        // Any text the reader accepted is written back out and must read again.
        auto again = read<std::vector<Pair>>(to_json(*r));
        EXPECT_TRUE(again) << "what the reader accepted, the writer writes readably";
      }
    });
  }
  EXPECT_GT(parsed, 0) << "some mutations stay valid";
}
