// The root installed for real, in a mount and network namespace of the test's own: tmpfs over
// the system store's two folders (the bundle copied in), the NSS database of a throw-away user
// (uid 65534, a temporary home). Then curl, without -k, goes through the ad blocker's proxy to
// a local HTTPS origin, and so does headless chromium as that user.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "adblock/cert_manager.hpp"
#include "adblock/engine.hpp"
#include "adblock/proxy.hpp"
#include "adblock/stats.hpp"
#include "mitm/test_origin.hpp"
#include "platform/trust.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using mitm::testing::Origin;
using mitm::testing::OriginReply;
using mitm::testing::TestPki;

constexpr const char* kBody = "hello from the origin";

runtime::ProcessOutput run(std::vector<std::string> argv, std::optional<runtime::RunAs> as = std::nullopt,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
  runtime::SystemProcessRunner runner;
  runtime::ProcessRequest r;
  r.program = argv.front();
  r.args.assign(argv.begin() + 1, argv.end());
  r.run_as = std::move(as);
  r.timeout = timeout;
  auto out = runner.run_sync(r);
  if (!out) {
    runtime::ProcessOutput failed;
    failed.err = out.error().message();
    return failed;
  }
  return *out;
}

// The folder's content kept, then a tmpfs over it with the same content.
void private_copy(const std::filesystem::path& dir, const std::filesystem::path& save) {
  std::filesystem::create_directories(save);
  ASSERT_TRUE(run({"cp", "-a", dir.string() + "/.", save.string()}).success()) << dir;
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << dir << ": " << std::strerror(errno);
  ASSERT_TRUE(run({"cp", "-a", save.string() + "/.", dir.string()}).success()) << dir;
}

TEST(AdblockTrust, CurlAndChromiumTrustTheInstalledRootThroughTheProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount and network namespace";
  for (const char* tool : {"curl", "update-ca-certificates", "certutil", "ip", "cp"})
    if (!runtime::find_in_path(tool, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"))
      GTEST_SKIP() << tool << " is not installed";
  // Before any thread exists: a namespace can only be entered by a process with one thread.
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_TRUE(run({"ip", "link", "set", "lo", "up"}).success());

  corvane::testing::TempDir work{"corvane-trust-netns"};
  private_copy("/etc/ssl/certs", work / "certs");
  private_copy("/usr/local/share/ca-certificates", work / "local");
  // The hooks packages add to update-ca-certificates (the Java keystore's runs dpkg) would write
  // to the machine's package database, outside these namespaces, and take its lock from anyone
  // installing at the time; neither curl nor chromium reads what they make. None run here.
  if (std::filesystem::is_directory("/etc/ca-certificates/update.d")) {
    ASSERT_EQ(::mount("tmpfs", "/etc/ca-certificates/update.d", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  }

  // The desktop user: nobody, with a home of its own.
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(work.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  platform::DesktopSession user;
  user.uid = 65534;
  user.gid = 65534;
  user.home = home;
  const runtime::RunAs as_user{user.uid, user.gid, user.environment()};

  // The origin, signed by a test root the proxy trusts upstream; origin.test is ours alone.
  TestPki pki{"Origin Test Root"};
  auto tls = pki.server_context("origin.test");
  Origin origin([](const auto&) { return OriginReply{mitm::testing::raw_response(200, {{"Content-Type", "text/html"}},
                                                                                 std::string("<html><body>") + kBody +
                                                                                     "</body></html>")}; },
                tls.get());
  const std::uint16_t origin_port = origin.port();

  auto cm = adblock::CertManager::load_or_generate(work / "data");
  ASSERT_TRUE(cm) << cm.error().describe();
  auto engine = std::make_shared<adblock::AdblockEngine>(work / "data" / "adblock" / "filter_lists");
  auto stats = std::make_shared<adblock::AdblockStats>();
  X509_up_ref(pki.ca->root());
  mitm::UpstreamRoots upstream{{mitm::SharedX509(pki.ca->root(), mitm::X509Free{})}};
  mitm::Resolver resolve = [origin_port](std::string host, std::uint16_t)
      -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
    if (host == "origin.test") co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin_port}};
    co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "unknown host"));
  };
  adblock::AdblockProxy proxy{cm->cert_path, adblock::CertManager::key_path_for(cm->cert_path),
                              tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), engine, stats, upstream,
                              resolve};
  proxy.allowed_uids = {user.uid};  // chromium runs as the throw-away user
  proxy.allow_loopback_upstream = true;
  asio::io_context io;
  auto work_guard = asio::make_work_guard(io);
  asio::cancellation_signal cancel;
  std::atomic<bool> done{false};
  runtime::Watch<adblock::ProxyStartState> started;
  asio::co_spawn(io, adblock::run_proxy_task(std::move(proxy), started),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  std::thread io_thread([&] { io.run(); });
  for (int i = 0; i < 500 && !started.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started.get() && *started.get());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*started.get())->port());

  auto curl = [&] {
    return run({"curl", "-sS", "--max-time", "20", "-x", proxy_url, "https://origin.test/"});
  };
  auto before = curl();
  std::printf("curl before install: exit %d, %s", before.exit_code, before.err.c_str());
  EXPECT_EQ(before.exit_code, 60);  // the root is not trusted yet

  auto trust = platform::make_trust_store(std::make_shared<runtime::SystemProcessRunner>(),
                                          platform::TrustOptions{.user = user});
  EXPECT_FALSE(trust->root_ca_installed(cm->cert_path));
  auto installed = trust->install_root_ca(cm->cert_path);
  ASSERT_TRUE(installed) << installed.error().describe();
  std::printf("install_root_ca: %s\n", installed->c_str());
  EXPECT_TRUE(trust->root_ca_installed(cm->cert_path));

  auto after = curl();
  std::printf("curl after install (no -k): exit %d, body: %s\n", after.exit_code, after.out.c_str());
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find(kBody), std::string::npos);

  auto nss = run({"certutil", "-L", "-d", "sql:" + (home / ".pki/nssdb").string()}, as_user);
  std::printf("the user's NSS database:\n%s", nss.out.c_str());
  EXPECT_NE(nss.out.find("Corvane Adblock Root CA"), std::string::npos);
  EXPECT_NE(nss.out.find("C,,"), std::string::npos);

  if (!runtime::find_in_path("chromium", "/usr/bin:/bin")) {
    std::printf("chromium is not installed: its part is skipped\n");
  } else {
    auto dom = run({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + (home / "profile").string(), "--proxy-server=" + proxy_url,
                    "--dump-dom", "https://origin.test/"},
                   as_user, std::chrono::seconds(90));
    std::printf("chromium through the proxy: exit %d, page: %s\n", dom.exit_code, dom.out.c_str());
    EXPECT_NE(dom.out.find(kBody), std::string::npos) << dom.err.substr(0, 2000);
  }

  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  work_guard.reset();
  io.stop();
  io_thread.join();
}

}  // namespace
