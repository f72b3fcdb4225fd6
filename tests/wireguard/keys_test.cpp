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
  auto priv = secret_key_from_base64("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n");
  ASSERT_TRUE(priv.has_value()) << priv.error();
  const PublicKey pub = public_key_of(*priv);
  EXPECT_EQ(key_to_base64(pub), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(key_to_base64(priv->bytes()), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  auto parsed = public_key_from_base64(" hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo= ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, pub);
}

TEST(Keys, MalformedBase64IsRefused) {
  for (const char* bad : {"", "abc", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo",
                          "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm!=",
                          "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo==",
                          "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo="}) {
    auto r = public_key_from_base64(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_EQ(r.error().find("hSDw"), std::string::npos) << "error text must not echo the key";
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
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_EQ(key_to_base64(public_key_of(*k)), run("printf '%s' '" + genkey + "' | /usr/bin/wg pubkey"));
}

}  // namespace
}  // namespace corvane::wireguard
