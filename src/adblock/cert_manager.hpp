#pragma once
// The ad blocker's root certificate: made once (P-256, self-signed) and kept as two PEM files
// in <data>/adblock. The folder is private (0700, checked like the data folder) and the key is
// 0600 from the moment it exists; the key is renamed into place before the certificate, so a
// new certificate never sits beside an old key.
#include <expected>
#include <filesystem>

#include "adblock/error.hpp"

namespace corvane::adblock {

inline constexpr const char* ROOT_CA_FILE = "rootCA.pem";
inline constexpr const char* ROOT_CA_KEY_FILE = "rootCA-key.pem";

struct CertManager {
  std::filesystem::path cert_path;  // <data>/adblock/rootCA.pem

  // Loads (when both files exist; they are read only by the proxy) or generates the root.
  static std::expected<CertManager, AdblockError> load_or_generate(const std::filesystem::path& data_dir);
  // The key file beside `cert`.
  static std::filesystem::path key_path_for(const std::filesystem::path& cert);
};

}  // namespace corvane::adblock
