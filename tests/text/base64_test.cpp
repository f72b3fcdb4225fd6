#include "text/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::text::base64_decode;
using corvane::text::base64_encode;
using corvane::text::base64url_encode;
using namespace std::literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> decoded(std::string_view text) {
  std::array<std::uint8_t, 64> out{};
  auto n = base64_decode(text, out);
  if (!n) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), *n);
}

TEST(Base64, TheVectorsOfTheStandardBothWays) {
  struct Case {
    std::string_view plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {"\x00\x10\x83"sv, "ABCD", "ABCD"},  // a leading zero byte counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.standard) << c.standard;
    EXPECT_EQ(base64url_encode(bytes_of(c.plain)), c.url) << c.url;
    EXPECT_EQ(decoded(c.standard), std::string(c.plain)) << c.standard;
  }
}

// OpenSSL's encoder is the reference: every length over a block or two, random bytes.
TEST(Base64, EncodesAsOpensslDoesAndDecodesItsOwnOutput) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len <= 48; ++len) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    std::string expected(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), in.data(), static_cast<int>(len));
    EXPECT_EQ(base64_encode(in), expected) << len;

    std::string url = expected;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(base64url_encode(in), url) << len;

    std::vector<std::uint8_t> back(len);
    auto n = base64_decode(expected, back);
    ASSERT_TRUE(n) << len;
    EXPECT_EQ(*n, len);
    EXPECT_EQ(back, in) << len;
  }
}

// Each of the 256 byte values as the first character: the 64 of the alphabet give their own
// index, everything else (the URL alphabet's '-' and '_', '=', white space, bytes above 127)
// is refused.
TEST(Base64, DecodesExactlyTheStandardAlphabet) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned c = 0; c < 256; ++c) {
    const std::string text{static_cast<char>(c), 'A', 'A', 'A'};
    std::array<std::uint8_t, 3> out{};
    const auto n = base64_decode(text, out);
    const auto index = alphabet.find(static_cast<char>(c));
    if (index == std::string_view::npos) {
      EXPECT_FALSE(n) << c;
      continue;
    }
    ASSERT_TRUE(n) << c;
    EXPECT_EQ(out[0] >> 2, index) << c;
  }
}

TEST(Base64, RefusesAnythingButTheOneCanonicalForm) {
  struct Case {
    std::string_view what, text;
  };
  const Case cases[] = {
      {"length not a multiple of four", "Zm9vY"},
      {"padding left off", "Zg"},
      {"padding inside", "Zg==Zm8="},
      {"padding in the middle of a block", "Z=g="},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"unused bits set after one byte", "Zh=="},
      {"unused bits set after two bytes", "Zm9="},
      {"white space", "Zm9v Zm9v"},
      {"line end", "Zm9v\n"},
      {"URL alphabet", "-_-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), std::nullopt) << c.what;
}

// A key is decoded into a buffer of its own size: a longer text must not run past it, and a
// refused text leaves no partial key behind.
TEST(Base64, NeverWritesPastTheBufferAndClearsWhatItWroteOnRefusal) {
  std::array<std::uint8_t, 4> guarded{0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_FALSE(base64_decode("Zm9vYmFy", std::span(guarded).first(3)));  // six bytes into three
  EXPECT_EQ(guarded[3], 0xAA);
  EXPECT_EQ(base64_decode("Zm9v", std::span(guarded).first(3)), 3u);

  std::array<std::uint8_t, 6> out{};
  EXPECT_FALSE(base64_decode("Zm9vYm!y", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 6>{}));
}

}  // namespace
