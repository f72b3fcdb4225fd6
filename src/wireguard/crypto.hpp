// Cryptographic primitives of the WireGuard protocol, on OpenSSL 3 and libsodium.
//
// Everything here works on caller-provided buffers and never throws. The transport AEAD
// (`ChaChaPoly`) keeps one EVP_CIPHER_CTX keyed once, so sealing or opening a packet costs only
// a nonce reset and the cipher itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::wireguard::crypto {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t MAC_LEN = 16;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t XNONCE_LEN = 24;

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Overwrites memory in a way the compiler cannot elide (sodium_memzero).
void secure_zero(void* data, std::size_t len);
template <class T, std::size_t N>
void secure_zero(std::array<T, N>& a) {
  secure_zero(a.data(), sizeof(T) * N);
}
// Constant-time equality of two equally long buffers.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// BLAKE2s-256 over the concatenation of up to three parts.
Bytes32 hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {},
             std::span<const std::uint8_t> c = {});
// Keyed BLAKE2s with a 16-byte output (MAC of the protocol: mac1, mac2, cookie).
Bytes16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC-BLAKE2s-256.
Bytes32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HKDF-style KDF of the protocol: n outputs (1..3) chained from HMAC(key, input).
void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Bytes32* out1,
         Bytes32* out2 = nullptr, Bytes32* out3 = nullptr);

// One-shot ChaCha20-Poly1305 with a 64-bit little-endian counter as nonce (handshake messages).
// `out` holds plaintext.size() + TAG_LEN bytes.
bool aead_seal(const Bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> plaintext,
               std::span<const std::uint8_t> aad, std::uint8_t* out);
// `ciphertext` includes the tag; `out` holds ciphertext.size() - TAG_LEN bytes.
bool aead_open(const Bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> ciphertext,
               std::span<const std::uint8_t> aad, std::uint8_t* out);

// The same with an explicit 96-bit nonce.
bool aead_seal(const Bytes32& key, std::span<const std::uint8_t, 12> nonce,
               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
               std::uint8_t* out);
bool aead_open(const Bytes32& key, std::span<const std::uint8_t, 12> nonce,
               std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad,
               std::uint8_t* out);

// XChaCha20-Poly1305 (cookie replies). Same buffer rules as above.
bool xaead_seal(const Bytes32& key, const std::array<std::uint8_t, XNONCE_LEN>& nonce,
                std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                std::uint8_t* out);
bool xaead_open(const Bytes32& key, const std::array<std::uint8_t, XNONCE_LEN>& nonce,
                std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad,
                std::uint8_t* out);

// Bytes from the system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

// An X25519 private key held as an OpenSSL key object, so repeated Diffie-Hellman with the same
// static key does not rebuild it.
class X25519Key {
 public:
  X25519Key() = default;
  // Clamping is part of X25519 itself, so any 32 bytes form a usable key.
  static X25519Key from_private(const Bytes32& priv);
  static X25519Key generate();
  X25519Key(X25519Key&& o) noexcept;
  X25519Key& operator=(X25519Key&& o) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  ~X25519Key();

  bool valid() const { return pkey_ != nullptr; }
  const Bytes32& public_key() const { return public_; }
  // Shared secret with a peer's public key; false when the peer key is of low order (the result
  // would be all zeros) or OpenSSL fails.
  bool dh(const Bytes32& peer_public, Bytes32& shared) const;

 private:
  EVP_PKEY* pkey_ = nullptr;
  Bytes32 public_{};
};

// ChaCha20-Poly1305 keyed once, for the data path of one direction of a session.
class ChaChaPoly {
 public:
  enum class Direction { Seal, Open };
  ChaChaPoly(Direction dir, const Bytes32& key);
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ~ChaChaPoly();

  bool valid() const { return ctx_ != nullptr; }
  // Encrypts `plaintext` followed by `zero_pad` zero bytes to `out` and appends the tag.
  // `out` holds plaintext.size() + zero_pad + TAG_LEN bytes. `out` may equal plaintext.data().
  bool seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext, std::size_t zero_pad,
            std::uint8_t* out);
  // Decrypts `ciphertext` (tag last) into `out` (ciphertext.size() - TAG_LEN bytes).
  bool open(std::uint64_t counter, std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Direction dir_;
};

}  // namespace corvane::wireguard::crypto
