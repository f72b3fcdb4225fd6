/*
 * Reads and writes PEM keys and certificates, makes self-signed roots, and mints per-host leaf
 * certificates signed by a root. `create` checks the root and key, makes one shared leaf key and a
 * Template of parsed extensions and a ready signer, and stores the root's validity window.
 * `leaf_for` looks a host up in an LRU map of shared futures under `mutex_`, then calls `mint`
 * outside the lock. `mint` fills a fresh certificate from the template, the clock and the host,
 * and signs it with a copy of the template's signer.
 */
#include "mitm/ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>
#include <ctime>
#include <vector>

namespace corvane::mitm {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, so `text` must outlive the returned BIO.
BioPtr mem_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // Copies out whatever the memory BIO holds; `data` points into the BIO and dies with it.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject given here are what "hash" and "keyid" values are computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores its own copy, so the parsed extension is freed either way.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x01;  // and 16 bytes long, never a short serial
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) return false;
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Seconds since the epoch of an ASN.1 time.
std::optional<long> epoch_of(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<long>(timegm(&tm));
}

}  // namespace

std::string openssl_error_text() {
  std::string text;
  // Drains the whole error queue, oldest first, joined by "; "; an empty queue gives "unknown
  // error".
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

namespace {

Error openssl_error(Error::Code code = Error::Code::other) { return Error(code, openssl_error_text()); }

}  // namespace

Result<PkeyPtr> parse_private_key_pem(std::string_view pem) {
  auto bio = mem_bio(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error(Error::Code::invalid_input));
  return key;
}

Result<X509Ptr> parse_certificate_pem(std::string_view pem) {
  auto bio = mem_bio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(openssl_error(Error::Code::invalid_input));
  return cert;
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

Result<PkeyPtr> generate_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error());
  return key;
}

namespace {

// The leaf key as a built-in EC key rather than a provider's: OpenSSL 3 writes the public half
// of such a key into a certificate directly, where a provider key goes through an encoder
// lookup that cost about a quarter of a millisecond per minted leaf.
Result<PkeyPtr> generate_legacy_p256_key() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  PkeyPtr key(EVP_PKEY_new());
  // Until EVP_PKEY_assign_EC_KEY succeeds, `ec` is still ours to free; after it, `key` owns it.
  if (!ec || !key || EC_KEY_generate_key(ec) != 1 || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return std::unexpected(openssl_error());
  }
#pragma GCC diagnostic pop
  return key;
}

}  // namespace

Result<X509Ptr> self_sign_root(const RootParams& params, EVP_PKEY* key) {
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get()))
    return std::unexpected(openssl_error());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add_entry = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
  };
  if (!add_entry("CN", params.common_name) || (!params.organization.empty() && !add_entry("O", params.organization)))
    return std::unexpected(openssl_error());
  // The subject is reused as the issuer, which makes the certificate self-signed.
  if (X509_set_issuer_name(cert.get(), name) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), params.not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), params.not_after) || X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected(openssl_error());
  // The public key is set before this, because the "hash" subject key identifier is computed from
  // it.
  if (!add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return std::unexpected(openssl_error());
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::unexpected(openssl_error());
  return cert;
}

