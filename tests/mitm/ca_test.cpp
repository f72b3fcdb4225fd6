/*
 * Tests the certificate authority that mints leaf certificates for hosts. Leaves for DNS names and
 * for IPv4 and IPv6 addresses must chain to the root and verify for their host. They must also be
 * server-auth and non-CA and carry key identifiers. Their dates come from an injected clock and
 * are clipped to the root's validity. The checks also cover 16-byte serials that differ across 50
 * leaves, a cache that evicts the least recently used host once it holds its capacity, a single
 * mint when many threads ask for a host at once, and refusal of a key that does not match the
 * certificate.
 */
#include "mitm/ca.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>
#include <thread>

#include "support/fake_clock.hpp"

namespace corvane::mitm {
namespace {

// The root is valid from ten days ago for `not_after_days`. The key, the certificate and the
// creation are all assumed to succeed.
std::shared_ptr<CertificateAuthority> make_ca(std::size_t capacity = DEFAULT_CERT_CACHE, long not_after_days = 3650) {
  auto key = generate_p256_key();
  const long now = std::time(nullptr);
  auto cert = self_sign_root({"Test Root", "Test", now - 86400 * 10, now + 86400 * not_after_days}, key->get());
  return CertificateAuthority::create(std::move(*cert), std::move(*key), capacity).value();
}

std::string san_of(X509* cert) {
  // Returns null when the certificate has no SAN extension, and the loop's `names &&` guard then
  // yields an empty string.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    // IP entries are reported by their byte count, 4 for IPv4 and 16 for IPv6, rather than as
    // text.
    if (n->type == GEN_IPADD) out += "IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + "bytes";
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CertificateAuthority, MintsLeavesBrowsersAccept) {
  // A root that ends in 100 days is shorter than a leaf's year, so every leaf's end is clipped to
  // the root's end.
  auto ca = make_ca(DEFAULT_CERT_CACHE, 100);
  struct Case {
    std::string host, san;
  };
  for (const Case& c : {Case{"site.test", "DNS:site.test"}, Case{"192.0.2.7", "IP:4bytes"}, Case{"::1", "IP:16bytes"}}) {
    SCOPED_TRACE(c.host);
    auto leaf = ca->leaf_for(c.host);
    ASSERT_TRUE(leaf) << leaf.error().describe();
    X509* x = leaf->get();
    EXPECT_EQ(san_of(x), c.san);
    // Chains to the root and verifies for the host.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca->root());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, x, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // DNS hosts are verified by name and address hosts by IP.
    if (c.san.starts_with("DNS")) X509_VERIFY_PARAM_set1_host(param, c.host.c_str(), 0);
    else X509_VERIFY_PARAM_set1_ip_asc(param, c.host.c_str());
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // A result of 0 means the leaf cannot act as a CA.
    EXPECT_EQ(X509_check_ca(x), 0);
    EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_XKUSAGE);
    EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
    EXPECT_NE(X509_get0_subject_key_id(x), nullptr);
    EXPECT_NE(X509_get0_authority_key_id(x), nullptr);
    // Inside the root's validity (which ends in 100 days, before a year is up).
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), X509_get0_notAfter(ca->root())), 0);
    EXPECT_LT(ASN1_TIME_compare(X509_get0_notBefore(x), X509_get0_notAfter(x)), 0);
    // The leaf must start at least about a day before now, with 5 s of slack for time spent
    // minting.
    EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), std::time(nullptr) - 86400 + 5), 0);
  }
}

// A leaf is dated by the authority's clock: from a day before its time for a year, clipped to
// the root's validity.
TEST(CertificateAuthority, LeavesAreDatedByItsClock) {
  constexpr long day = 86400;
  const long t = 1'750'000'000;  // the root's dates count from here
  struct Case {
    const char* name;
    long now, not_before, not_after;
  };
  // Each root runs from `t - 10d` to `t + 3650d`. In the second case, `t + 3600d + 365d` passes
  // the root's end, so `not_after` is clipped to `t + 3650d`. In the third case, now minus a day
  // is `t - 11d + 3600`, which is before the root starts, so `not_before` is clipped to `t - 10d`.
  const Case cases[] = {
      {"well inside the root's validity", t, t - day, t + 365 * day},
      {"near the root's end", t + 3600 * day, t + 3599 * day, t + 3650 * day},
      {"just after the root's start", t - 10 * day + 3600, t - 10 * day, t - 10 * day + 3600 + 365 * day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = generate_p256_key();
    auto cert = self_sign_root({"Test Root", "Test", t - 10 * day, t + 3650 * day}, key->get());
    auto clock = std::make_shared<testing::FakeClock>();
    clock->set_system(std::chrono::system_clock::from_time_t(c.now));
    auto ca = CertificateAuthority::create(std::move(*cert), std::move(*key), DEFAULT_CERT_CACHE, clock).value();
    auto leaf = ca->leaf_for("site.test");
    ASSERT_TRUE(leaf) << leaf.error().describe();
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf->get()), c.not_before), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf->get()), c.not_after), 0);
  }
}

TEST(CertificateAuthority, SerialsAreRandomAndLong) {
  auto ca = make_ca();
  std::set<std::string> serials;
  for (int i = 0; i < 50; ++i) {
    auto leaf = ca->leaf_for("h" + std::to_string(i) + ".test");
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf->get()), nullptr);
    // Every serial must be exactly 16 bytes long, and the set below must end with 50 distinct
    // values.
    EXPECT_EQ(BN_num_bytes(bn), 16);
    char* hex = BN_bn2hex(bn);
    serials.insert(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  EXPECT_EQ(serials.size(), 50u);
}

TEST(CertificateAuthority, CacheHoldsCapacityAndEvictsLeastRecent) {
  // Hosts 0 to 1000 make 1001 mints into a cache of 1000, so exactly one is evicted. Asking for
  // host1 again at step 500 is a cache hit, which leaves host0 as the least recently used.
  auto ca = make_ca(1000);
  auto first = ca->leaf_for("host0.test").value();
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(ca->leaf_for("host" + std::to_string(i) + ".test"));
    if (i == 500) {
      ASSERT_TRUE(ca->leaf_for("host1.test"));  // host1 becomes the most recently used
    }
  }
  EXPECT_EQ(ca->cached(), 1000u);
  EXPECT_EQ(ca->minted(), 1001u);
  // host0 was the least recently used: minted again; host1 was touched: still cached.
  EXPECT_NE(ca->leaf_for("host0.test").value().get(), first.get());
  const auto before = ca->minted();
  ASSERT_TRUE(ca->leaf_for("host1.test"));
  EXPECT_EQ(ca->minted(), before);
}

TEST(CertificateAuthority, ConcurrentFirstRequestsMintOnce) {
  auto ca = make_ca();
  std::vector<std::thread> threads;
  std::vector<X509*> got(50);
  // 50 threads ask for the same new host at once. They must all get one certificate pointer from a
  // single mint.
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] { got[i] = ca->leaf_for("one.test").value().get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ca->minted(), 1u);
  for (X509* x : got) EXPECT_EQ(x, got[0]);
}

TEST(CertificateAuthority, RefusesAKeyOfAnotherCertificate) {
  auto key = generate_p256_key();
  auto other = generate_p256_key();
  auto cert = self_sign_root({"Root", "", 0, 2000000000}, key->get());
  // The certificate is signed with `key`, but the authority is given `other`, so creation must
  // fail with the mismatch message.
  auto ca = CertificateAuthority::create(std::move(*cert), std::move(*other));
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(), "the private key does not belong to the certificate");
}

}  // namespace
}  // namespace corvane::mitm
