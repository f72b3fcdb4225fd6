/*
 * Tests the macOS trust store, where every operation runs the security tool against the System
 * keychain. Removal repeats delete-certificate by name until the tool answers that nothing
 * matches. Install runs add-trusted-cert with trustRoot and keeps stderr in its error. The
 * installed check lists all matching certificates as PEM and compares them with the root
 * regardless of line wrapping.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/macos/trust_macos.hpp"
#include "support/process_answers.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvane::runtime::ProcessOutput;
using corvane::runtime::ProcessResult;
using corvane::runtime::RecordingProcessRunner;
using corvane::testing::TempDir;
namespace platform = corvane::platform;

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBfTCCASOgAwIBAgIU\nQk9HVVM=\n-----END CERTIFICATE-----\n";

using corvane::testing::exited;
using corvane::testing::not_found;

TEST(MacTrust, RemovalDeletesEveryRootOfOursFromTheSystemKeychain) {
  const std::string line = "security delete-certificate -c Corvane Adblock Root CA -t /Library/Keychains/System.keychain";
  // Exit 44 with this text ends removal without error; any other non-zero exit, or a failure to
  // start, is returned as an error.
  const auto none = exited(44, "Unable to delete certificate matching \"Corvane Adblock Root CA\"\n");
  struct Case {
    const char* name;
    std::vector<ProcessResult> results;
    std::string outcome;  // "found", "none", or the error's text
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"one root", {exited(0), none}, "found", 2},
      {"none", {none}, "none", 1},
      {"denied", {exited(1, "not permitted\n")}, "security delete-certificate failed: not permitted\n", 1},
      {"tool missing", {not_found()}, "Failed to run security command", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<RecordingProcessRunner>();
    for (const auto& r : c.results) runner->expect("security", r);
    auto trust = platform::macos::make_trust_store(runner, {});
    auto removed = trust->remove_root_ca();
    // Renders success as "found" or "none" and failure as its text, so one comparison covers all
    // four cases.
    EXPECT_EQ(removed ? std::string(*removed ? "found" : "none") : removed.error().describe(), c.outcome);
    // Every run is the same delete line, repeated once per recorded attempt.
    EXPECT_EQ(runner->command_lines(), std::vector<std::string>(c.runs, line));
  }
}

TEST(MacTrust, SecurityAddTrustedCertAndItsTexts) {
  TempDir dir{"corvane-trust"};
  const auto cert = dir / "rootCA.pem";
  corvane::testing::write_file(cert, kPem);
  struct Case {
    const char* name;
    std::optional<ProcessResult> result;  // none: the default success
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"success", std::nullopt, "Root CA installed to macOS System Keychain.", true},
      {"cannot start", not_found(), "Failed to run security command", false},
      {"exit 1, empty stderr", exited(1), "security add-trusted-cert failed: ", false},
      {"stderr kept whole", exited(1, "  denied\n\xff"), "security add-trusted-cert failed:   denied\n\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingProcessRunner>();
    if (c.result) runner->expect("security", *c.result);
    auto trust = platform::macos::make_trust_store(runner, {});
    auto done = trust->install_root_ca(cert);
    ASSERT_EQ(done.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *done : done.error().describe(), c.text) << c.name;
    EXPECT_EQ(runner->command_lines(),
              std::vector<std::string>{"security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain " +
                                       cert.string()})
        << c.name;
  }
}

TEST(MacTrust, InstalledWhenTheKeychainHoldsTheSamePem) {
  TempDir dir{"corvane-trust"};
  const auto cert = dir / "rootCA.pem";
  corvane::testing::write_file(cert, kPem);
  auto answer = [](std::string out) {
    ProcessOutput o;
    o.exit_code = 0;
    o.out = std::move(out);
    return ProcessResult(o);
  };
  const std::string other = "-----BEGIN CERTIFICATE-----\nT1RIRVI=\n-----END CERTIFICATE-----\n";
  // The keychain wraps lines its own way.
  const std::string rewrapped = "-----BEGIN CERTIFICATE-----\nMIIBfTCCASOg\nAwIBAgIUQk9HVVM=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    ProcessResult result;
    bool installed;
  };
  // Output holding several PEMs matches when any of them is the root. A not-found exit and a
  // missing tool both read as not installed rather than failing.
  const std::vector<Case> cases = {
      {"same root, other wrapping", answer(other + rewrapped), true},
      {"only another root", answer(other), false},
      {"none found", exited(44, "security: SecKeychainSearchCopyNext: not found\n"), false},
      {"tool missing", not_found(), false},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<RecordingProcessRunner>();
    runner->expect("security", c.result);
    auto trust = platform::macos::make_trust_store(runner, {});
    EXPECT_EQ(trust->root_ca_installed(cert), c.installed) << c.name;
    EXPECT_EQ(runner->command_lines(),
              std::vector<std::string>{
                  "security find-certificate -a -c Corvane Adblock Root CA -p /Library/Keychains/System.keychain"})
        << c.name;
  }
}

}  // namespace
