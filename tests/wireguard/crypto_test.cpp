// Primitives against published vectors (RFC 7693, RFC 8439, RFC 7748) and, where an RFC gives
// none for the exact parameters the protocol uses (16-byte keyed BLAKE2s, HMAC-BLAKE2s), against
// values computed with Python's hashlib/hmac.
#include "wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::wireguard::crypto {
namespace {

// Reads two hex digits per step, so an odd trailing digit is dropped because the loop needs i + 1
// < size ("abc" gives one byte, 0xab); std::stoi throws if a pair holds no hex digit.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  // The text must give at most N bytes; fewer leave the rest of the zero-initialised array at
  // zero.
  auto v = hex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}
// Views the characters as bytes without copying, so the span lives only as long as the string it
// points into; literals last for the whole run.
std::span<const std::uint8_t> str(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Key bytes 0, 1, …, 31 in order, shared by the keyed tests so that their expected values come
// from the same key.
Bytes32 key_0_to_31() {
  Bytes32 k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(Blake2s, Rfc7693AbcVector) {
  EXPECT_EQ(hash(str("abc")), arr<32>("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Split input hashes as the concatenation.
  EXPECT_EQ(hash(str("a"), str("b"), str("c")), hash(str("abc")));
}

TEST(Blake2s, KeyedMacAndHmac) {
  const Bytes32 k = key_0_to_31();
  // mac gives a 16-byte tag, while hmac over the same key and input gives 32 bytes.
  EXPECT_EQ(mac(k, str("hello wireguard")), arr<16>("d7ced850c9c0917a705fad04539c3a01"));
  EXPECT_EQ(hmac(k, str("hello wireguard")),
            arr<32>("c030854166ba79dbc4432ec45565144a37b3729a58feda7e75a70add8d0fd74a"));
}

TEST(Blake2s, KdfChainsHmacOutputs) {
  const Bytes32 k = key_0_to_31();
  // kdf must behave as an HMAC chain: prk = hmac(k, input), then a = hmac(prk, 0x01), b =
  // hmac(prk, a‖0x02), c = hmac(prk, b‖0x03), and the checks below rebuild each step.
  Bytes32 a{}, b{}, c{};
  kdf(k, str("input"), &a, &b, &c);
  const Bytes32 prk = hmac(k, str("input"));
  std::uint8_t one = 1;
  // A one-byte span holding the counter byte 1.
  EXPECT_EQ(a, hmac(prk, {&one, 1}));
  std::vector<std::uint8_t> in(a.begin(), a.end());
  in.push_back(2);
  EXPECT_EQ(b, hmac(prk, in));
  // assign replaces the contents, so the input becomes b followed by 3 and not a‖2‖b‖3.
  in.assign(b.begin(), b.end());
  in.push_back(3);
  EXPECT_EQ(c, hmac(prk, in));
}

TEST(ChaCha20Poly1305, Rfc8439Section282) {
  Bytes32 key{};
  // Key bytes 0x80 up to 0x9f.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = arr<12>("070000004041424344454647");
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const auto expected = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9272"
      "8b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b48"
      "31d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  // The output holds the ciphertext followed by the TAG_LEN-byte tag, so it must be that much
  // longer than the plaintext.
  std::vector<std::uint8_t> ct(pt.size() + TAG_LEN);
  ASSERT_TRUE(aead_seal(key, std::span<const std::uint8_t, 12>(nonce), str(pt), aad, ct.data()));
  EXPECT_EQ(ct, expected);

  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(aead_open(key, std::span<const std::uint8_t, 12>(nonce), ct, aad, back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), pt);

  // Any flipped bit of ciphertext, tag or AAD fails authentication.
  for (std::size_t pos : {std::size_t{0}, pt.size() - 1, ct.size() - 1}) {
    // The positions are the first ciphertext byte, the last ciphertext byte and the last tag byte;
    // each single-bit flip must make aead_open fail.
    auto bad = ct;
    bad[pos] ^= 1;
    EXPECT_FALSE(aead_open(key, std::span<const std::uint8_t, 12>(nonce), bad, aad, back.data())) << pos;
  }
  auto bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(aead_open(key, std::span<const std::uint8_t, 12>(nonce), ct, bad_aad, back.data()));
}

TEST(ChaCha20Poly1305, ReusedContextMatchesOneShotForEachCounter) {
  const Bytes32 key = key_0_to_31();
  ChaChaPoly seal(ChaChaPoly::Direction::Seal, key);
  ChaChaPoly open(ChaChaPoly::Direction::Open, key);
  // Each context is built once with its key and reused for every counter below, so state left over
  // from one call must not change the next.
  ASSERT_TRUE(seal.valid() && open.valid());
  std::vector<std::uint8_t> pt(1420);
  for (std::size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<std::uint8_t>(i * 7);
  // The last counter has eight distinct bytes, so any misplaced byte of the counter inside the
  // nonce would change the output and fail the comparison.
  for (std::uint64_t counter : {0ull, 1ull, 0x0102030405060708ull}) {
    std::vector<std::uint8_t> a(pt.size() + 4 + TAG_LEN), b(pt.size() + 4 + TAG_LEN);
    // Sealing with padding 4 must match a one-shot seal of the plaintext followed by 4 zero bytes,
    // with empty AAD and the same counter.
    ASSERT_TRUE(seal.seal(counter, pt, 4, a.data()));
    auto padded = pt;
    padded.resize(pt.size() + 4, 0);
    ASSERT_TRUE(aead_seal(key, counter, padded, {}, b.data()));
    EXPECT_EQ(a, b) << counter;
    std::vector<std::uint8_t> back(padded.size());
    // Opening returns the padded plaintext, zero bytes included; under counter + 1 the nonce
    // differs, so the tag no longer matches.
    ASSERT_TRUE(open.open(counter, a, back.data()));
    EXPECT_EQ(back, padded);
    EXPECT_FALSE(open.open(counter + 1, a, back.data()));
  }
}

TEST(X25519, Rfc7748Section61) {
  const auto a = X25519Key::from_private(arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto b = X25519Key::from_private(arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(a.public_key(), arr<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(b.public_key(), arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Bytes32 s1{}, s2{};
  ASSERT_TRUE(a.dh(b.public_key(), s1));
  ASSERT_TRUE(b.dh(a.public_key(), s2));
  EXPECT_EQ(s1, arr<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(s1, s2);
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  const auto a = X25519Key::generate();
  // A fresh key, because the refusal must depend only on the peer point and not on which private
  // key is used.
  Bytes32 s{};
  // The zero point and the point of order 8 from RFC 7748's list of small-order points.
  for (auto p : {Bytes32{}, arr<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    EXPECT_FALSE(a.dh(p, s));
    // s was zeroed before the loop and each refused exchange must leave it that way, so no partial
    // shared secret is left in it.
    EXPECT_EQ(s, Bytes32{});
  }
}

TEST(XChaCha20Poly1305, RoundTripAndTamper) {
  const Bytes32 key = key_0_to_31();
  std::array<std::uint8_t, XNONCE_LEN> nonce{};
  // A random nonce is enough here, because the same nonce is passed to both the seal and the open
  // calls.
  random_bytes(nonce);
  const Bytes16 cookie = mac(key, str("cookie"));
  const auto aad = str("mac1 of the message");
  // 32 bytes: the 16-byte cookie followed by its 16-byte tag.
  std::array<std::uint8_t, 32> sealed{};
  ASSERT_TRUE(xaead_seal(key, nonce, cookie, aad, sealed.data()));
  Bytes16 back{};
  ASSERT_TRUE(xaead_open(key, nonce, sealed, aad, back.data()));
  EXPECT_EQ(back, cookie);
  // Flipping one bit of a ciphertext byte must make the open fail.
  sealed[3] ^= 0x40;
  EXPECT_FALSE(xaead_open(key, nonce, sealed, aad, back.data()));
}

}  // namespace
}  // namespace corvane::wireguard::crypto
