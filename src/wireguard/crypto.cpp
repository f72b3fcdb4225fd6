/*
 * Provides the protocol's primitives: a BLAKE2s hash and keyed MAC, HMAC over BLAKE2s and a kdf
 * built on it, ChaCha20-Poly1305 with counter nonces, XChaCha20-Poly1305, random bytes, X25519
 * keys, and a ChaChaPoly object that keeps its key schedule between calls. OpenSSL algorithm
 * handles are fetched once per process in algorithms(). Each thread keeps its own contexts, which
 * hash, mac, hmac and the AEAD functions reuse. hash, mac and hmac report failure as all-zero
 * output, while the AEAD and key functions return false.
 */
#include "wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace corvane::wireguard::crypto {
namespace {

// Algorithms are fetched once; fetching by name on every call costs more than hashing a
// handshake message.
struct Algorithms {
  // A handle stays null if its fetch fails. The handles live for the rest of the process.
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* chachapoly = nullptr;
  bool sodium_ready = true;
};

const Algorithms& algorithms() {
  // A function-local static, so the fetches and sodium_init run once, even when several threads
  // call this at the same time.
  static const Algorithms algs = [] {
    Algorithms a;
    a.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    a.blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    a.chachapoly = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // A negative result means no entropy source; libsodium then aborts inside randombytes_buf
    // rather than hand out predictable keys, which is the behaviour wanted here.
    if (sodium_init() < 0) a.sodium_ready = false;
    return a;
  }();
  return algs;
}

// Per-thread contexts, reused across calls; each is reset by its init call.
struct ThreadContexts {
  // md and cipher are made for every thread; mac and hmac only when their algorithm was fetched.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  ThreadContexts() {
    const auto& a = algorithms();
    if (a.blake2smac) mac = EVP_MAC_CTX_new(a.blake2smac);
    if (a.hmac) {
      hmac = EVP_MAC_CTX_new(a.hmac);
      // The HMAC digest is set here once, so hmac() can init with the key alone.
      char digest[] = "BLAKE2S-256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      // A context that refuses the digest is dropped, and hmac() then finds null and returns
      // zeros.
      if (hmac && EVP_MAC_CTX_set_params(hmac, params) != 1) {
        EVP_MAC_CTX_free(hmac);
        hmac = nullptr;
      }
    }
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_CTX_free(hmac);
    EVP_CIPHER_CTX_free(cipher);
  }
};

ThreadContexts& ctxs() {
  // Each thread builds its contexts on its first call and frees them when it exits.
  thread_local ThreadContexts t;
  return t;
}

// The 12-byte nonce is four zero bytes followed by the counter, least significant byte first. For
// example, counter 0x0102 gives nonce[4] = 0x02, nonce[5] = 0x01 and the rest zero.
void nonce_from_counter(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

void secure_zero(void* data, std::size_t len) { sodium_memzero(data, len); }

// Different lengths return false at once; otherwise the comparison's time depends only on the
// length, not on where bytes differ.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes32 hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
             std::span<const std::uint8_t> c) {
  Bytes32 out{};
  auto* md = ctxs().md;
  unsigned int len = 0;
  // Hashes a, then b, then c as one input; an empty span adds nothing. Any failed step leaves 32
  // zero bytes.
  if (!md || EVP_DigestInit_ex2(md, algorithms().blake2s, nullptr) != 1 ||
      EVP_DigestUpdate(md, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(md, b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(md, c.data(), c.size()) != 1 || EVP_DigestFinal_ex(md, out.data(), &len) != 1) {
    out.fill(0);
  }
  return out;
}

Bytes16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes16 out{};
  auto* ctx = ctxs().mac;
  std::size_t size = MAC_LEN;
  // The MAC's output length is set to MAC_LEN on every init, and the len check below rejects any
  // other size.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != MAC_LEN) {
    out.fill(0);
  }
  return out;
}

Bytes32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes32 out{};
  auto* ctx = ctxs().hmac;
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != HASH_LEN) {
    out.fill(0);
  }
  return out;
}

