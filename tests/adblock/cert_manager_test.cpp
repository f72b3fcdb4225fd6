#include "adblock/cert_manager.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>

#include "mitm/ca.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CertManager, GeneratesAPrivateRoot) {
  testing::TempDir dir{"corvane-adblock"};
  auto cm = CertManager::load_or_generate(dir.path() / "data");
  ASSERT_TRUE(cm) << cm.error().describe();
  EXPECT_EQ(cm->cert_path, dir.path() / "data" / "adblock" / "rootCA.pem");
  const auto key_path = CertManager::key_path_for(cm->cert_path);
  EXPECT_EQ(mode_of(dir.path() / "data" / "adblock"), 0700u);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(mode_of(cm->cert_path), 0644u);

  auto cert = mitm::parse_certificate_pem(testing::read_file(cm->cert_path)).value();
  auto key = mitm::parse_private_key_pem(testing::read_file(key_path)).value();
  EXPECT_TRUE(testing::read_file(key_path).starts_with("-----BEGIN PRIVATE KEY-----"));  // PKCS#8
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  const auto entry = [&](int i) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    EXPECT_EQ(ASN1_STRING_type(s), V_ASN1_UTF8STRING);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  };
  EXPECT_EQ(entry(0), "Corvane Adblock Root CA");
  EXPECT_EQ(entry(1), "Corvane");
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  const time_t now = std::time(nullptr);
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), now - 86400 + 5), 0);
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), now - 86400 - 5), 0);
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), now + 3650 * 86400 - 5), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
}

TEST(CertManager, KeepsAnExistingPairAndReplacesAHalfPair) {
  testing::TempDir dir{"corvane-adblock"};
  const auto cert_path = CertManager::load_or_generate(dir.path()).value().cert_path;
  const auto key_path = CertManager::key_path_for(cert_path);
  const std::string cert = testing::read_file(cert_path);
  const std::string key = testing::read_file(key_path);

  ASSERT_TRUE(CertManager::load_or_generate(dir.path()));
  EXPECT_EQ(testing::read_file(cert_path), cert);

  // Damaged but present: not read here.
  testing::write_file(cert_path, "not a certificate");
  ASSERT_TRUE(CertManager::load_or_generate(dir.path()));
  EXPECT_EQ(testing::read_file(cert_path), "not a certificate");

  std::filesystem::remove(key_path);
  ASSERT_TRUE(CertManager::load_or_generate(dir.path()));
  EXPECT_NE(testing::read_file(cert_path), "not a certificate");
  EXPECT_NE(testing::read_file(key_path), key);
  EXPECT_EQ(mode_of(key_path), 0600u);
}

// The root's validity follows the clock it is made by (a root made in 2035 is not born expired),
// and a root within 30 days of its end is replaced at start-up by a new one, with a new key.
TEST(CertManager, ValidityStartsAtCreationAndAnAgingRootIsReplaced) {
  using namespace std::chrono;
  const auto at = [](long seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); };
  const long made = 2'066'000'000;  // June 2035
  const long day = 86400;
  struct Case {
    const char* name;
    long later;  // seconds after the root was made
    bool renewed;
  };
  const Case cases[] = {
      {"the next day", day, false},
      {"31 days before its end", (3650 - 31) * day, false},
      {"29 days before its end", (3650 - 29) * day, true},
      {"after its end", 3700 * day, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"corvane-adblock"};
    auto clock = std::make_shared<testing::FakeClock>();
    clock->set_system(at(made));
    const auto first = CertManager::load_or_generate(dir.path(), clock);
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_FALSE(first->renewed);
    auto cert = mitm::parse_certificate_pem(testing::read_file(first->cert_path)).value();
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), made - day), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), made + 3650 * day), 0);
    const std::string key = testing::read_file(CertManager::key_path_for(first->cert_path));

    const long now = made + c.later;
    clock->advance(std::chrono::seconds(c.later));
    const auto second = CertManager::load_or_generate(dir.path(), clock);
    ASSERT_TRUE(second) << second.error().describe();
    EXPECT_EQ(second->renewed, c.renewed);
    EXPECT_EQ(testing::read_file(CertManager::key_path_for(first->cert_path)) != key, c.renewed);
    auto after = mitm::parse_certificate_pem(testing::read_file(second->cert_path)).value();
    const long born = c.renewed ? now : made;
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(after.get()), born - day), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(after.get()), born + 3650 * day), 0);
    EXPECT_EQ(X509_check_private_key(after.get(),
                                     mitm::parse_private_key_pem(testing::read_file(CertManager::key_path_for(
                                                                     second->cert_path)))
                                         .value()
                                         .get()),
              1);
  }
}

TEST(CertManager, RefusesAFolderOthersCanWrite) {
  testing::TempDir dir{"corvane-adblock"};
  std::filesystem::create_directories(dir.path() / "adblock");
  ::chmod((dir.path() / "adblock").c_str(), 0777);
  auto cm = CertManager::load_or_generate(dir.path());
  ASSERT_FALSE(cm);
  EXPECT_EQ(cm.error().message(), "Failed to create adblock data directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "adblock" / "rootCA-key.pem"));
}

}  // namespace
}  // namespace corvane::adblock
