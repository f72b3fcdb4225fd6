#include "wireguard/keys.hpp"

#include "text/base64.hpp"
#include "text/trim.hpp"
#include "wireguard/crypto.hpp"

#include <cstring>

namespace corvane::wireguard {

SecretKey::SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), KEY_LEN);
}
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

bool SecretKey::operator==(const SecretKey& o) const { return crypto::equal_ct(bytes_, o.bytes_); }

SecretKey generate_private_key() {
  std::array<std::uint8_t, KEY_LEN> b{};
  crypto::random_bytes(b);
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

bool decode_key(std::string_view text, std::array<std::uint8_t, KEY_LEN>& out, std::string& error) {
  text = text::trim(text, " \t\n\r");
  if (text.size() != 44) {
    error = "key must be 44 Base64 characters, got " + std::to_string(text.size());
    return false;
  }
  if (text::base64_decode(text, out) != KEY_LEN) {
    crypto::secure_zero(out);
    error = "key is not valid Base64";
    return false;
  }
  return true;
}

}  // namespace

std::expected<PublicKey, std::string> public_key_from_base64(std::string_view text) {
  PublicKey k{};
  std::string error;
  if (!decode_key(text, k, error)) return std::unexpected(error);
  return k;
}

std::expected<SecretKey, std::string> secret_key_from_base64(std::string_view text) {
  std::array<std::uint8_t, KEY_LEN> b{};
  std::string error;
  if (!decode_key(text, b, error)) return std::unexpected(error);
  SecretKey k(b);
  crypto::secure_zero(b);
  return k;
}

}  // namespace corvane::wireguard