void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Bytes32* out1,
         Bytes32* out2, Bytes32* out3) {
  // The steps are: prk = hmac(key, input), t1 = hmac(prk, 0x01), t2 = hmac(prk, t1 followed by
  // 0x02), t3 = hmac(prk, t2 followed by 0x03). t2 is also computed when only out3 is wanted,
  // because t3 is derived from it.
  Bytes32 prk = hmac(key, input);
  std::array<std::uint8_t, HASH_LEN + 1> buf{};
  buf[0] = 1;
  // At this point buf holds only the counter byte 1.
  Bytes32 t1 = hmac(prk, std::span(buf.data(), 1));
  Bytes32 t2{}, t3{};
  if (out2 || out3) {
    std::memcpy(buf.data(), t1.data(), HASH_LEN);
    buf[HASH_LEN] = 2;
    t2 = hmac(prk, buf);
  }
  if (out3) {
    std::memcpy(buf.data(), t2.data(), HASH_LEN);
    buf[HASH_LEN] = 3;
    t3 = hmac(prk, buf);
  }
  if (out1) *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  // Every intermediate is wiped, including outputs that were not requested.
  secure_zero(prk);
  secure_zero(t1);
  secure_zero(t2);
  secure_zero(t3);
  secure_zero(buf);
}

bool aead_seal(const Bytes32& key, std::span<const std::uint8_t, 12> nonce,
               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
               std::uint8_t* out) {
  auto* ctx = ctxs().cipher;
  int len = 0;
  // out must hold plaintext.size() + TAG_LEN bytes: the ciphertext first, then the tag. AAD is fed
  // before the plaintext, and empty inputs skip their update.
  if (!ctx || EVP_EncryptInit_ex2(ctx, algorithms().chachapoly, key.data(), nonce.data(), nullptr) != 1)
    return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + plaintext.size()) == 1;
}

bool aead_open(const Bytes32& key, std::span<const std::uint8_t, 12> nonce,
               std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad,
               std::uint8_t* out) {
  // Input shorter than the tag is rejected. The tag is copied into a local buffer because the
  // control call takes a non-const pointer.
  if (ciphertext.size() < TAG_LEN) return false;
  const std::size_t n = ciphertext.size() - TAG_LEN;
  auto* ctx = ctxs().cipher;
  int len = 0;
  std::uint8_t tag[TAG_LEN];
  std::memcpy(tag, ciphertext.data() + n, TAG_LEN);
  if (!ctx || EVP_DecryptInit_ex2(ctx, algorithms().chachapoly, key.data(), nonce.data(), nullptr) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return false;
  // Final fails when the tag does not match, but out may already hold the decrypted bytes by then.
  // Callers must discard out whenever this returns false.
  return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
}

bool aead_seal(const Bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> plaintext,
               std::span<const std::uint8_t> aad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  // The 64-bit counter forms of seal and open build the nonce and defer to the 12-byte forms
  // above.
  nonce_from_counter(counter, nonce);
  return aead_seal(key, std::span<const std::uint8_t, 12>(nonce, 12), plaintext, aad, out);
}

bool aead_open(const Bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> ciphertext,
               std::span<const std::uint8_t> aad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonce_from_counter(counter, nonce);
  return aead_open(key, std::span<const std::uint8_t, 12>(nonce, 12), ciphertext, aad, out);
}

bool xaead_seal(const Bytes32& key, const std::array<std::uint8_t, XNONCE_LEN>& nonce,
                std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                std::uint8_t* out) {
  (void)algorithms();
  // algorithms() runs first so sodium_init has happened. out must hold plaintext.size() + TAG_LEN
  // bytes.
  unsigned long long clen = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plaintext.data(), plaintext.size(),
                                                    aad.data(), aad.size(), nullptr, nonce.data(),
                                                    key.data()) == 0;
}

bool xaead_open(const Bytes32& key, const std::array<std::uint8_t, XNONCE_LEN>& nonce,
                std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> aad,
                std::uint8_t* out) {
  (void)algorithms();
  // Input shorter than the tag is rejected before it reaches libsodium.
  if (ciphertext.size() < TAG_LEN) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ciphertext.data(),
                                                    ciphertext.size(), aad.data(), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  (void)algorithms();  // sodium_init
  // algorithms() ran just above, so libsodium is initialised before it hands out bytes.
  randombytes_buf(out.data(), out.size());
}

// ---- X25519 ----

