#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/linux/trust_linux.hpp"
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

struct LinuxFixture {
  TempDir dir{"corvane-trust"};
  std::shared_ptr<RecordingProcessRunner> runner = std::make_shared<RecordingProcessRunner>();
  std::filesystem::path cert = dir / "data/adblock/rootCA.pem";
  std::filesystem::path store = dir / "ca-certificates";
  std::filesystem::path home = dir / "home";

  explicit LinuxFixture(bool with_user = true) {
    corvane::testing::write_file(cert, kPem);
    platform::TrustOptions options;
    options.system_ca_dir = store;
    if (with_user) {
      platform::DesktopSession user;
      user.uid = 1000;
      user.gid = 1001;
      user.home = home;
      options.user = user;
    }
    trust = platform::make_trust_store(runner, options);
  }
  std::filesystem::path copy() const { return store / "corvane-adblock-root-ca.crt"; }
  std::filesystem::path db() const { return home / ".pki/nssdb"; }

  std::unique_ptr<platform::TrustStore> trust;
};

TEST(LinuxTrust, InstallsIntoTheSystemStoreAndTheUsersNssDatabase) {
  LinuxFixture f;
  auto done = f.trust->install_root_ca(f.cert);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Root CA installed to the system trust store and the user's NSS database.");
  EXPECT_EQ(corvane::testing::read_file(f.copy()), kPem);
  struct stat st{};
  ASSERT_EQ(::stat(f.copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the user's certutil reads it; the data folder is root's

  const std::string db = "sql:" + f.db().string();
  const std::vector<std::string> expected = {
      "update-ca-certificates",
      "mkdir -p -m 0700 -- " + f.db().string(),
      "certutil -N -d " + db + " --empty-password",
      "certutil -A -d " + db + " -n Corvane Adblock Root CA -t C,, -i " + f.copy().string(),
  };
  EXPECT_EQ(f.runner->command_lines(), expected);
  auto requests = f.runner->requests();
  EXPECT_FALSE(requests[0].run_as);  // the system store is root's
  // The store's rebuild starts hundreds of processes and passed a minute on a busy machine: it
  // gets minutes, the NSS steps the per-command limit.
  const platform::TrustOptions defaults;
  EXPECT_EQ(requests[0].timeout, defaults.system_store_timeout);
  EXPECT_GE(requests[0].timeout, std::chrono::minutes(5));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].timeout, defaults.command_timeout) << expected[i];
    ASSERT_TRUE(requests[i].run_as) << expected[i];
    EXPECT_EQ(requests[i].run_as->uid, 1000u);
    EXPECT_EQ(requests[i].run_as->gid, 1001u);
  }
  // The home is never written by root: the database folder is left to the user's mkdir.
  EXPECT_FALSE(std::filesystem::exists(f.db()));
}

TEST(LinuxTrust, AnExistingNssDatabaseIsReusedAndNoUserMeansTheSystemStoreOnly) {
  LinuxFixture f;
  corvane::testing::write_file(f.db() / "cert9.db", "x");
  ASSERT_TRUE(f.trust->install_root_ca(f.cert));
  auto lines = f.runner->command_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("certutil -A ", 0), 0u) << lines[1];

  LinuxFixture system_only(/*with_user=*/false);
  auto done = system_only.trust->install_root_ca(system_only.cert);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "Root CA installed to the system trust store.");
  EXPECT_EQ(system_only.runner->command_lines(), std::vector<std::string>{"update-ca-certificates"});
}

