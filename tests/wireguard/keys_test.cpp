#include "wireguard/keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace corvane::wireguard {
namespace {

TEST(Keys, GeneratedKeysAreClampedAndDistinct) {
  const SecretKey a = generate_private_key();
  const SecretKey b = generate_private_key();
  EXPECT_FALSE(a == b);
  for (const auto* k : {&a, &b}) {
    EXPECT_EQ(k->bytes()[0] & 7, 0);
    EXPECT_EQ(k->bytes()[31] & 0x80, 0);
    EXPECT_EQ(k->bytes()[31] & 0x40, 0x40);
  }
}

TEST(Keys, Base64RoundTripAndRfc7748PublicKey) {
  // RFC 7748 section 6.1, Alice.
  auto priv = secret_key_from_base64("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  ASSERT_TRUE(priv.has_value()) << priv.error().describe();
  const PublicKey pub = public_key_of(*priv);
  EXPECT_EQ(key_to_base64(pub), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(key_to_base64(priv->bytes()), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  auto parsed = public_key_from_base64("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, pub);
}

TEST(Keys, MalformedTextIsRefusedWithItsFirstFault) {
  struct Case {
    std::string text;
    const char* fault;  // the cause: where the Base64 went wrong; null when the length is wrong
    const char* message;
  };
  const std::string key = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  const Case cases[] = {
      {"", nullptr, "key must be 32 bytes, got 0"},
      {"abc", "Invalid input length", "key is not valid Base64"},
      {key.substr(0, 43), "Invalid input length", "key is not valid Base64"},
      {key + "=", "Invalid input length", "key is not valid Base64"},
      // Whitespace is the reader's to trim, not a key's.
      {" " + key + " ", "Invalid input length", "key is not valid Base64"},
      {key + "\n", "Invalid input length", "key is not valid Base64"},
      {"    " + key.substr(4), "Invalid symbol at offset 0", "key is not valid Base64"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm!=", "Invalid symbol at offset 42", "key is not valid Base64"},
      {"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", "Invalid symbol at offset 23", "key is not valid Base64"},
      // Padding: only in the last group, only at its end, and the bits it leaves over zero.
      {"hS=wCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "Invalid symbol at offset 2", "key is not valid Base64"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm=o", "Invalid padding at offset 43", "key is not valid Base64"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=", "Invalid last symbol at offset 42", "key is not valid Base64"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB==", "Invalid last symbol at offset 41", "key is not valid Base64"},
      {key + "AAAA", "Invalid symbol at offset 43", "key is not valid Base64"},
      // Good Base64 of the wrong length is told apart from bad Base64.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", nullptr, "key must be 32 bytes, got 31"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr, "key must be 32 bytes, got 33"},
      {"AAECAw==", nullptr, "key must be 32 bytes, got 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pub = public_key_from_base64(c.text);
    auto priv = secret_key_from_base64(c.text);
    ASSERT_FALSE(pub.has_value());
    ASSERT_FALSE(priv.has_value());
    for (const Error& r : {pub.error(), priv.error()}) {
      EXPECT_TRUE(r.is(Error::Code::invalid_input)) << r.describe();
      EXPECT_EQ(r.message(), c.message);
      if (c.fault) {
        ASSERT_NE(r.cause(), nullptr);
        EXPECT_EQ(r.cause()->message(), c.fault);
      } else {
        EXPECT_EQ(r.cause(), nullptr) << r.describe();
      }
      EXPECT_EQ(r.describe().find("hSDw"), std::string::npos) << "error text must not echo the key";
    }
  }
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Keys, PublicKeyMatchesWgPubkey) {
  if (!std::filesystem::exists("/usr/bin/wg"))
    GTEST_SKIP() << "wireguard-tools (wg) is not installed; scripts/setup installs it";
  for (int i = 0; i < 3; ++i) {
    const SecretKey k = generate_private_key();
    const std::string b64 = key_to_base64(k.bytes());
    // The key is a fresh throwaway one; echo through a pipe keeps it off the command line of wg.
    const std::string theirs = run("printf '%s' '" + b64 + "' | /usr/bin/wg pubkey");
    EXPECT_EQ(key_to_base64(public_key_of(k)), theirs);
  }
  // And a key from `wg genkey` is read and gives the same public key as `wg pubkey`.
  const std::string genkey = run("/usr/bin/wg genkey");
  auto k = secret_key_from_base64(genkey);
  ASSERT_TRUE(k.has_value()) << k.error().describe();
  EXPECT_EQ(key_to_base64(public_key_of(*k)), run("printf '%s' '" + genkey + "' | /usr/bin/wg pubkey"));
}

}  // namespace
}  // namespace corvane::wireguard
