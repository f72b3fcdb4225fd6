/*
 * Holds WireGuard keys and converts them to and from text. SecretKey keeps its 32 bytes in a fixed
 * array and zeroes them when it is destroyed and in the source of a move, and temporary arrays
 * used to build one are zeroed too. Generation draws random bytes and clamps them, and the public
 * key comes from crypto::X25519Key. Parsing runs a strict Base64 decoder, then requires exactly 32
 * bytes and wipes the output on any failure.
 */
#include "wireguard/keys.hpp"

#include "text/base64.hpp"
#include "wireguard/crypto.hpp"

#include <cstring>

namespace corvane::wireguard {

SecretKey::SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), KEY_LEN);
}
// Copies leave the source intact; only the move operations zero it.
SecretKey::SecretKey(const SecretKey& o) : bytes_(o.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& o) {
  bytes_ = o.bytes_;
  return *this;
}
SecretKey::SecretKey(SecretKey&& o) noexcept : bytes_(o.bytes_) { crypto::secure_zero(o.bytes_); }
SecretKey& SecretKey::operator=(SecretKey&& o) noexcept {
  if (this != &o) {
    bytes_ = o.bytes_;
    crypto::secure_zero(o.bytes_);
  }
  return *this;
}
SecretKey::~SecretKey() { crypto::secure_zero(bytes_); }

// equal_ct makes the time taken independent of where the keys differ.
bool SecretKey::operator==(const SecretKey& o) const { return crypto::equal_ct(bytes_, o.bytes_); }

SecretKey generate_private_key() {
  std::array<std::uint8_t, KEY_LEN> b{};
  crypto::random_bytes(b);
  // Clamping clears the low three bits and the top bit and sets bit 254: a drawn first byte 0xFF
  // becomes 0xF8, and a last byte 0x00 becomes 0x40.
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  SecretKey k(b);
  crypto::secure_zero(b);
  return k;
}

PublicKey public_key_of(const SecretKey& private_key) {
  auto k = crypto::X25519Key::from_private(private_key.bytes());
  return k.public_key();
}

std::string key_to_base64(std::span<const std::uint8_t, KEY_LEN> key) { return text::base64_encode(key); }

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error not_base64(std::string fault) {
  return Error(Error::Code::invalid_input, std::move(fault)).wrap("key is not valid Base64");
}

// Decodes the whole text, checking every group before the length is judged, so a text that is
// not Base64 is reported as such whatever its length. Bytes past the key's 32 are counted, not
// kept.
Result<std::size_t> decode_strict(std::string_view text, std::array<std::uint8_t, KEY_LEN>& out) {
  if (text.size() % 4 != 0) return std::unexpected(not_base64("Invalid input length"));
  std::size_t len = 0;
  // Bytes past out's size are counted but not stored, so a 48-character text yields 36 and
  // decode_key reports "got 36".
  auto put = [&](std::uint8_t b) {
    if (len < out.size()) out[len] = b;
    ++len;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is padding only in the last group at its third or fourth place; elsewhere it reaches
      // base64_value and fails as a symbol, and any symbol after padding fails as padding, e.g.
      // "AB=C" at offset i+3.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::unexpected(not_base64("Invalid padding at offset " + std::to_string(i + k)));
      v[k] = base64_value(c);
      if (v[k] < 0) return std::unexpected(not_base64("Invalid symbol at offset " + std::to_string(i + k)));
    }
    // For the check below, "AB==" gives n = 1 << 12, whose low 16 bits are not zero, so it fails
    // at offset i+1, while "AA==" decodes to one zero byte.
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    // The bits that padding leaves over must be zero, or two texts would decode alike.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return std::unexpected(not_base64("Invalid last symbol at offset " + std::to_string(i + 3 - pad)));
    // A 44-character key is ten full groups and one group with a single '=', so 30 + 2 = 32 bytes.
    put(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) put(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) put(static_cast<std::uint8_t>(n));
  }
  return len;
}

Result<void> decode_key(std::string_view text, std::array<std::uint8_t, KEY_LEN>& out) {
  auto len = decode_strict(text, out);
  if (len && *len == KEY_LEN) return {};
  // Partly decoded bytes are wiped on every failure, a wrong length included.
  crypto::secure_zero(out);
  if (!len) return std::unexpected(std::move(len.error()));
  return std::unexpected(
      Error(Error::Code::invalid_input, "key must be 32 bytes, got " + std::to_string(*len)));
}

}  // namespace

Result<PublicKey> public_key_from_base64(std::string_view text) {
  PublicKey k{};
  if (auto r = decode_key(text, k); !r) return std::unexpected(std::move(r.error()));
  return k;
}

Result<SecretKey> secret_key_from_base64(std::string_view text) {
  std::array<std::uint8_t, KEY_LEN> b{};
  if (auto r = decode_key(text, b); !r) return std::unexpected(std::move(r.error()));
  SecretKey k(b);
  crypto::secure_zero(b);
  return k;
}

}  // namespace corvane::wireguard