struct CertificateAuthority::Template {
  struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
  };
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Basic constraints, key usage, extended key usage, subject and authority key identifiers.
  std::vector<std::unique_ptr<X509_EXTENSION, ExtFree>> extensions;
  // Set up for SHA-256 signatures by the root key; each leaf signs with a copy.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> signer;
  std::optional<long> root_not_before;
  std::optional<long> root_not_after;

  // Fails with the OpenSSL error text if any extension text does not parse or the signer cannot be
  // set up.
  static Result<std::unique_ptr<Template>> make(X509* root, EVP_PKEY* root_key, EVP_PKEY* leaf_key) {
    auto t = std::make_unique<Template>();
    // The extension texts are read once, against a certificate that carries the leaf key.
    X509Ptr holder(X509_new());
    X509* h = holder.get();
    if (!h || X509_set_version(h, 2) != 1 || X509_set_pubkey(h, leaf_key) != 1)
      return std::unexpected(openssl_error());
    const std::pair<int, const char*> exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                {NID_key_usage, "critical,digitalSignature"},
                                                {NID_ext_key_usage, "serverAuth"},
                                                {NID_subject_key_identifier, "hash"},
                                                {NID_authority_key_identifier, "keyid"}};
    for (const auto& [nid, value] : exts) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      // The root is the issuer, so "keyid" copies the root's subject key identifier, while "hash"
      // hashes the leaf key carried by `holder`.
      X509V3_set_ctx(&ctx, root, h, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) return std::unexpected(openssl_error());
      t->extensions.emplace_back(ext);
    }
    // The context is set up once with the root key and SHA-256; `mint` copies it for each leaf
    // rather than signing with it directly.
    t->signer.reset(EVP_MD_CTX_new());
    if (!t->signer || EVP_DigestSignInit(t->signer.get(), nullptr, EVP_sha256(), nullptr, root_key) != 1)
      return std::unexpected(openssl_error());
    // Either value stays empty if the root's time cannot be converted, and `mint` then leaves that
    // end of the leaf's validity unclamped.
    t->root_not_before = epoch_of(X509_get0_notBefore(root));
    t->root_not_after = epoch_of(X509_get0_notAfter(root));
    return t;
  }
};

