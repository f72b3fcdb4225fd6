#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using corvane::text::is_valid_utf8;
using corvane::text::lossy_utf8;

// Decodes by the bit patterns first and judges the code point after, the other way round from
// the code under test (which judges each byte's range as it goes).
// The character at `i`: its code point and length, or false for a broken sequence.
bool reference_decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) len = 1, cp = c;
  else if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return false;
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  return !(cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
}

bool reference_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len;
    if (!reference_decode(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

// The first character of `s` decoded by the code under test and by the reference agree: the
// same verdict, and on a good sequence the same code point and step; a bad one leaves `i`.
void expect_same_first_character(const std::string& s) {
  char32_t want = 0, got = 0;
  std::size_t len = 0, i = 0;
  const bool ok = reference_decode(s, 0, want, len);
  ASSERT_EQ(corvane::text::decode_utf8(s, i, got), ok) << testing::PrintToString(s);
  if (ok) {
    ASSERT_EQ(got, want) << testing::PrintToString(s);
    ASSERT_EQ(i, len) << testing::PrintToString(s);
  } else {
    ASSERT_EQ(i, 0u) << testing::PrintToString(s);
  }
}

std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Utf8, ValidityAtTheEdgesOfEachForm) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},          {"656E30", true},     {"C3A9", true},       {"E282AC", true},
      {"F09F9880", true},  {"F48FBFBF", true},   {"C0AF", false},      {"E080AF", false},
      {"EDA080", false},   {"F4908080", false},  {"F5808080", false},  {"C3", false},
      {"E282", false},     {"80", false},        {"C328", false},      {"C280", true},
      {"DFBF", true},      {"E0A080", true},     {"ED9FBF", true},     {"EE8080", true},
      {"EFBFBF", true},    {"F0908080", true},   {"F08F8080", false},  {"C1BF", false},
      {"FE", false},       {"FF", false},        {"F09F98", false},    {"E2AC82", true},
  };
  for (const auto& c : cases) {
    const std::string bytes = hex(c.bytes);
    EXPECT_EQ(is_valid_utf8(bytes), c.valid) << c.bytes;
    const std::span<const std::uint8_t> as_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(is_valid_utf8(as_bytes), c.valid) << c.bytes;
  }
}

// Every string of up to three bytes, and four-byte ones over every lead and second byte: the
// check of a whole text, and the decoding of its first character.
TEST(Utf8, AgreesWithADecodingReferenceOnEveryShortString) {
  std::string s;
  for (unsigned a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << a;
    expect_same_first_character(s);
    for (unsigned b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << a << " " << b;
      expect_same_first_character(s);
      for (unsigned c = 0; c < 256; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << a << " " << b << " " << c;
        expect_same_first_character(s);
        for (unsigned d : {0x00u, 0x80u, 0xBFu, 0xC0u}) {
          if (a < 0xF0) break;
          s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << a << " " << b << " " << c << " " << d;
          expect_same_first_character(s);
        }
      }
    }
  }
}

// The check skips ASCII eight bytes at a time: a bad byte at any place of a long text, and a
// sequence cut by the end of such a run, must still be found.
TEST(Utf8, NoByteHidesInsideTheAsciiRun) {
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string s(len, 'a');
      s[at] = '\xFF';
      EXPECT_FALSE(is_valid_utf8(s)) << len << " " << at;
      s[at] = '\xC3';
      EXPECT_FALSE(is_valid_utf8(s)) << len << " " << at << " (a cut sequence, or a bad second byte)";
      if (at + 1 < len) {
        s[at + 1] = '\xA9';
        EXPECT_TRUE(is_valid_utf8(s)) << len << " " << at;
      }
    }
  }
}

TEST(Utf8, LossyTextReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string_view what, in, out;
  };
  const Case cases[] = {
      {"valid text kept", "/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"four-byte form kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"byte that starts nothing", "/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
      {"cut by the end", "/a\xC3", "/a\xEF\xBF\xBD"},
      {"overlong: two bytes, each its own", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate: three", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"longest start is one", "\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"four-byte start cut", "\xF0\x9F\x98" "a", "\xEF\xBF\xBD" "a"},
      {"stray continuation bytes", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nothing", "", ""},
      {"line ends kept", "err\r\n", "err\r\n"},
  };
  for (const auto& c : cases) {
    const std::string out = lossy_utf8(c.in);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_TRUE(is_valid_utf8(out)) << c.what;
  }
}

}  // namespace
