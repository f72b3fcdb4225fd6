/*
 * Tests the Linux trust store against a recording process runner and a temporary folder.
 * Installing writes the PEM into the system CA folder and runs update-ca-certificates as root.
 * When a desktop user is configured, it then runs mkdir and certutil as that user to create the
 * NSS database if it is missing and add the root. Each failing step ends the install with its own
 * text, code and errno. The installed check compares the system copy with the current root.
 * Removal deletes the copy and repeats certutil -D until certutil reports the name is gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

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
using Code = corvane::Error::Code;

// The fixed root every fixture writes; the system copy is later compared with it byte for byte.
const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBfTCCASOgAwIBAgIU\nQk9HVVM=\n-----END CERTIFICATE-----\n";

using corvane::testing::exited;
using corvane::testing::not_found;

// Each fixture owns a fresh temporary folder and runner, so requests recorded in one test never
// leak into another; cert, store and home are derived from dir, which is declared first and so is
// built before them.
struct LinuxFixture {
  TempDir dir{"corvane-trust"};
  std::shared_ptr<RecordingProcessRunner> runner = std::make_shared<RecordingProcessRunner>();
  std::filesystem::path cert = dir / "data/adblock/rootCA.pem";
  std::filesystem::path store = dir / "ca-certificates";
  std::filesystem::path home = dir / "home";

  // Passing false leaves options.user unset, so the store only touches the system CA folder; uid
  // 1000 and gid 1001 differ so the run_as checks can tell them apart.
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
  // The file name install is expected to create inside the store, and the user's NSS folder under
  // the fixture's home.
  std::filesystem::path copy() const { return store / "corvane-adblock-root-ca.crt"; }
  std::filesystem::path db() const { return home / ".pki/nssdb"; }

  std::unique_ptr<platform::TrustStore> trust;
};

TEST(LinuxTrust, InstallsIntoTheSystemStoreAndTheUsersNssDatabase) {
  LinuxFixture f;
  auto done = f.trust->install_root_ca(f.cert);
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(*done, "Root CA installed to the system trust store and the user's NSS database.");
  EXPECT_EQ(corvane::testing::read_file(f.copy()), kPem);
  struct stat st{};
  ASSERT_EQ(::stat(f.copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the user's certutil reads it; the data folder is root's

  // certutil addresses the database as "sql:" plus its folder; with no database yet, the expected
  // order is mkdir, then -N to create it without a password, then -A to add the root with trust
  // flags C,,.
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
  // Index 0 is the system rebuild, checked above; every later step must run as the desktop user
  // under the per-command limit.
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
  // A cert9.db already in the folder counts as an existing database, so mkdir and certutil -N are
  // skipped and only two commands run.
  corvane::testing::write_file(f.db() / "cert9.db", "x");
  ASSERT_TRUE(f.trust->install_root_ca(f.cert));
  auto lines = f.runner->command_lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 is a prefix test: the second command must be the add.
  EXPECT_EQ(lines[1].rfind("certutil -A ", 0), 0u) << lines[1];

  // With no user, only the system rebuild runs and the message names the system store alone.
  LinuxFixture system_only(/*with_user=*/false);
  auto done = system_only.trust->install_root_ca(system_only.cert);
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(*done, "Root CA installed to the system trust store.");
  EXPECT_EQ(system_only.runner->command_lines(), std::vector<std::string>{"update-ca-certificates"});
}