Result<std::shared_ptr<CertificateAuthority>> CertificateAuthority::create(
    X509Ptr cert, PkeyPtr key, std::size_t capacity, std::shared_ptr<const runtime::Clock> clock) {
  if (!cert || !key) return std::unexpected(Error(Error::Code::invalid_input, "no certificate or key"));
  if (X509_check_ca(cert.get()) == 0)
    return std::unexpected(Error(Error::Code::invalid_input, "the certificate is not a certificate authority"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The message is fixed here, so the queued OpenSSL errors are dropped instead of being left
    // for the next caller.
    ERR_clear_error();
    return std::unexpected(Error(Error::Code::invalid_input, "the private key does not belong to the certificate"));
  }
  // One key for every leaf of this authority, so minting never generates a key.
  auto leaf_key = generate_legacy_p256_key();
  if (!leaf_key) return std::unexpected(leaf_key.error());
  auto t = Template::make(cert.get(), key.get(), leaf_key->get());
  if (!t) return std::unexpected(t.error());
  // A capacity of 0 is raised to 1, so the entry just inserted by `leaf_for` is never evicted by
  // its own insertion.
  std::shared_ptr<CertificateAuthority> ca(
      new CertificateAuthority(std::move(cert), std::move(key), std::move(*leaf_key), std::max<std::size_t>(capacity, 1)));
  ca->template_ = std::move(*t);
  ca->clock_ = clock ? std::move(clock) : runtime::system_clock();
  return ca;
}

CertificateAuthority::CertificateAuthority(X509Ptr cert, PkeyPtr key, PkeyPtr leaf_key, std::size_t capacity)
    : root_(std::move(cert)), root_key_(std::move(key)), leaf_key_(std::move(leaf_key)), capacity_(capacity) {}

CertificateAuthority::~CertificateAuthority() = default;

std::size_t CertificateAuthority::cached() const {
  std::lock_guard lk(mutex_);
  return cache_.size();
}

std::size_t CertificateAuthority::minted() const {
  std::lock_guard lk(mutex_);
  return minted_;
}

// Each caller either waits on the future of an entry already present or inserts its own promise's
// future and mints. Waiters on a host all get the same result, failure included.
Result<SharedX509> CertificateAuthority::leaf_for(std::string_view host_view) {
  std::string host(host_view);
  std::promise<Result<SharedX509>> promise;
  std::shared_future<Result<SharedX509>> pending;
  {
    std::lock_guard lk(mutex_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      // A hit moves the host to the front of the LRU list without copying the string.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      pending = it->second.leaf;
    } else {
      lru_.push_front(host);
      cache_.emplace(host, Entry{promise.get_future().share(), lru_.begin()});
      // Counts every miss, including mints that go on to fail.
      ++minted_;
      // Only the back is evicted, so with capacity 2 and the list b,a, inserting c gives c,b,a and
      // drops a. An evicted entry whose mint is still running leaves that minting caller's result
      // unaffected.
      while (cache_.size() > capacity_) {
        cache_.erase(lru_.back());
        lru_.pop_back();
      }
    }
  }
  // Another task is minting (or has minted) this host: its result is ours. Minting takes well
  // under a millisecond, so the wait is short.
  if (pending.valid()) return pending.get();

  // Minted outside the lock, so lookups for other hosts do not wait on the signing.
  Result<SharedX509> leaf = mint(host);
  // The promise is fulfilled before the entry is erased, so anyone already waiting wakes with the
  // failure.
  promise.set_value(leaf);
  if (!leaf) {
    // A failure is not cached: the next connection tries again.
    std::lock_guard lk(mutex_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      lru_.erase(it->second.lru);
      cache_.erase(it);
    }
  }
  return leaf;
}

Result<SharedX509> CertificateAuthority::mint(std::string_view host) const {
  const Template& t = *template_;
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get()))
    return std::unexpected(openssl_error());

  // An owned, NUL-terminated copy, needed by the C calls below.
  const std::string h(host);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds at most 64 characters; the name that counts is the SAN anyway.
  if (h.size() <= 64 &&
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(h.c_str()),
                                 -1, -1, 0) != 1)
    return std::unexpected(openssl_error());
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(root_.get())) != 1)
    return std::unexpected(openssl_error());

  // From a day ago (clocks of browsers and this machine differ) for at most a year, inside the
  // root's own validity.
  const long now = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count());
  // With now = 1,000,000 the leaf runs from 913,600 to 32,536,000, then each end is pulled inside
  // the root's window where that window is known.
  long from = now - 86400;
  long until = now + 365L * 86400;
  if (t.root_not_before) from = std::max(from, *t.root_not_before);
  if (t.root_not_after) until = std::min(until, *t.root_not_after);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(cert.get()), until))
    return std::unexpected(openssl_error());

  // Every leaf carries the same public key, the one `leaf_key()` returns for the TLS handshake.
  if (X509_set_pubkey(cert.get(), leaf_key_.get()) != 1) return std::unexpected(openssl_error());

  // The prebuilt extensions are copied in; the template keeps its own.
  for (const auto& ext : t.extensions)
    if (X509_add_ext(cert.get(), ext.get(), -1) != 1) return std::unexpected(openssl_error());
  // The one name the leaf is for: a DNS name, or an IP address.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!names || !gn) {
    sk_GENERAL_NAME_free(names);
    GENERAL_NAME_free(gn);
    return std::unexpected(openssl_error());
  }
  // An IPv4 or IPv6 literal becomes an IP address SAN. Anything else becomes a DNS SAN, after the
  // parse error it queued is cleared.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str())) {
    // set0 hands ownership of `ip` to `gn`.
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    ERR_clear_error();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(gn);
      sk_GENERAL_NAME_free(names);
      return std::unexpected(openssl_error());
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  }
  // The stack now owns `gn`, and GENERAL_NAMES_free below releases both.
  sk_GENERAL_NAME_push(names, gn);
  // The names are encoded into the certificate, so the stack is freed whatever the outcome.
  const int added = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (added != 1) return std::unexpected(openssl_error());

  // Signing works on a per-call copy of the shared context, which `mint` leaves untouched. This
  // lets concurrent mints of different hosts share one template.
  std::unique_ptr<EVP_MD_CTX, Template::MdCtxFree> signer(EVP_MD_CTX_new());
  if (!signer || EVP_MD_CTX_copy_ex(signer.get(), t.signer.get()) != 1 || X509_sign_ctx(cert.get(), signer.get()) <= 0)
    return std::unexpected(openssl_error());
  // Handed to a shared pointer with X509Free, so the cache and every caller hold the same
  // certificate until the last of them lets go.
  return SharedX509(cert.release(), X509Free{});
}

}  // namespace corvane::mitm
