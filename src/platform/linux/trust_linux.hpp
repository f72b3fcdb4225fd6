#pragma once
// The Linux trust backend (see platform/trust.hpp): the system store through
// update-ca-certificates and the desktop user's NSS database through certutil.
#include "platform/trust.hpp"

#include <filesystem>
#include <string>

namespace corvane::platform::linux_trust {

// `update-ca-certificates` (it rebuilds /etc/ssl/certs from the local roots folder). `fresh`
// (--fresh) after a root was taken away: only a full rebuild drops its links.
runtime::ProcessRequest update_ca_certificates_request(bool fresh = false);
// As `user`: the NSS folder `db` made (0700 for the last level) and an empty database in it.
runtime::ProcessRequest make_nss_dir_request(const DesktopSession& user, const std::filesystem::path& db);
runtime::ProcessRequest nss_new_db_request(const DesktopSession& user, const std::filesystem::path& db);
// As `user`: the root read from `cert` (a file the user can read) added as a trusted CA for TLS.
runtime::ProcessRequest nss_add_root_request(const DesktopSession& user, const std::filesystem::path& db,
                                             const std::filesystem::path& cert);

// As `user`: the first certificate named kRootCaNickname deleted (fails when there is none).
runtime::ProcessRequest nss_delete_root_request(const DesktopSession& user, const std::filesystem::path& db);

// The user's NSS database folder: {home}/.pki/nssdb.
std::filesystem::path nss_db_dir(const DesktopSession& user);

std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options);

}  // namespace corvane::platform::linux_trust