// Each case scripts answers per program in order and counts the runs up to the failure; for
// example "add refuses" answers -N with exit 0 and -A with 255, so four runs are made and the
// empty stderr leaves the text ending in ": ".
TEST(LinuxTrust, EveryFailedStepFailsTheInstallAndStopsThere) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ProcessResult>> script;
    std::string error;
    Code code;
    int os_errno;      // kept from the runner when the tool could not start
    std::size_t runs;  // tool runs made, the failing one included
  };
  // A start failure that carries an errno yields Code::io and keeps EACCES, whereas not_found
  // yields Code::not_found with errno 0.
  const ProcessResult exec_refused = std::unexpected(corvane::Error::from_errno(EACCES, "certutil"));
  const std::vector<Case> cases = {
      {"update tool missing", {{"update-ca-certificates", not_found()}},
       "Failed to run update-ca-certificates command", Code::not_found, 0, 1},
      {"update tool refuses", {{"update-ca-certificates", exited(1, "E: no space\n")}},
       "update-ca-certificates failed: E: no space\n", Code::other, 0, 1},
      {"nss folder", {{"mkdir", exited(1, "mkdir: Permission denied\n")}}, "mkdir failed: mkdir: Permission denied\n",
       Code::other, 0, 2},
      {"certutil missing", {{"certutil", not_found()}}, "Failed to run certutil command", Code::not_found, 0, 3},
      {"certutil not executable", {{"certutil", exec_refused}}, "Failed to run certutil command", Code::io, EACCES, 3},
      {"new database", {{"certutil", exited(1, "bad database\n")}}, "certutil -N failed: bad database\n", Code::other, 0, 3},
      {"add refuses, empty stderr", {{"certutil", exited(0)}, {"certutil", exited(255)}}, "certutil -A failed: ",
       Code::other, 0, 4},
      {"update killed", {{"update-ca-certificates", [] { ProcessOutput o; o.term_signal = 9; return ProcessResult(o); }()}},
       "update-ca-certificates failed: ", Code::other, 0, 1},
  };
  // A fresh fixture per case keeps the runner's script and request count local to that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxFixture f;
    for (const auto& [program, result] : c.script) f.runner->expect(program, result);
    auto done = f.trust->install_root_ca(f.cert);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().describe(), c.error);
    EXPECT_EQ(done.error().code(), c.code);
    EXPECT_EQ(done.error().os_errno(), c.os_errno);
    EXPECT_EQ(f.runner->requests().size(), c.runs);
  }

  // The root is read before anything runs, so a missing file fails with ENOENT and no process is
  // started.
  LinuxFixture missing;
  std::filesystem::remove(missing.cert);
  auto done = missing.trust->install_root_ca(missing.cert);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().describe(), "Failed to read Root CA certificate: No such file or directory (os error 2)");
  EXPECT_EQ(done.error().os_errno(), ENOENT);
  EXPECT_TRUE(missing.runner->requests().empty());

  // The copy cannot be written (its folder is a file): the write's errno stays with the error.
  LinuxFixture blocked;
  // Writing a regular file where the store folder should be makes the copy fail with ENOTDIR,
  // again before any command.
  corvane::testing::write_file(blocked.store, "not a folder");
  done = blocked.trust->install_root_ca(blocked.cert);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().describe(),
            "Failed to copy Root CA to " + blocked.store.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(done.error().os_errno(), ENOTDIR);
  EXPECT_TRUE(blocked.runner->requests().empty());
}

// The check compares file contents. It is false before install and true after, false once the root
// is regenerated, and false rather than an error when the root file is gone.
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
    // Each case's answer list always ends in the not-found reply queued below, so removal loops
    // nss_roots + 1 times whenever a database exists.
    int nss_roots;  // certutil -D runs that succeed before "not found"
    bool found;
    std::vector<std::string> lines;  // with DB for the database argument
  };
  const std::string none_left = "certutil: could not find certificate named \"Corvane Adblock Root CA\"\n";
  // "both stores, two roots" gives --fresh for the existing copy, then two successful -D runs and
  // a third that finds nothing; "nothing anywhere" runs no command, so the queued reply goes
  // unused.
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
    ASSERT_TRUE(removed) << removed.error().describe();
    EXPECT_EQ(*removed, c.found);
    EXPECT_FALSE(std::filesystem::exists(f.copy()));
    std::vector<std::string> lines = c.lines;
    // Each DB placeholder becomes "sql:" followed by the fixture's database folder before the
    // command lines are compared.
    for (auto& l : lines)
      if (const auto at = l.find("DB"); at != std::string::npos) l.replace(at, 2, "sql:" + f.db().string());
    EXPECT_EQ(f.runner->command_lines(), lines);
    // Only certutil runs are checked for the user; the system rebuild stays root's.
    for (const auto& r : f.runner->requests())
      if (r.program == "certutil") { EXPECT_TRUE(r.run_as && r.run_as->uid == 1000u); }
  }

  // A failing rebuild during removal is returned as the tool's own error text.
  LinuxFixture failing;
  corvane::testing::write_file(failing.copy(), kPem);
  failing.runner->expect("update-ca-certificates", exited(1, "E: busy\n"));
  auto removed = failing.trust->remove_root_ca();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().describe(), "update-ca-certificates failed: E: busy\n");
}

}  // namespace
