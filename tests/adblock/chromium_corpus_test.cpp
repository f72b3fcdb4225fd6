// Real web pages through the ad blocker's proxy in Debian's chromium: Python's HTML manual
// (python3-doc: Sphinx pages with their scripts, style sheets, images and a 3.6 MB search
// index), served by nginx with gzip on, so most responses come chunked. The page-by-page
// comparison with direct loads is tests/adblock/chromium_corpus.mjs.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "adblock/cert_manager.hpp"
#include "adblock/engine.hpp"
#include "adblock/proxy.hpp"
#include "adblock/stats.hpp"
#include "chromium_run.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "support/watch_wait.hpp"

extern char** environ;

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using mitm::testing::TestPki;

const std::filesystem::path MANUAL = "/usr/share/doc/python3/html";
const std::filesystem::path EASYLIST = "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist";
constexpr std::string_view HOST = "docs.test";

// Pages of every kind the manual has: long references, tutorials, indexes, and the search page
// whose script fetches the index and renders results.
const char* const PAGES[] = {
    "/index.html",          "/contents.html",         "/library/index.html",   "/library/asyncio.html",
    "/library/functions.html", "/library/stdtypes.html", "/reference/datamodel.html", "/tutorial/index.html",
    "/tutorial/classes.html", "/whatsnew/3.11.html",    "/glossary.html",        "/genindex.html",
    "/genindex-all.html",     "/py-modindex.html",      "/faq/programming.html", "/howto/logging.html",
    "/using/cmdline.html",    "/search.html?q=asyncio", "/c-api/index.html",     "/library/re.html",
};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

class ChromiumCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(MANUAL / "index.html")) GTEST_SKIP() << "python3-doc is not installed";
    if (!std::filesystem::exists(EASYLIST / "easylist.txt")) GTEST_SKIP() << "EasyList is not installed";
    start_nginx();
    start_proxy();
  }
  void TearDown() override {
    if (proxy_started) {
      asio::post(strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
      EXPECT_TRUE(ended.wait()) << "the proxy task outlived its cancellation";
      work.reset();
      io.stop();
      proxy_thread.join();
    }
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
  }

  void start_nginx() {
    const auto leaf = pki.ca->leaf_for(HOST).value();
    std::ofstream(dir.path() / "origin.pem") << pem(leaf.get());
    {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, pki.ca->leaf_key(), nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      std::ofstream(dir.path() / "origin.key") << std::string(data, static_cast<std::size_t>(n));
      BIO_free(bio);
    }
    std::ofstream(dir.path() / "origin-ca.pem") << pem(pki.ca->root());
    origin_port = free_port();
    const auto d = dir.path().string();
    std::filesystem::create_directories(dir.path() / "tmp");
    std::ofstream(dir.path() / "nginx.conf") << fmt::format(R"(worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx.err;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  include /etc/nginx/mime.types;
  gzip on;
  gzip_min_length 1;
  gzip_types text/css application/javascript application/json text/plain image/svg+xml;
  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/origin.pem;
    ssl_certificate_key {0}/origin.key;
    root {2};
  }}
}}
)",
                                                            d, origin_port, MANUAL.string());
    const std::string conf = (dir.path() / "nginx.conf").string();
    const char* argv[] = {NGINX_PROGRAM, "-p", d.c_str(), "-c", conf.c_str(), "-e", "stderr", nullptr};
    ASSERT_EQ(::posix_spawn(&nginx, NGINX_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Up once it accepts: another process, with nothing to announce it but the port.
    const bool up = testing::eventually([&] {
      asio::io_context probe;
      tcp::socket s(probe);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), origin_port), ec);
      return !ec;
    });
    ASSERT_TRUE(up) << "nginx did not start";
  }

  void start_proxy() {
    const auto lists = dir.path() / "adblock" / "filter_lists";
    std::filesystem::create_directories(lists);
    for (const char* f : {"easylist.txt", "easyprivacy.txt"})
      if (std::filesystem::exists(EASYLIST / f)) std::filesystem::copy_file(EASYLIST / f, lists / f);
    auto engine = std::make_shared<AdblockEngine>(lists);
    ASSERT_TRUE(engine->load_from_disk());
    auto cm = CertManager::load_or_generate(dir.path());
    ASSERT_TRUE(cm) << cm.error().describe();
    cert = cm->cert_path;
    X509_up_ref(pki.ca->root());
    mitm::UpstreamRoots trust{{mitm::SharedX509(pki.ca->root(), mitm::X509Free{})}};
    const std::uint16_t port = origin_port;
    mitm::Resolver resolve = [port](std::string host, std::uint16_t)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      if (host != HOST) co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "unknown host"));
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port}};
    };
    AdblockProxy proxy{cert, CertManager::key_path_for(cert), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                       engine, std::make_shared<AdblockStats>(), std::move(trust), std::move(resolve)};
    proxy.allow_loopback_upstream = true;  // nginx listens on 127.0.0.1
    asio::co_spawn(strand, run_proxy_task(std::move(proxy), started),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr) { ended.open(); }));
    proxy_thread = std::thread([this] { io.run(); });
    proxy_started = true;
    ASSERT_TRUE(testing::wait_for_watch(io.get_executor(), started,
                                        [](const ProxyStartState& s) { return s.has_value(); }));
    ASSERT_TRUE(*started.get()) << started.get()->error().describe();
    proxy_port = (*started.get())->port();
  }

  testing::TempDir dir{"corvane-corpus"};
  TestPki pki{"Corpus Origin Root"};
  pid_t nginx = 0;
  std::uint16_t origin_port = 0, proxy_port = 0;
  std::filesystem::path cert;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  asio::cancellation_signal cancel;
  runtime::Watch<ProxyStartState> started;
  testing::Gate ended;  // opened when the proxy task has returned
  bool proxy_started = false;
  std::thread proxy_thread;
};

TEST_F(ChromiumCorpusTest, RealPagesLoadThroughTheProxyAsTheyDoDirectly) {
  // CORPUS_PAGES (paths, one a line) loads those instead.
  std::string pages;
  if (const char* only = std::getenv("CORPUS_PAGES")) {
    pages = only;
  } else {
    for (const char* p : PAGES) pages += std::string(p) + "\n";
  }
  std::ofstream(dir.path() / "pages.txt") << pages;
  const std::string env = fmt::format("ORIGIN='{}:{}' ORIGIN_CA='{}' PAGES=\"$(cat '{}')\" ", HOST, origin_port,
                                      (dir.path() / "origin-ca.pem").string(), (dir.path() / "pages.txt").string());
  testing::run_chromium_script("chromium_corpus.mjs", fmt::format("127.0.0.1:{}", proxy_port), cert, {}, env);
}

}  // namespace
}  // namespace corvane::adblock
