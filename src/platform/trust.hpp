#pragma once
// The ad blocker's root certificate in the stores browsers trust. The service calls only this
// interface; make_trust_store picks this platform's backend:
//
//   Linux  the root copied (0644) to /usr/local/share/ca-certificates/corvane-adblock-root-ca.crt,
//          then `update-ca-certificates` (curl, OpenSSL and most programs); and the desktop
//          user's NSS database ~/.pki/nssdb (Chromium), made with `certutil -N --empty-password`
//          when missing, the root added with `certutil -A -t "C,,"`. Every NSS step runs as that
//          user (their home is never written by root); the root is read there from the
//          world-readable system copy, since the data folder is root's alone.
//   macOS  `security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain`.
//
// Every tool's exit status is checked: an install that did not happen is never reported as
// done. Both calls block (files, child processes): async code runs them through
// runtime::run_blocking, never on the async threads.
#include "errors/error.hpp"
#include "platform/session.hpp"
#include "runtime/process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The root's name in the NSS database (its certificate's common name).
inline constexpr std::string_view kRootCaNickname = "Corvane Adblock Root CA";

struct TrustOptions {
  // Linux: the folder `update-ca-certificates` takes local roots from, and our file's name in it
  // (the tool only reads names ending in .crt).
  std::filesystem::path system_ca_dir = "/usr/local/share/ca-certificates";
  std::string system_ca_file = "corvane-adblock-root-ca.crt";
  // Linux: whose NSS database gets the root (desktop_session()). None, or a user without a
  // home: the system store only.
  std::optional<DesktopSession> user;
  // Per tool run (certutil, mkdir, security).
  std::chrono::milliseconds command_timeout{std::chrono::seconds(60)};
  // Linux: update-ca-certificates rebuilds the whole store, a few processes for each root the
  // system knows (about 900 for Debian's 146). That took 32 s at load 15 and passed a minute at
  // load 40; stopped at its limit it leaves the root untrusted and the install failed.
  std::chrono::milliseconds system_store_timeout{std::chrono::minutes(5)};
};

class TrustStore {
 public:
  virtual ~TrustStore() = default;

  // Marks the PEM root at `cert` as trusted. Ok: the text shown to the user,
  //   Linux "Root CA installed to the system trust store and the user's NSS database."
  //         ("Root CA installed to the system trust store." when there is no user to add it for)
  //   macOS "Root CA installed to macOS System Keychain."
  // Error texts:
  //   Linux "Failed to read Root CA certificate: {os error}",
  //         "Failed to copy Root CA to {folder}: {os error}",
  //         "Failed to run update-ca-certificates command", "update-ca-certificates failed: {stderr}",
  //         "Failed to run mkdir command", "mkdir failed: {stderr}" (the NSS folder),
  //         "Failed to run certutil command", "certutil -N failed: {stderr}",
  //         "certutil -A failed: {stderr}"
  //   macOS "Failed to run security command", "security add-trusted-cert failed: {stderr}"
  // ({stderr}: the tool's whole standard error, invalid UTF-8 replaced, not trimmed.)
  // Codes: `io` with the errno for a file that could not be read, copied or removed; the
  // runner's (`not_found`, `io` with the errno) for a tool that could not be run; `other` for a
  // tool that ran and failed. Installing twice runs the tools twice.
  virtual Result<std::string> install_root_ca(const std::filesystem::path& cert) = 0;

  // Takes every root of ours (by the file name and the nickname, whatever its key) out of the
  // stores install_root_ca puts it in. Ok: whether any store held one. Errors as above, and
  //   Linux "Failed to remove {file}: {os error}"
  //   macOS "security delete-certificate failed: {stderr}" (a store that holds none is no error)
  virtual Result<bool> remove_root_ca() = 0;

  // Whether the system store holds this very root: Linux compares the installed copy's bytes
  // with `cert`; the macOS form looks for the same PEM in the System keychain. A missing or
  // unreadable file, or a tool that fails, is false.
  virtual bool root_ca_installed(const std::filesystem::path& cert) = 0;
};

namespace detail {
// The two failures of a tool run in the texts above, shared by the backends: "Failed to run
// {tool} command" with the runner's code and errno (its message is not part of the text), and
// "{step} failed: {stderr}".
Error tool_not_run(const Error& why, std::string_view tool);
Error tool_failed(std::string_view step, std::string_view standard_error);
}  // namespace detail

// This platform's backend.
std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner,
                                             TrustOptions options = {});

}  // namespace corvane::platform
