/*
 * Manages the program's root certificate in the macOS System keychain by running `security`
 * synchronously through the shared runner. Installing adds the certificate file as a trusted root.
 * Removal repeats a delete by the kRootCaNickname name until the tool reports none left. The
 * installed check compares the file's text with the keychain's PEM output, both stripped of white
 * space. The exported functions build the argument lists, and MacTrustStore sets
 * options_.command_timeout on each before running it.
 */
#include "platform/macos/trust_macos.hpp"

#include <algorithm>
#include <cctype>

#include "platform/file_system.hpp"

namespace corvane::platform::macos {
namespace {

runtime::ProcessRequest security(std::vector<std::string> args) {
  runtime::ProcessRequest r;
  r.program = "security";
  r.args = std::move(args);
  return r;
}

// More roots of ours than any series of renewals leaves in the keychain.
constexpr int kMaxRoots = 16;

// The Base64 body of each PEM block, white space removed, so that line wrapping never decides.
std::string pem_bodies(std::string_view text) {
  // Every white-space character is dropped, header lines included, so "-----BEGIN
  // CERTIFICATE-----" becomes "-----BEGINCERTIFICATE-----" on both sides of the comparison.
  std::string out;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

class MacTrustStore final : public TrustStore {
 public:
  MacTrustStore(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {}

  Result<std::string> install_root_ca(const std::filesystem::path& cert) override {
    auto request = add_trusted_cert_request(cert);
    request.timeout = options_.command_timeout;
    auto result = runner_->run_sync(request);
    // A tool that could not start and a tool that exited non-zero give different errors; only the
    // second carries standard error.
    if (!result) return std::unexpected(detail::tool_not_run(result.error(), "security"));
    if (!result->success()) return std::unexpected(detail::tool_failed("security add-trusted-cert", result->err));
    return std::string("Root CA installed to macOS System Keychain.");
  }

  Result<bool> remove_root_ca() override {
    bool found = false;
    // The delete is repeated until the tool says nothing matches. After kMaxRoots successful
    // deletes the loop stops and reports true.
    for (int i = 0; i < kMaxRoots; ++i) {
      auto request = delete_root_certificate_request();
      request.timeout = options_.command_timeout;
      auto result = runner_->run_sync(request);
      if (!result) return std::unexpected(detail::tool_not_run(result.error(), "security"));
      if (!result->success()) {
        // The tool's way of saying that none is left.
        if (result->err.find("Unable to delete certificate matching") != std::string::npos ||
            result->err.find("could not be found") != std::string::npos)
          return found;
        return std::unexpected(detail::tool_failed("security delete-certificate", result->err));
      }
      found = true;
    }
    return found;
  }

  bool root_ca_installed(const std::filesystem::path& cert) override {
    auto ours = read_file(cert, /*no_follow=*/true);
    if (!ours) return false;
    const auto body = pem_bodies(*ours);
    // An empty body would be found in any output, so a file holding only white space reports not
    // installed.
    if (body.empty()) return false;
    auto request = find_root_certificate_request();
    request.timeout = options_.command_timeout;
    auto result = runner_->run_sync(request);
    if (!result || !result->success()) return false;
    // A substring search over the concatenated keychain output matches whichever of the returned
    // certificates equals ours, whatever their line wrapping.
    return pem_bodies(result->out).find(body) != std::string::npos;
  }

 private:
  std::shared_ptr<runtime::ProcessRunner> runner_;
  TrustOptions options_;
};

}  // namespace

runtime::ProcessRequest add_trusted_cert_request(const std::filesystem::path& cert) {
  // The path is one argument, so spaces in it need no quoting.
  return security({"add-trusted-cert", "-d", "-r", "trustRoot", "-k", std::string(kSystemKeychain), cert.string()});
}

runtime::ProcessRequest delete_root_certificate_request() {
  return security({"delete-certificate", "-c", std::string(kRootCaNickname), "-t", std::string(kSystemKeychain)});
}

runtime::ProcessRequest find_root_certificate_request() {
  return security({"find-certificate", "-a", "-c", std::string(kRootCaNickname), "-p", std::string(kSystemKeychain)});
}

std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options) {
  return std::make_unique<MacTrustStore>(std::move(runner), std::move(options));
}

}  // namespace corvane::platform::macos
