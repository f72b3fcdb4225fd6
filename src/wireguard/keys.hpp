// WireGuard key pairs: generation, public key derivation and the Base64 text form used by
// `wg` and by the backend.
#pragma once

#include "errors/error.hpp"

#include <array>
#include <cstdint>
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

// Parses a key's text as strict standard Base64: padded, length a multiple of 4, padding only at
// the end and its left-over bits zero, no whitespace (a reader of a key file trims the line).
// Errors (`invalid_input`) say what was wrong, never the key itself. A text that is not such
// Base64 fails with "key is not valid Base64" caused by the first fault found, e.g. "Invalid
// symbol at offset 7" (offsets count from the text's first character); Base64 of any other
// length than 32 bytes fails with "key must be 32 bytes, got N" and no cause.
Result<PublicKey> public_key_from_base64(std::string_view text);
Result<SecretKey> secret_key_from_base64(std::string_view text);

}  // namespace corvane::wireguard