TEST(LinuxTrust, EveryFailedStepFailsTheInstallAndStopsThere) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ProcessResult>> script;
    std::string error;
    std::size_t runs;  // tool runs made, the failing one included
  };
  const std::vector<Case> cases = {
      {"update tool missing", {{"update-ca-certificates", not_found()}},
       "Failed to run update-ca-certificates command", 1},
      {"update tool refuses", {{"update-ca-certificates", exited(1, "E: no space\n")}},
       "update-ca-certificates failed: E: no space\n", 1},
      {"nss folder", {{"mkdir", exited(1, "mkdir: Permission denied\n")}}, "mkdir failed: mkdir: Permission denied\n", 2},
      {"certutil missing", {{"certutil", not_found()}}, "Failed to run certutil command", 3},
      {"new database", {{"certutil", exited(1, "bad database\n")}}, "certutil -N failed: bad database\n", 3},
      {"add refuses, empty stderr", {{"certutil", exited(0)}, {"certutil", exited(255)}}, "certutil -A failed: ", 4},
      {"update killed", {{"update-ca-certificates", [] { ProcessOutput o; o.term_signal = 9; return ProcessResult(o); }()}},
       "update-ca-certificates failed: ", 1},
  };
  for (const auto& c : cases) {
    LinuxFixture f;
    for (const auto& [program, result] : c.script) f.runner->expect(program, result);
    auto done = f.trust->install_root_ca(f.cert);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(f.runner->requests().size(), c.runs) << c.name;
  }

  LinuxFixture missing;
  std::filesystem::remove(missing.cert);
  auto done = missing.trust->install_root_ca(missing.cert);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Failed to read Root CA certificate: No such file or directory", 0), 0u) << done.error();
  EXPECT_TRUE(missing.runner->requests().empty());
}

TEST(LinuxTrust, InstalledMeansTheSystemCopyIsThisVeryRoot) {
  LinuxFixture f;
  EXPECT_FALSE(f.trust->root_ca_installed(f.cert));
  ASSERT_TRUE(f.trust->install_root_ca(f.cert));
  EXPECT_TRUE(f.trust->root_ca_installed(f.cert));
  // A regenerated root is a different certificate: the old copy no longer counts.
  corvane::testing::write_file(f.cert, "-----BEGIN CERTIFICATE-----\nTkVX\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(f.trust->root_ca_installed(f.cert));
  std::filesystem::remove(f.cert);
  EXPECT_FALSE(f.trust->root_ca_installed(f.cert));
}

// Removal takes every root of ours out of both stores (a renewal may have left two in the NSS
// database), runs the system store's rebuild only when there was something to take out, and
// never fails for a store that holds none.
TEST(LinuxTrust, RemovalTakesEveryRootOfOursOutOfBothStores) {
  struct Case {
    const char* name;
    bool system_copy, nss_db;
    int nss_roots;  // certutil -D runs that succeed before "not found"
    bool found;
    std::vector<std::string> lines;  // with DB for the database argument
  };
  const std::string none_left = "certutil: could not find certificate named \"Corvane Adblock Root CA\"\n";
  const std::vector<Case> cases = {
      {"both stores, two roots in NSS", true, true, 2, true,
       {"update-ca-certificates --fresh", "certutil -D -d DB -n Corvane Adblock Root CA",
        "certutil -D -d DB -n Corvane Adblock Root CA", "certutil -D -d DB -n Corvane Adblock Root CA"}},
      {"only the NSS database", false, true, 1, true,
       {"certutil -D -d DB -n Corvane Adblock Root CA", "certutil -D -d DB -n Corvane Adblock Root CA"}},
      {"a database without ours", false, true, 0, false, {"certutil -D -d DB -n Corvane Adblock Root CA"}},
      {"nothing anywhere", false, false, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxFixture f;
    if (c.system_copy) corvane::testing::write_file(f.copy(), kPem);
    if (c.nss_db) corvane::testing::write_file(f.db() / "cert9.db", "x");
    for (int i = 0; i < c.nss_roots; ++i) f.runner->expect("certutil", exited(0));
    f.runner->expect("certutil", exited(255, none_left));
    auto removed = f.trust->remove_root_ca();
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, c.found);
    EXPECT_FALSE(std::filesystem::exists(f.copy()));
    std::vector<std::string> lines = c.lines;
    for (auto& l : lines)
      if (const auto at = l.find("DB"); at != std::string::npos) l.replace(at, 2, "sql:" + f.db().string());
    EXPECT_EQ(f.runner->command_lines(), lines);
    for (const auto& r : f.runner->requests())
      if (r.program == "certutil") { EXPECT_TRUE(r.run_as && r.run_as->uid == 1000u); }
  }

  LinuxFixture failing;
  corvane::testing::write_file(failing.copy(), kPem);
  failing.runner->expect("update-ca-certificates", exited(1, "E: busy\n"));
  auto removed = failing.trust->remove_root_ca();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "update-ca-certificates failed: E: busy\n");
}

}  // namespace
