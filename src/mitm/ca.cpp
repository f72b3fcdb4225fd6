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

BioPtr mem_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool is_ip_literal(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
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
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

std::expected<PkeyPtr, std::string> parse_private_key_pem(std::string_view pem) {
  auto bio = mem_bio(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(openssl_error_text());
  return key;
}

std::expected<X509Ptr, std::string> parse_certificate_pem(std::string_view pem) {
  auto bio = mem_bio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(openssl_error_text());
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

std::expected<PkeyPtr, std::string> generate_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error_text());
  return key;
}

std::expected<X509Ptr, std::string> self_sign_root(const RootParams& params, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get()))
    return std::unexpected(openssl_error_text());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add_entry = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
  };
  if (!add_entry("CN", params.common_name) || (!params.organization.empty() && !add_entry("O", params.organization)))
    return std::unexpected(openssl_error_text());
  if (X509_set_issuer_name(cert.get(), name) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), params.not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), params.not_after) || X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected(openssl_error_text());
  if (!add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return std::unexpected(openssl_error_text());
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::unexpected(openssl_error_text());
  return cert;
}

std::expected<std::shared_ptr<CertificateAuthority>, std::string> CertificateAuthority::create(
    X509Ptr cert, PkeyPtr key, std::size_t capacity) {
  if (!cert || !key) return std::unexpected("no certificate or key");
  if (X509_check_ca(cert.get()) == 0) return std::unexpected("the certificate is not a certificate authority");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("the private key does not belong to the certificate");
  }
  auto leaf_key = generate_p256_key();
  if (!leaf_key) return std::unexpected(leaf_key.error());
  return std::shared_ptr<CertificateAuthority>(
      new CertificateAuthority(std::move(cert), std::move(key), std::move(*leaf_key), std::max<std::size_t>(capacity, 1)));
}

CertificateAuthority::CertificateAuthority(X509Ptr cert, PkeyPtr key, PkeyPtr leaf_key, std::size_t capacity)
    : root_(std::move(cert)), root_key_(std::move(key)), leaf_key_(std::move(leaf_key)), capacity_(capacity) {}

std::size_t CertificateAuthority::cached() const {
  std::lock_guard lk(mutex_);
  return cache_.size();
}

std::size_t CertificateAuthority::minted() const {
  std::lock_guard lk(mutex_);
  return minted_;
}

std::expected<SharedX509, std::string> CertificateAuthority::leaf_for(std::string_view host_view) {
  std::string host(host_view);
  std::promise<Result> promise;
  std::shared_future<Result> pending;
  {
    std::lock_guard lk(mutex_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      pending = it->second.leaf;
    } else {
      lru_.push_front(host);
      cache_.emplace(host, Entry{promise.get_future().share(), lru_.begin()});
      ++minted_;
      while (cache_.size() > capacity_) {
        cache_.erase(lru_.back());
        lru_.pop_back();
      }
    }
  }
  // Another task is minting (or has minted) this host: its result is ours. Minting takes well
  // under a millisecond, so the wait is short.
  if (pending.valid()) return pending.get();

  Result leaf = mint(host);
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

std::expected<SharedX509, std::string> CertificateAuthority::mint(std::string_view host) const {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get()))
    return std::unexpected(openssl_error_text());

  const std::string h(host);
  const bool ip = is_ip_literal(h);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds at most 64 characters; the name that counts is the SAN anyway.
  if (h.size() <= 64 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(h.c_str()), -1,
                                 -1, 0) != 1)
    return std::unexpected(openssl_error_text());
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(root_.get())) != 1)
    return std::unexpected(openssl_error_text());

  // From a day ago (clocks of browsers and this machine differ) for at most a year, inside the
  // root's own validity.
  const long now = static_cast<long>(std::time(nullptr));
  long from = now - 86400;
  long until = now + 365L * 86400;
  if (auto nb = epoch_of(X509_get0_notBefore(root_.get()))) from = std::max(from, *nb);
  if (auto na = epoch_of(X509_get0_notAfter(root_.get()))) until = std::min(until, *na);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), until) || X509_set_pubkey(cert.get(), leaf_key_.get()) != 1)
    return std::unexpected(openssl_error_text());

  const std::string san = (ip ? "IP:" : "DNS:") + h;
  if (!add_ext(cert.get(), root_.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), root_.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(cert.get(), root_.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), root_.get(), NID_subject_alt_name, san.c_str()) ||
      !add_ext(cert.get(), root_.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(cert.get(), root_.get(), NID_authority_key_identifier, "keyid"))
    return std::unexpected(openssl_error_text());
  if (X509_sign(cert.get(), root_key_.get(), EVP_sha256()) <= 0) return std::unexpected(openssl_error_text());
  return SharedX509(cert.release(), X509Free{});
}

}  // namespace corvane::mitm
