#include "adblock/cert_manager.hpp"

#include <system_error>

#include "log/log.hpp"
#include "mitm/ca.hpp"
#include "platform/files.hpp"
#include "runtime/os_error.hpp"
#include "platform/paths.hpp"

namespace corvane::adblock {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG = "adblock::cert";
// 2024-01-01 00:00:00 UTC and 2034-12-31 00:00:00 UTC.
constexpr long ROOT_NOT_BEFORE = 1704067200;
constexpr long ROOT_NOT_AFTER = 2051136000;
}  // namespace

fs::path CertManager::key_path_for(const fs::path& cert) { return cert.parent_path() / ROOT_CA_KEY_FILE; }

std::expected<CertManager, AdblockError> CertManager::load_or_generate(const fs::path& data_dir) {
  const fs::path dir = data_dir / "adblock";
  if (auto ok = platform::ensure_private_dir(dir); !ok)
    return std::unexpected(AdblockError("Failed to create adblock data directory", AdblockError(ok.error())));
  const fs::path cert_path = dir / ROOT_CA_FILE;
  const fs::path key_path = dir / ROOT_CA_KEY_FILE;

  std::error_code ec;
  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) {
    CLOG_INFO(LOG, fmt::format("Loading existing Root CA from {}", cert_path.string()));
    return CertManager{cert_path};
  }

  CLOG_INFO(LOG, "Generating new Root CA certificate");
  auto key = mitm::generate_p256_key();
  if (!key) return std::unexpected(AdblockError("Failed to generate Root CA key pair", AdblockError(key.error())));
  const mitm::RootParams params{"Corvane Adblock Root CA", "Corvane", ROOT_NOT_BEFORE, ROOT_NOT_AFTER};
  auto cert = mitm::self_sign_root(params, key->get());
  if (!cert) return std::unexpected(AdblockError("Failed to self-sign Root CA certificate", AdblockError(cert.error())));

  const std::string key_pem = mitm::private_key_pem(key->get());
  if (auto w = platform::write_file_atomic(key_path, key_pem, {.mode = 0600}); !w)
    return std::unexpected(
        AdblockError("Failed to write Root CA private key", AdblockError(runtime::os_error_text(w.error()))));
  const std::string cert_pem = mitm::certificate_pem(cert->get());
  if (auto w = platform::write_file_atomic(cert_path, cert_pem, {.mode = 0644}); !w)
    return std::unexpected(
        AdblockError("Failed to write Root CA certificate", AdblockError(runtime::os_error_text(w.error()))));
  CLOG_INFO(LOG, "Root CA generated and saved", {"cert", cert_path.string()}, {"key", key_path.string()});
  return CertManager{cert_path};
}

}  // namespace corvane::adblock
