// WireGuard key pairs: generation, public key derivation and the Base64 text form used by
// `wg` and by the backend.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::wireguard {

inline constexpr std::size_t KEY_LEN = 32;

using PublicKey = std::array<std::uint8_t, KEY_LEN>;

// A Curve25519 private key (or a preshared key). The bytes are wiped when the object goes away
// or is overwritten by a move.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, KEY_LEN> bytes);
  SecretKey(const SecretKey& o);
  SecretKey& operator=(const SecretKey& o);
  SecretKey(SecretKey&& o) noexcept;
  SecretKey& operator=(SecretKey&& o) noexcept;
  ~SecretKey();

  const std::array<std::uint8_t, KEY_LEN>& bytes() const { return bytes_; }
  bool operator==(const SecretKey& o) const;

 private:
  std::array<std::uint8_t, KEY_LEN> bytes_{};
};

// A fresh private key from the system's secure random source, clamped as X25519 expects
// (the same form `wg genkey` prints).
SecretKey generate_private_key();

// The X25519 public key of a private key (`wg pubkey`).
PublicKey public_key_of(const SecretKey& private_key);

// Standard Base64 with padding: 44 characters for a 32-byte key.
std::string key_to_base64(std::span<const std::uint8_t, KEY_LEN> key);

// Parses a 44-character Base64 key; surrounding ASCII whitespace (a trailing newline from a file
// or a command) is ignored. The error text says what was wrong, never the key itself.
std::expected<PublicKey, std::string> public_key_from_base64(std::string_view text);
std::expected<SecretKey, std::string> secret_key_from_base64(std::string_view text);

}  // namespace corvane::wireguard