X25519Key X25519Key::from_private(const Bytes32& priv) {
  X25519Key k;
  // OpenSSL derives the public key. If anything fails, pkey_ stays null, and dh() then returns
  // false.
  k.pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k.pkey_) return k;
  std::size_t len = k.public_.size();
  if (EVP_PKEY_get_raw_public_key(k.pkey_, k.public_.data(), &len) != 1 || len != 32) {
    EVP_PKEY_free(k.pkey_);
    k.pkey_ = nullptr;
  }
  return k;
}

X25519Key X25519Key::generate() {
  Bytes32 priv{};
  random_bytes(priv);
  auto k = from_private(priv);
  // The random private bytes are wiped once the key object holds them.
  secure_zero(priv);
  return k;
}

X25519Key::X25519Key(X25519Key&& o) noexcept : pkey_(o.pkey_), public_(o.public_) {
  // The source is left with no key, so its destructor frees nothing.
  o.pkey_ = nullptr;
}

X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
  // Self-move is a no-op; otherwise this object's own key is freed before it takes over the
  // other's.
  if (this != &o) {
    EVP_PKEY_free(pkey_);
    pkey_ = o.pkey_;
    public_ = o.public_;
    o.pkey_ = nullptr;
  }
  return *this;
}

// EVP_PKEY_free cleanses the raw key material of X25519 keys.
X25519Key::~X25519Key() { EVP_PKEY_free(pkey_); }

bool X25519Key::dh(const Bytes32& peer_public, Bytes32& shared) const {
  // shared is zeroed before any work, so every failure path leaves it all zeros.
  shared.fill(0);
  if (!pkey_) return false;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  if (!peer) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result (low-order peer point) inside derive.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // A second, constant-time check for an all-zero secret, on top of OpenSSL's own.
  if (ok) {
    static const Bytes32 zero{};
    ok = !equal_ct(shared, zero);
  }
  if (!ok) shared.fill(0);
  return ok;
}

// ---- ChaChaPoly ----

ChaChaPoly::ChaChaPoly(Direction dir, const Bytes32& key) : dir_(dir) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  // The key and direction are fixed here. seal and open later re-init with only a nonce, keeping
  // this key schedule.
  int ok = dir == Direction::Seal
               ? EVP_EncryptInit_ex2(ctx_, algorithms().chachapoly, key.data(), nullptr, nullptr)
               : EVP_DecryptInit_ex2(ctx_, algorithms().chachapoly, key.data(), nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

// EVP_CIPHER_CTX_free clears the key schedule it holds.
ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaChaPoly::seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                      std::size_t zero_pad, std::uint8_t* out) {
  if (!ctx_ || dir_ != Direction::Seal) return false;
  std::uint8_t nonce[12];
  nonce_from_counter(counter, nonce);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  // Up to 16 zero bytes are encrypted after the plaintext. For example, 13 plaintext bytes with
  // zero_pad 3 give 16 ciphertext bytes, with the tag at out + 16, so out needs 32 bytes.
  if (zero_pad > 0) {
    static const std::uint8_t zeros[16] = {};
    if (zero_pad > sizeof zeros) return false;
    if (EVP_EncryptUpdate(ctx_, out + plaintext.size(), &len, zeros, static_cast<int>(zero_pad)) != 1)
      return false;
  }
  const std::size_t n = plaintext.size() + zero_pad;
  if (EVP_EncryptFinal_ex(ctx_, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + n) == 1;
}

bool ChaChaPoly::open(std::uint64_t counter, std::span<const std::uint8_t> ciphertext,
                      std::uint8_t* out) {
  // A context made for sealing refuses to open, and the reverse holds in seal.
  if (!ctx_ || dir_ != Direction::Open || ciphertext.size() < TAG_LEN) return false;
  const std::size_t n = ciphertext.size() - TAG_LEN;
  std::uint8_t nonce[12];
  nonce_from_counter(counter, nonce);
  std::uint8_t tag[TAG_LEN];
  std::memcpy(tag, ciphertext.data() + n, TAG_LEN);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) != 1) return false;
  if (n > 0 && EVP_DecryptUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx_, out + n, &len) == 1;
}

}  // namespace corvane::wireguard::crypto
