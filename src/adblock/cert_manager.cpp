/*
 * Finds or makes the ad blocker's root certificate in <data>/adblock. load_or_generate keeps an
 * existing key and certificate pair unless near_its_end finds the certificate close to its
 * notAfter. Otherwise it makes a P-256 key, self-signs a root and writes both files atomically,
 * returning the certificate's path.
 */
#include "adblock/cert_manager.hpp"

#include <system_error>

#include "log/log.hpp"
#include "mitm/ca.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"

namespace corvane::adblock {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG = "adblock::cert";

long seconds_since_epoch(std::chrono::system_clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Whether the certificate at `path` ends within ROOT_RENEW_BEFORE of `now` (or has ended). A
// file that cannot be read or parsed is not judged here.
bool near_its_end(const fs::path& path, long now) {
  // Any read or parse failure returns false, so the pair is loaded as it is and any fault surfaces
  // later, not as a renewal.
  auto pem = platform::read_data_file(path, platform::DataFileKind::Secret);
  if (!pem) return false;
  auto cert = mitm::parse_certificate_pem(*pem);
  if (!cert) return false;
  // With now = T, renew_at is T + 2,592,000 (30 days). X509_cmp_time gives -1 when notAfter falls
  // before that, so a root ending in 29 days, or already expired, is near its end.
  time_t renew_at = static_cast<time_t>(now + std::chrono::seconds(ROOT_RENEW_BEFORE).count());
  return X509_cmp_time(X509_get0_notAfter(cert->get()), &renew_at) == -1;  // 0: not a time
}
}  // namespace

// Derived from the certificate's folder, so a caller holding only cert_path, as the benchmark
// proxy does, finds the key beside it.
fs::path CertManager::key_path_for(const fs::path& cert) { return cert.parent_path() / ROOT_CA_KEY_FILE; }

Result<CertManager> CertManager::load_or_generate(
    const fs::path& data_dir, const std::shared_ptr<const runtime::Clock>& clock) {
  const long now = seconds_since_epoch((clock ? clock : runtime::system_clock())->system_now());
  const fs::path dir = data_dir / "adblock";
  if (auto ok = platform::ensure_private_dir(dir); !ok)
    return std::unexpected(ok.error().wrap("Failed to create adblock data directory", Error::Code::io));
  const fs::path cert_path = dir / ROOT_CA_FILE;
  const fs::path key_path = dir / ROOT_CA_KEY_FILE;

  std::error_code ec;
  bool renewed = false;
  // A failing exists check counts as false. So does a lone certificate or lone key, and then a
  // fresh pair is made with renewed left false.
  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) {
    if (!near_its_end(cert_path, now)) {
      CLOG_INFO(LOG, fmt::format("Loading existing Root CA from {}", cert_path.string()));
      return CertManager{cert_path};
    }
    CLOG_INFO(LOG, "The Root CA is near the end of its validity, replacing it", {"cert", cert_path.string()});
    renewed = true;
  }

  CLOG_INFO(LOG, "Generating new Root CA certificate");
  auto key = mitm::generate_p256_key();
  if (!key) return std::unexpected(key.error().wrap("Failed to generate Root CA key pair"));
  // From a day back, so a machine whose clock is a little behind accepts it too.
  const long day = 24 * 60 * 60;
  // For now = T, validity runs from T - 86,400 to T + 315,360,000 (3650 days of 86,400 seconds).
  const mitm::RootParams params{"Corvane Adblock Root CA", "Corvane", now - day,
                                now + static_cast<long>(std::chrono::seconds(ROOT_LIFETIME).count())};
  auto cert = mitm::self_sign_root(params, key->get());
  if (!cert) return std::unexpected(cert.error().wrap("Failed to self-sign Root CA certificate"));

  const std::string key_pem = mitm::private_key_pem(key->get());
  if (auto w = platform::write_file_atomic(key_path, key_pem, {.mode = 0600}); !w)
    return std::unexpected(w.error().wrap("Failed to write Root CA private key"));
  const std::string cert_pem = mitm::certificate_pem(cert->get());
  if (auto w = platform::write_file_atomic(cert_path, cert_pem, {.mode = 0644}); !w)
    return std::unexpected(w.error().wrap("Failed to write Root CA certificate"));
  CLOG_INFO(LOG, "Root CA generated and saved", {"cert", cert_path.string()}, {"key", key_path.string()});
  return CertManager{cert_path, renewed};
}

}  // namespace corvane::adblock
