/*
 * Installs and removes the application's root CA on Linux in two places. The first is the system
 * store: a copy of the certificate is written into the configured CA folder, then
 * update-ca-certificates rebuilds the store. The second, only when the options name a desktop user
 * with a home, is that user's NSS database, changed through certutil run as the user. Every tool
 * runs synchronously through the shared ProcessRunner, and tool_failure turns its failures into
 * the trust interface's error texts. The system copy is also the file certutil imports, so install
 * writes it before touching NSS, and root_ca_installed compares that copy with a given
 * certificate.
 */
#include "platform/linux/trust_linux.hpp"

#include <system_error>

#include "platform/file_system.hpp"
#include "platform/os_failure.hpp"
#include "text/utf8.hpp"

namespace corvane::platform::linux_trust {
namespace {

// Big enough for any root with a long chain of extensions; a bigger "certificate" is not ours.
constexpr std::uintmax_t kMaxCertBytes = 64 * 1024;
// More roots of ours than any series of renewals leaves in one database.
constexpr int kMaxNssRoots = 16;

// The tool runs with the user's uid, gid and environment and starts in the user's home folder.
runtime::ProcessRequest as_user(const DesktopSession& user, std::string program, std::vector<std::string> args) {
  runtime::ProcessRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.run_as = runtime::RunAs{user.uid, user.gid, user.environment()};
  r.working_directory = user.home.string();
  return r;
}

// certutil's sql: prefix selects the SQLite database format, whose file is the cert9.db checked
// for below.
std::string nss_arg(const std::filesystem::path& db) { return "sql:" + db.string(); }

// The failure of one tool run in the texts of the trust interface, or none when it succeeded.
std::optional<Error> tool_failure(const runtime::ProcessResult& result, std::string_view run_text,
                                  std::string_view failed_text) {
  // A runner error means the tool never ran at all; a result without success means it ran and
  // failed, and the result's err text goes into the error.
  if (!result) return detail::tool_not_run(result.error(), run_text);
  if (!result->success()) return detail::tool_failed(failed_text, result->err);
  return std::nullopt;
}

constexpr std::string_view kCannotReadCert = "Failed to read Root CA certificate";

// The size is checked before the read, so an oversized file is refused with EFBIG without being
// loaded; the read does not follow a symbolic link.
Result<std::string> read_cert(const std::filesystem::path& cert) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(cert, ec);
  if (ec) return std::unexpected(Error::from_error_code(ec, kCannotReadCert));
  if (size > kMaxCertBytes) return std::unexpected(Error::from_errno(EFBIG, kCannotReadCert));
  auto text = read_file(cert, /*no_follow=*/true);
  if (!text) return std::unexpected(std::move(text.error()).wrap(std::string(kCannotReadCert)));
  return std::move(*text);
}

class LinuxTrustStore final : public TrustStore {
 public:
  LinuxTrustStore(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {}

  Result<std::string> install_root_ca(const std::filesystem::path& cert) override {
    auto pem = read_cert(cert);
    if (!pem) return std::unexpected(std::move(pem.error()));

    // The copy is what update-ca-certificates and the user's certutil read.
    const auto copy = options_.system_ca_dir / options_.system_ca_file;
    std::error_code ec;
    // An error from create_directories is ignored here; a folder that is still missing shows up as
    // a failure of the atomic write below.
    std::filesystem::create_directories(options_.system_ca_dir, ec);
    AtomicWriteOptions write_options;
    // With 0644 the copy can be read by update-ca-certificates and by certutil, which runs as the
    // user and not as root.
    write_options.mode = 0644;
    if (auto written = write_file_atomic(copy, *pem, write_options); !written)
      return std::unexpected(
          std::move(written.error()).wrap("Failed to copy Root CA to " + options_.system_ca_dir.string()));

    auto update = update_ca_certificates_request();
    update.timeout = options_.system_store_timeout;
    if (auto failed = run_for(std::move(update), "update-ca-certificates", "update-ca-certificates"))
      return std::unexpected(*failed);

    // Without a desktop user, or with one whose home is empty, only the system store is changed.
    if (!options_.user || options_.user->home.empty())
      return std::string("Root CA installed to the system trust store.");
    const auto& user = *options_.user;
    const auto db = nss_db_dir(user);
    // Root only looks: the folder and the database are made by the user's own tools.
    if (!std::filesystem::exists(db / "cert9.db", ec)) {
      if (auto failed = run(make_nss_dir_request(user, db), "mkdir", "mkdir")) return std::unexpected(*failed);
      if (auto failed = run(nss_new_db_request(user, db), "certutil", "certutil -N")) return std::unexpected(*failed);
    }
    if (auto failed = run(nss_add_root_request(user, db, copy), "certutil", "certutil -A"))
      return std::unexpected(*failed);
    return std::string("Root CA installed to the system trust store and the user's NSS database.");
  }

  Result<bool> remove_root_ca() override {
    // found becomes true if the system copy existed or at least one NSS delete succeeded.
    bool found = false;
    const auto copy = options_.system_ca_dir / options_.system_ca_file;
    std::error_code ec;
    // remove returns false with no error when the copy is absent, so the rebuild is skipped and
    // only NSS is looked at.
    if (std::filesystem::remove(copy, ec)) {
      found = true;
      // Its link in /etc/ssl/certs and its place in the bundle go with the rebuild.
      auto update = update_ca_certificates_request(/*fresh=*/true);
      update.timeout = options_.system_store_timeout;
      if (auto failed = run_for(std::move(update), "update-ca-certificates", "update-ca-certificates"))
        return std::unexpected(*failed);
    } else if (ec) {
      return std::unexpected(Error::from_error_code(ec, "Failed to remove " + copy.string()));
    }
    if (!options_.user || options_.user->home.empty()) return found;
    const auto db = nss_db_dir(*options_.user);
    if (!std::filesystem::exists(db / "cert9.db", ec)) return found;
    // One certificate per run; a root replaced earlier may have left a second of the same name.
    for (int i = 0; i < kMaxNssRoots; ++i) {
      auto request = nss_delete_root_request(*options_.user, db);
      request.timeout = options_.command_timeout;
      auto result = runner_->run_sync(request);
      // A runner error ends the removal with an error, even after earlier deletes in this loop
      // have succeeded.
      if (!result) return std::unexpected(detail::tool_not_run(result.error(), "certutil"));
      if (!result->success()) break;  // none left
      found = true;
    }
    return found;
  }

  // Both reads must succeed and give the same text, and an empty certificate never counts, so a
  // missing or unreadable copy means not installed.
  bool root_ca_installed(const std::filesystem::path& cert) override {
    auto ours = read_cert(cert);
    auto installed = read_cert(options_.system_ca_dir / options_.system_ca_file);
    return ours && installed && !ours->empty() && *ours == *installed;
  }

 private:
  // With the per-command time limit.
  std::optional<Error> run(runtime::ProcessRequest request, std::string_view run_text,
                                 std::string_view failed_text) {
    // The per-command limit overwrites any timeout already set on the request, which is why
    // update-ca-certificates goes through run_for with the system store limit instead.
    request.timeout = options_.command_timeout;
    return run_for(std::move(request), run_text, failed_text);
  }
  // With the request's own time limit.
  std::optional<Error> run_for(const runtime::ProcessRequest& request, std::string_view run_text,
                                     std::string_view failed_text) {
    return tool_failure(runner_->run_sync(request), run_text, failed_text);
  }

  std::shared_ptr<runtime::ProcessRunner> runner_;
  TrustOptions options_;
};

}  // namespace

runtime::ProcessRequest update_ca_certificates_request(bool fresh) {
  runtime::ProcessRequest r;
  r.program = "update-ca-certificates";
  if (fresh) r.args = {"--fresh"};
  return r;
}

runtime::ProcessRequest make_nss_dir_request(const DesktopSession& user, const std::filesystem::path& db) {
  return as_user(user, "mkdir", {"-p", "-m", "0700", "--", db.string()});
}

runtime::ProcessRequest nss_new_db_request(const DesktopSession& user, const std::filesystem::path& db) {
  return as_user(user, "certutil", {"-N", "-d", nss_arg(db), "--empty-password"});
}

runtime::ProcessRequest nss_add_root_request(const DesktopSession& user, const std::filesystem::path& db,
                                             const std::filesystem::path& cert) {
  return as_user(user, "certutil",
                 {"-A", "-d", nss_arg(db), "-n", std::string(kRootCaNickname), "-t", "C,,", "-i", cert.string()});
}

runtime::ProcessRequest nss_delete_root_request(const DesktopSession& user, const std::filesystem::path& db) {
  return as_user(user, "certutil", {"-D", "-d", nss_arg(db), "-n", std::string(kRootCaNickname)});
}

std::filesystem::path nss_db_dir(const DesktopSession& user) { return user.home / ".pki" / "nssdb"; }

std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options) {
  return std::make_unique<LinuxTrustStore>(std::move(runner), std::move(options));
}

}  // namespace corvane::platform::linux_trust

namespace corvane::platform {

// The platform-wide factory only forwards to the Linux one.
std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options) {
  return linux_trust::make_trust_store(std::move(runner), std::move(options));
}

}  // namespace corvane::platform
