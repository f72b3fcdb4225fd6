#pragma once
// The macOS form of the trust backend (see platform/trust.hpp): the System keychain through
// `security`.
#include "platform/trust.hpp"

#include <filesystem>
#include <string>

namespace corvane::platform::macos {

inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";

// security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain <cert>
runtime::ProcessRequest add_trusted_cert_request(const std::filesystem::path& cert);
// security find-certificate -a -c "Corvane Adblock Root CA" -p /Library/Keychains/System.keychain
runtime::ProcessRequest find_root_certificate_request();
// security delete-certificate -c "Corvane Adblock Root CA" -t /Library/Keychains/System.keychain
// (the certificate and its trust settings; fails when there is none)
runtime::ProcessRequest delete_root_certificate_request();

std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options);

}  // namespace corvane::platform::macos
