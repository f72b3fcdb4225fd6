#pragma once
// The ad blocker's root certificate: made once (P-256, self-signed) and kept as two PEM files
// in <data>/adblock. The folder is private (0700, checked like the data folder) and the key is
// 0600 from the moment it exists; the key is renamed into place before the certificate, so a
// new certificate never sits beside an old key.
//
// The root is valid from a day before it was made (clocks that run a little behind still accept
// it) for ten years, and a root within ROOT_RENEW_BEFORE of its end is replaced at start-up; the
// service then moves the trust from the old root to the new one.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "adblock/error.hpp"
#include "runtime/clock.hpp"

namespace corvane::adblock {

inline constexpr const char* ROOT_CA_FILE = "rootCA.pem";
inline constexpr const char* ROOT_CA_KEY_FILE = "rootCA-key.pem";
inline constexpr std::chrono::days ROOT_LIFETIME{3650};
inline constexpr std::chrono::days ROOT_RENEW_BEFORE{30};

struct CertManager {
  std::filesystem::path cert_path;  // <data>/adblock/rootCA.pem
  // This start replaced a root that was near its end (not one that was missing).
  bool renewed = false;

  // Loads (when both files exist and the certificate is not within ROOT_RENEW_BEFORE of its
  // end; a certificate that does not parse is left for the proxy to report) or generates the
  // root. The clock's system time decides whether the root is near its end; null: the machine's.
  static Result<CertManager> load_or_generate(
      const std::filesystem::path& data_dir, const std::shared_ptr<const runtime::Clock>& clock = nullptr);
  // The key file beside `cert`.
  static std::filesystem::path key_path_for(const std::filesystem::path& cert);
};

}  // namespace corvane::adblock
