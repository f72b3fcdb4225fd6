#pragma once
// The local certificate authority of the intercepting proxy: the root certificate and key read
// from PEM, and the per-host leaf certificates it mints for intercepted tunnels.
//
// The root certificate is used as it is in the file (the issuer name, key identifier and
// validity of minted leaves come from it), so a leaf chains to exactly the certificate the user
// trusted. Leaves share one P-256 key made per authority; each has its own random 128-bit
// serial (NSS refuses a second certificate with a reused issuer and serial). Minted leaves are
// kept in a least-recently-used cache; concurrent first requests for one host mint once.
// Thread-safe.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.hpp"
#include "runtime/clock.hpp"

namespace corvane::mitm {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SharedX509 = std::shared_ptr<X509>;

// PEM parsing; the error's message is a short description (OpenSSL's).
Result<PkeyPtr> parse_private_key_pem(std::string_view pem);
Result<X509Ptr> parse_certificate_pem(std::string_view pem);
// DER-encoded PEM texts.
std::string certificate_pem(X509* cert);
std::string private_key_pem(EVP_PKEY* key);  // PKCS#8
// The last OpenSSL error as text (and the queue cleared).
std::string openssl_error_text();

inline constexpr std::size_t DEFAULT_CERT_CACHE = 1000;

class CertificateAuthority {
 public:
  // Fails when `cert` is not a CA certificate or `key` does not belong to it. `clock` dates the
  // leaves; null: the machine's.
  static Result<std::shared_ptr<CertificateAuthority>> create(
      X509Ptr cert, PkeyPtr key, std::size_t capacity = DEFAULT_CERT_CACHE,
      std::shared_ptr<const runtime::Clock> clock = nullptr);
  ~CertificateAuthority();

  // The leaf for `host` (a DNS name or an IP address literal), from the cache or minted now.
  Result<SharedX509> leaf_for(std::string_view host);
  EVP_PKEY* leaf_key() const { return leaf_key_.get(); }
  X509* root() const { return root_.get(); }

  std::size_t cached() const;
  std::size_t minted() const;
  std::size_t capacity() const { return capacity_; }

 private:
  CertificateAuthority(X509Ptr cert, PkeyPtr key, PkeyPtr leaf_key, std::size_t capacity);
  Result<SharedX509> mint(std::string_view host) const;

  struct Entry {
    std::shared_future<Result<SharedX509>> leaf;
    std::list<std::string>::iterator lru;
  };

  X509Ptr root_;
  PkeyPtr root_key_;
  PkeyPtr leaf_key_;
  // What every leaf shares, made once: minting then only adds the host's names, the serial
  // and the dates, and signs (OpenSSL 3 would otherwise encode the public key and look up its
  // encoders, parse the extension texts and fetch the digest for every host).
  struct Template;
  std::unique_ptr<Template> template_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, Entry> cache_;
  std::size_t minted_ = 0;
};

// A new self-signed CA certificate (P-256, SHA-256) with the given subject fields, validity
// (seconds since the epoch) and CA key usages; used to make the ad blocker's root and, in
// tests, other roots.
struct RootParams {
  std::string common_name;
  std::string organization;
  long not_before;
  long not_after;
};
struct KeyAndCert {
  PkeyPtr key;
  X509Ptr cert;
};
Result<PkeyPtr> generate_p256_key();
Result<X509Ptr> self_sign_root(const RootParams& params, EVP_PKEY* key);

}  // namespace corvane::mitm
