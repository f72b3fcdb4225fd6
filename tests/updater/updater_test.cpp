/*
 * Exercises the updater's check, download and install paths against a local HTTP backend started
 * afresh for each test. The UpdaterTest fixture starts that backend with a 1000-byte update
 * payload and points Config at it and at a folder inside a new temporary root. Each test then
 * reshapes replies, injects faults, changes Config or swaps the process runner before calling the
 * updater through run_sync. Results are judged by the returned path or exact error text, by the
 * progress events gathered in arrival order, and by what remains in the download folder. Install
 * tests record the programs they would start, except one root-only test that runs a real script as
 * another uid.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>

#include "platform/macos/installer_macos.hpp"
#include "standin_backend/backend.hpp"
#include "support/failing_fsync.hpp"
#include "support/recording_process_runner.hpp"
#include "supabase/support.hpp"
#include "updater/updater.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace corvane;
using corvane::testing::run_sync;
using standin::Fault;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string rather
// than an error, so checks can compare contents without first testing that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorting makes the result comparable with a literal expected vector whatever order the directory
// is listed in. A folder that does not exist counts as empty, so tests that remove the folder can
// still assert that nothing was left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The 1000-byte payload is the size that the check's file_size, progress totals and saved files
  // are compared with below. A failed ASSERT here aborts SetUp, so the test body never runs
  // against a backend that did not start.
  void SetUp() override {
    standin::UpdateSettings u;
    u.payload_size = 1000;
    u.piece_size = 0;
    backend.set_update(u);
    ASSERT_TRUE(backend.start());
    config.base_url = backend.base_url();
    // Each test gets its own temporary root, so the download folder starts out absent.
    config.download_dir = root / "corvane-updates";
  }

  // Replaces the route at path with a 1000-byte body of 'z' sent in the given pieces, 60 ms apart.
  // The pieces are captured by value because the handler outlives this call. With chunked set, the
  // tests below expect the updater to see no declared total.
  void shape_download(const std::string& path, std::vector<std::size_t> pieces, bool chunked) {
    backend.server().route("GET", path, [pieces, chunked](const standin::RecordedRequest&) {
      standin::Reply r = standin::Reply::text(200, std::string(1000, 'z'));
      r.pieces = pieces;
      r.piece_delay = std::chrono::milliseconds(60);
      r.chunked = chunked;
      return r;
    });
  }

  // Runs download_update to the end and returns its result together with every progress event in
  // order. The mutex guards the vector in case the callback is called from another thread.
  // Capturing events and m by reference relies on run_sync not returning until the download has
  // finished.
  std::pair<corvane::Result<std::string>, std::vector<updater::DownloadProgress>> download(
      std::string url, std::string name) {
    std::vector<updater::DownloadProgress> events;
    std::mutex m;
    auto r = run_sync(updater::download_update(
        config, std::move(url), std::move(name),
        [&](const updater::DownloadProgress& p) {
          std::lock_guard lock(m);
          events.push_back(p);
        }));
    return {r, events};
  }

  // tmp must be declared before root, because members are initialised in declaration order and
  // root reads tmp.path().
  corvane::testing::TempDir tmp{"corvane-updater-test"};
  const fs::path root = tmp.path();
  standin::StandinBackend backend;
  updater::Config config;
};

// The check must put the platform and the current version in the query and send neither an apikey
// nor an Authorization header. The download_url it returns is relative, and that form is resolved
// against base_url in a later test.
TEST_F(UpdaterTest, CheckSendsPlatformAndVersionAndReturnsTheReply) {
  auto info = run_sync(updater::check_for_updates(config));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->update_available);
  EXPECT_EQ(info->download_url, "/api/update/download/corvane_0.1.4_amd64.deb");
  EXPECT_EQ(info->file_size, 1000u);
  auto reqs = backend.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, std::string("/api/update/check?platform=linux&current=") + corvane::CORVANE_VERSION);
  EXPECT_FALSE(reqs[0].has_header("apikey"));
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
}

// A table of check replies. An empty expect means success, and the reply serialised again must
// equal the no_update text byte for byte, which checks every key and its order. An expect ending
// in ": " is matched only as a prefix, because the rest comes from the parser or the network
// layer.
TEST_F(UpdaterTest, CheckFailures) {
  const std::string no_update =
      R"({"update_available":false,"latest_version":"0.1.3","download_url":"","release_notes":"","file_name":"","file_size":0})";
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string expect;  // the whole message, or its beginning when it ends in ": "
  };
  std::vector<Case> cases{
      {"no update, all keys", Fault{Fault::Kind::Status, 200, no_update}, ""},
      {"404", Fault{Fault::Kind::Status, 404, "{}"}, "Update server returned status 404"},
      {"file_size missing",
       Fault{Fault::Kind::Status, 200,
             R"({"update_available":false,"latest_version":"0.1.3","download_url":"","release_notes":"","file_name":""})"},
       "Failed to parse update response: missing field `file_size`"},
      {"not JSON", Fault{Fault::Kind::MalformedJson, 200}, "Failed to parse update response: "},
      {"refused", Fault{Fault::Kind::Refuse, 0, {}}, "Network error checking for updates: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are cleared first so a fault injected for an earlier case cannot affect this one.
    backend.server().clear_faults();
    backend.server().inject("GET", "/api/update/check", *c.fault);
    auto r = run_sync(updater::check_for_updates(config));
    if (c.expect.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(corvane::json::serialize(corvane::json::to_value(*r)), no_update);
    } else if (c.expect.ends_with(": ")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.expect)) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.expect);
    }
  }
}

// One event is reported per received piece. With a declared length, pieces of 400 and 600 give
// 400/1000 = 40.0 and then 1000/1000 = 100.0. Without a declared length, total_bytes is 0 and
// percent stays 0.0 instead of dividing by zero.
TEST_F(UpdaterTest, ProgressPerChunkWithAndWithoutDeclaredLength) {
  shape_download("/sized.deb", {400, 600}, false);
  auto [path, events] = download(backend.base_url() + "/sized.deb", "shaped.deb");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(events, (std::vector<updater::DownloadProgress>{{400, 1000, 40.0}, {1000, 1000, 100.0}}));
  EXPECT_EQ(read_file(*path), std::string(1000, 'z'));

  shape_download("/chunked.deb", {400, 600}, true);
  // The same file name is reused, so this download replaces the file from the first part.
  std::tie(path, events) = download(backend.base_url() + "/chunked.deb", "shaped.deb");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(events, (std::vector<updater::DownloadProgress>{{400, 0, 0.0}, {1000, 0, 0.0}}));
}

// A relative address is joined to base_url, and the file is saved under download_dir with the
// given name. The absolute form must fetch identical bytes, with both hitting the same route,
// hence two requests. A file: address fails when the download starts.
TEST_F(UpdaterTest, RelativeAndAbsoluteDownloadAddresses) {
  auto [rel, e1] = download("/api/update/download/corvane_0.1.4_amd64.deb", "corvane_0.1.4_amd64.deb");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(*rel, (config.download_dir / "corvane_0.1.4_amd64.deb").string());
  auto [abs, e2] = download(backend.base_url() + "/api/update/download/corvane_0.1.4_amd64.deb", "x.deb");
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_EQ(read_file(*abs), read_file(*rel));
  EXPECT_EQ(backend.server().requests_to("/api/update/download/corvane_0.1.4_amd64.deb").size(), 2u);

  auto [bad, e3] = download("file:///etc/passwd", "passwd.deb");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to start download: "));
}

TEST_F(UpdaterTest, FileNamesKeepOnlyTheirLastComponent) {
  const std::string url = "/api/update/download/corvane_0.1.4_amd64.deb";
  for (std::string name : {"../../etc/evil.deb", "/usr/bin/evil.deb", "dir/sub/evil.deb"}) {
    auto [p, e] = download(url, name);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, (config.download_dir / "evil.deb").string()) << name;
  }
  fs::remove_all(config.download_dir);
  for (std::string name : {"", ".", "..", "a/..", "dir/"}) {
    auto [p, e] = download(url, name);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(p.error().message().starts_with("Invalid update file name")) << p.error().message();
  }
  EXPECT_TRUE(entries(config.download_dir).empty());
}

// The same name is downloaded first at 5000 bytes and then at 300 bytes. The second file must be
// exactly 300 bytes, so nothing of the longer file may survive past the new end.
TEST_F(UpdaterTest, RedownloadReplacesAndFailedRedownloadKeepsTheGoodFile) {
  const std::string url = "/api/update/download/corvane_0.1.4_amd64.deb";
  standin::UpdateSettings big;
  big.payload_size = 5000;
  big.piece_size = 0;
  backend.set_update(big);
  auto [first, e1] = download(url, "build.deb");
  ASSERT_TRUE(first);
  standin::UpdateSettings small = big;
  small.payload_size = 300;
  backend.set_update(small);
  auto [second, e2] = download(url, "build.deb");
  ASSERT_TRUE(second);
  const std::string good = read_file(*second);
  EXPECT_EQ(good.size(), 300u);

  // A body cut off midway and a 500 status must each leave the earlier 300-byte file untouched,
  // with no partial or temporary file beside it in the folder.
  for (Fault f : {Fault{Fault::Kind::CloseMidBody, 0, {}}, Fault{Fault::Kind::Status, 500, "{}"}}) {
    backend.server().clear_faults();
    backend.server().inject("GET", "/api/update/download/*", f);
    auto [failed, e3] = download(url, "build.deb");
    ASSERT_FALSE(failed);
    if (f.kind == Fault::Kind::Status) {
      EXPECT_EQ(failed.error().message(), "Download server returned status 500");
    } else {
      EXPECT_TRUE(failed.error().message().starts_with("Download stream error: ")) << failed.error().message();
    }
    EXPECT_EQ(read_file(config.download_dir / "build.deb"), good);
    EXPECT_EQ(entries(config.download_dir), (std::vector<std::string>{"build.deb"})) << "no partial file left";
  }
}

// The download folder is a symbolic link to another folder. The download must be refused, and
// nothing may appear in the folder the link points to.
TEST_F(UpdaterTest, DownloadFolderThatIsALinkIsRefused) {
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", config.download_dir);
  auto [p, e] = download("/api/update/download/corvane_0.1.4_amd64.deb", "x.deb");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("Failed to create temp directory: ")) << p.error().message();
  EXPECT_TRUE(entries(root / "elsewhere").empty());
}

// The refusals are checked in order: a missing file, an extension compared case-sensitively
// (".DMG" is refused), no extension at all (reported as "."), and a file outside the updates
// folder. None of them may start any program.
TEST_F(UpdaterTest, InstallChecksPathFolderAndFormat) {
  fs::create_directories(config.download_dir);
  // Writes a one-byte file into the download folder and returns its path as a string.
  auto make = [&](const std::string& name) {
    std::ofstream(config.download_dir / name) << "x";
    return (config.download_dir / name).string();
  };
  platform::DesktopSession session;
  session.uid = 1000;
  session.gid = 1000;
  session.user_name = "alice";
  session.home = "/home/alice";
  session.dbus_session_bus_address = "unix:path=/run/user/1000/bus";
  session.display = ":0";
  runtime::RecordingProcessRunner starter;

  auto missing = (config.download_dir / "nope.deb").string();
  EXPECT_EQ(updater::install_update(config, missing, session, starter).error().message(),
            "Update file not found: " + missing);
  EXPECT_EQ(updater::install_update(config, make("build.DMG"), session, starter).error().message(),
            "Unsupported installer format: .DMG");
  EXPECT_EQ(updater::install_update(config, make("build"), session, starter).error().message(),
            "Unsupported installer format: .");
  std::ofstream(root / "outside.deb") << "x";
  EXPECT_TRUE(updater::install_update(config, (root / "outside.deb").string(), session, starter)
                  .error()
                  .message()
                  .starts_with("Update file is not in the updates folder"));
  EXPECT_TRUE(starter.requests().empty());

  auto deb = make("corvane_0.1.4_amd64.deb");
  // TMPDIR is pointed at a test folder so the per-install copy lands where it can be inspected. It
  // is unset straight after so later tests see the usual value.
  const std::string tmp = (root / "tmp").string();
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto installed = updater::install_update(config, deb, session, starter);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(installed) << installed.error().message();
  const auto started = starter.requests();
  ASSERT_EQ(started.size(), 1u);
  // A detached start means install_update returns without waiting for the installer to exit.
  EXPECT_EQ(starter.detached(), std::vector<bool>{true}) << "the installer is not waited for";
  EXPECT_EQ(started[0].program, "xdg-open");
  // The user's opener gets a copy in a folder of the user's own, made fresh in the temporary
  // folder: root's download folder is out of the user's reach.
  ASSERT_EQ(started[0].args.size(), 1u);
  const fs::path copy = started[0].args[0];
  EXPECT_EQ(copy.filename(), "corvane_0.1.4_amd64.deb");
  EXPECT_EQ(copy.parent_path().parent_path(), fs::path(tmp));
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("corvane-install-")) << copy;
  EXPECT_EQ(read_file(copy), "x");
  // The fresh folder must be 0700 and the copy 0600, both owned by the session's uid and gid, so
  // only the desktop user can read the package. lstat examines a link itself rather than what it
  // points to.
  for (const auto& [p, mode] : {std::pair{copy.parent_path(), 0700u}, std::pair{copy, 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 1000u) << p;
    EXPECT_EQ(st.st_gid, 1000u) << p;
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
  }
  // The program must run as the session user, with the session's bus address and display passed as
  // NAME=value entries.
  ASSERT_TRUE(started[0].run_as);
  EXPECT_EQ(started[0].run_as->uid, 1000u);
  EXPECT_EQ(started[0].run_as->gid, 1000u);
  auto& env = started[0].run_as->environment;
  EXPECT_NE(std::find(env.begin(), env.end(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:0"), env.end());

  runtime::RecordingProcessRunner broken;
  // Starting xdg-open fails with ENOENT. The error is expected to carry the fixed prefix, the
  // program name, the system message and the os error number.
  broken.expect("xdg-open", std::unexpected(Error::from_errno(ENOENT, "xdg-open")));
  EXPECT_EQ(updater::install_update(config, deb, session, broken).error().message(),
            "Failed to open installer: xdg-open: No such file or directory (os error 2)");
}

// The real opener as the desktop user (nobody here, a real other uid): it can read what it is
// given, and an opener that fails is reported instead of a silent success.
TEST_F(UpdaterTest, TheDesktopUsersOpenerReadsThePackageOrTheFailureIsReported) {
  // Starting a program as uid 65534 requires root.
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another user needs root";
  auto [deb, events] = download("/api/update/download/corvane_0.1.4_amd64.deb", "corvane_0.1.4_amd64.deb");
  ASSERT_TRUE(deb) << deb.error().message();
  // Every folder the user's opener passes through by name: reachable, not listable.
  fs::permissions(root, fs::perms(0711));
  const fs::path bin = root / "bin", shared = root / "shared", tmp = root / "tmp";
  // bin (0755) holds the fake xdg-open. shared (01777) lets the opener, running as another user,
  // write its report. tmp (0711) becomes TMPDIR for the copy made for the user.
  for (const auto& [dir, mode] : {std::pair{bin, 0755}, std::pair{shared, 01777}, std::pair{tmp, 0711}}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(mode));
  }
  // The reference copy is made world-readable so the opener can compare it with the file it was
  // given.
  fs::copy_file(*deb, shared / "expected.deb");
  fs::permissions(shared / "expected.deb", fs::perms(0644));
  const fs::path report = shared / "report";
  struct Case {
    const char* name;
    std::string opener;  // the script's body after the shebang
    std::string error;   // empty: opened
    std::string report;  // what the opener wrote
  };
  // The opener's verdict appears whole (a rename), so the test never reads half of it.
  const std::string compare = "verdict=$(id -u; cmp \"$1\" " + (shared / "expected.deb").string() + " 2>&1)\n" +
                              "status=$?\necho \"$verdict\" > " + report.string() + ".part\nmv " + report.string() +
                              ".part " + report.string() + "\n";
  // The report holds the opener's uid followed by any output from cmp, which is silent when the
  // files match. "65534\n" therefore shows that the script ran as the desktop user and read
  // identical bytes. The first case exits with cmp's status. The second always exits 4, and that
  // status must surface in the error.
  const Case cases[] = {
      {"reads the package", compare + "exit $status\n", "", "65534\n"},
      {"opener fails", compare + "exit 4\n", "Failed to open installer: xdg-open exited with status 4", "65534\n"},
  };
  // Unlike the recording runner, this one really starts the program.
  runtime::SystemProcessRunner runner;
  platform::DesktopSession session;
  session.uid = 65534;
  session.gid = 65534;
  // bin comes first in the path, so this fake xdg-open is found before any system one.
  session.path = bin.string() + ":/usr/bin:/bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old report is removed so the wait below can only be satisfied by this case's opener.
    fs::remove(report);
    {
      // The inner scope closes the stream before the chmod and the start. On Linux, running a file
      // that is still open for writing can fail with ETXTBSY.
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << c.opener;
    }
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto r = updater::install_update(config, *deb, session, runner);
    ::unsetenv("TMPDIR");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // The opener may still be running when a start is all that is awaited.
    EXPECT_TRUE(corvane::testing::eventually([&] { return fs::exists(report); }));
    EXPECT_EQ(read_file(report), c.report) << "the opener could not read the package as the user";
  }
}

// The macOS form over a recording runner (the Linux one is above): only its own format, compared
// case-sensitively, is opened, with `open` and one argument, and a command that cannot start is
// reported in its words.
TEST_F(UpdaterTest, InstallFormsOfBothPlatforms) {
  // The form is passed explicitly as the fifth argument. The mac form accepts only a lowercase
  // .dmg, which it opens with `open` and not as the session user. The native form refuses .dmg.
  // Each case gets a fresh recording runner, so the requests checked belong to that case alone.
  fs::create_directories(config.download_dir);
  platform::DesktopSession session;
  session.uid = 1000;
  session.gid = 1000;
  struct Case {
    const platform::Installer* form;
    const char* file;
    const char* program;  // null: refused with `error`
    const char* error;
    bool runs_as_user;
  };
  const auto& mac = platform::macos::installer();
  const auto& native = platform::native_installer();
  const Case cases[] = {
      {&mac, "Corvane 0.1.4.dmg", "open", nullptr, false},
      {&mac, "Corvane.DMG", nullptr, "Unsupported installer format: .DMG", false},
      {&mac, "corvane_0.1.4_amd64.deb", nullptr, "Unsupported installer format: .deb", false},
      {&native, "Corvane 0.1.4.dmg", nullptr, "Unsupported installer format: .dmg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form->platform_name) + " " + c.file);
    const auto path = (config.download_dir / c.file).string();
    // An empty one-byte file is enough because only the name and the path are examined before the
    // start.
    std::ofstream(path) << "x";
    runtime::RecordingProcessRunner starter;
    auto r = updater::install_update(config, path, session, starter, *c.form);
    if (!c.program) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(starter.requests().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const auto started = starter.requests();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(starter.detached(), std::vector<bool>{true});
    EXPECT_EQ(started[0].program, c.program);
    // The single argument is the canonical form of the path. A name containing spaces such as
    // "Corvane 0.1.4.dmg" must therefore reach the program as one argument, not be split apart.
    EXPECT_EQ(started[0].args, std::vector<std::string>{fs::weakly_canonical(path).string()}) << "one argument, no shell";
    EXPECT_EQ(started[0].run_as.has_value(), c.runs_as_user);

    runtime::RecordingProcessRunner broken;
    // A failed start is reported as the form's open_failure prefix followed by the error's own
    // text.
    broken.expect(c.program, std::unexpected(Error(Error::Code::io, "No such file or directory (os error 2)").with_errno(ENOENT)));
    EXPECT_EQ(updater::install_update(config, path, session, broken, *c.form).error().message(),
              std::string(c.form->open_failure) + "No such file or directory (os error 2)");
  }
  EXPECT_EQ(mac.open_failure, "Failed to open DMG: ");
  EXPECT_EQ(mac.platform_name, "mac");
  // The default platform is "linux", which is the value the first test expects in the check's
  // query.
  EXPECT_EQ(updater::Config{}.platform, "linux");
}

// A server that trickles its reply never keeps a check running past the check's time limit.
TEST_F(UpdaterTest, CheckHasAnOverallTimeLimit) {
  // The route lives under /trickle, and base_url is set to that prefix so the check reaches it.
  // Twelve pieces 200 ms apart take about 2.4 s to send. The limit is 600 ms, and the 1800 ms
  // bound is still under the full trickle time.
  backend.server().route("GET", "/trickle/api/update/check", [](const standin::RecordedRequest&) {
    standin::Reply r = standin::Reply::json(
        200, R"({"update_available":false,"latest_version":"0.1.3","download_url":"","release_notes":"","file_name":"","file_size":0})");
    r.pieces = std::vector<std::size_t>(12, 10);
    r.piece_delay = std::chrono::milliseconds(200);
    return r;
  });
  config.base_url = backend.base_url() + "/trickle";
  config.check_timeout = std::chrono::milliseconds(600);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_sync(updater::check_for_updates(config));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Network error checking for updates: ")) << r.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(1800));
}

// A download never passes the absolute ceiling, whether the reply announces its length or not;
// nothing of it is kept.
TEST_F(UpdaterTest, DownloadStopsPastTheCeiling) {
  // The ceiling must hold whether or not the reply declares its length. The length-announced case
  // serves the fixture's 1000 bytes against a ceiling of 10. In the chunked cases, a ceiling of
  // 500 is crossed by the second piece (400 + 600 = 1000), 999 is crossed by a single byte, and
  // exactly 1000 is saved, so the ceiling is inclusive.
  shape_download("/chunked.deb", {400, 600}, true);
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t ceiling;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"length announced", "/api/update/download/x.deb", 10, "Download is larger than 10 bytes"},
      {"chunked", "/chunked.deb", 500, "Download is larger than 500 bytes"},
      {"chunked, one byte over", "/chunked.deb", 999, "Download is larger than 999 bytes"},
      {"exactly the ceiling", "/chunked.deb", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is removed for each case so the emptiness check sees only this case's leftovers.
    fs::remove_all(config.download_dir);
    config.max_download_bytes = c.ceiling;
    auto [p, events] = download(c.path, "build.deb");
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(fs::file_size(*p), 1000u);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
      EXPECT_TRUE(entries(config.download_dir).empty());
      // No progress event may report more bytes than the ceiling. With a ceiling of 500, only the
      // 400-byte event may appear.
      for (const auto& e : events) EXPECT_LE(e.downloaded_bytes, c.ceiling);
    }
  }
}

// The check's file_size is for display only: a build that turns out larger (the service's size
// was stale or rounded) is still saved whole, below the ceiling.
TEST_F(UpdaterTest, DownloadLargerThanTheCheckDeclaredIsSavedWhole) {
  // The check reports 1000 bytes, but the backend then serves 5000. The whole 5000 must be saved
  // and reported in the last event, so the check's size never cuts a download short.
  auto info = run_sync(updater::check_for_updates(config));
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->file_size, 1000u);
  standin::UpdateSettings bigger;
  bigger.payload_size = 5000;
  bigger.piece_size = 0;
  backend.set_update(bigger);
  auto [p, events] = download(info->download_url, "build.deb");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(fs::file_size(*p), 5000u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().downloaded_bytes, 5000u);
}

// Under a umask that lets the group write, the folder is still made private (and so accepted).
TEST_F(UpdaterTest, DownloadFolderIsPrivateWhateverTheUmask) {
  // A nested path that does not exist yet, under a umask that would otherwise leave the folder
  // group-writable. The second download shows that the existing folder is accepted when reused.
  // The umask is restored before any ASSERT, so a failure cannot leave it changed for later tests.
  config.download_dir = root / "nested" / "updates";
  const mode_t old = ::umask(002);
  auto [p, e] = download("/api/update/download/corvane_0.1.4_amd64.deb", "build.deb");
  auto [again, e2] = download("/api/update/download/corvane_0.1.4_amd64.deb", "build.deb");
  ::umask(old);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(again) << again.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(config.download_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// By default downloads go to the private data folder: a name claimed first in the shared
// temporary folder changes nothing.
TEST_F(UpdaterTest, DefaultFolderCannotBeClaimedByAnotherUser) {
  // A file named corvane-updates already sits in the temporary folder. With download_dir cleared,
  // the default under XDG_DATA_HOME must be used instead, and that file is never touched.
  fs::create_directories(root / "tmp");
  std::ofstream(root / "tmp" / "corvane-updates") << "claimed";
  const std::string data = (root / "data").string(), tmp = (root / "tmp").string();
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  config.download_dir.clear();
  auto [p, e] = download("/api/update/download/corvane_0.1.4_amd64.deb", "build.deb");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (root / "data" / "corvane" / "updates" / "build.deb").string());
}

// A failed flush of the download reports it, keeps no descriptor open and leaves no file.
TEST_F(UpdaterTest, FailedFlushLeaksNothing) {
  // A first successful download runs before the count, so descriptors that the first download
  // opens and keeps are already in the baseline. Its file is then removed so the folder starts
  // empty.
  auto [warm, e0] = download("/api/update/download/corvane_0.1.4_amd64.deb", "warm.deb");
  ASSERT_TRUE(warm) << warm.error().message();
  fs::remove(*warm);
  const auto before = corvane::testing::open_descriptor_count();
  {
    // While failing lives, fsync fails with EIO. Three attempts make a per-attempt leak show as
    // growth in the descriptor count.
    corvane::testing::FailingFsync failing;
    for (int i = 0; i < 3; ++i) {
      auto [p, e] = download("/api/update/download/corvane_0.1.4_amd64.deb", "build.deb");
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "Failed to flush file: Input/output error (os error 5)");
    }
  }
  // The stand-in server in this process may still be closing its side of the connections.
  (void)corvane::testing::eventually([&] { return corvane::testing::open_descriptor_count() <= before; });
  EXPECT_LE(corvane::testing::open_descriptor_count(), before);
  EXPECT_TRUE(entries(config.download_dir).empty());
}

// make_progress computes percent as downloaded × 100 / total, so 1 of 3 gives 33.33333333333333.
// 1500 of 1000 gives 150, and a total of 0 gives 0. bare_file_name returns nothing for "..".
// extension_of reads only the text after the last dot of the file name itself, so dots in folder
// names are ignored, and it returns "" when there is none.
TEST(UpdaterUnits, ProgressNamesAndForms) {
  EXPECT_EQ(updater::make_progress(400, 1000), (updater::DownloadProgress{400, 1000, 40.0}));
  EXPECT_EQ(updater::make_progress(1500, 1000).percent, 150.0);  // not clamped
  EXPECT_EQ(updater::make_progress(5, 0).percent, 0.0);
  EXPECT_EQ(corvane::json::serialize(corvane::json::to_value(updater::make_progress(1, 3))),
            R"({"downloaded_bytes":1,"total_bytes":3,"percent":33.33333333333333})");
  EXPECT_EQ(updater::bare_file_name("a/b/c.deb"), "c.deb");
  EXPECT_FALSE(updater::bare_file_name(".."));
  EXPECT_EQ(updater::extension_of("/tmp/x.y/build.tar.gz"), "gz");
  EXPECT_EQ(updater::extension_of("/tmp/x.y/build"), "");
}

}  // namespace
