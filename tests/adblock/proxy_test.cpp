// curl through the ad blocker's proxy to local origins (plain and TLS with a test CA; names
// come from the proxy's injected resolver, so nothing leaves loopback).
#include "adblock/proxy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>

#include "adblock/cert_manager.hpp"
#include "chromium_run.hpp"
#include "adblock/rewrite.hpp"
#include "mitm/ca.hpp"
#include "mitm/test_codecs.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/watch_wait.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using mitm::testing::Origin;
using mitm::testing::OriginReply;
using mitm::testing::raw_response;
using mitm::testing::TestPki;
using tcp = asio::ip::tcp;

// Blocks ads.test and four paths on site.test, and gives site.test one hiding rule and one
// scriptlet. Every rewritten page on site.test gets both.
constexpr std::string_view RULES =
    "||ads.test^\n"
    "||site.test/ad.js\n"
    "||site.test/ad.css\n"
    "||site.test/banner.png\n"
    "||site.test/promo/\n"
    "site.test##.ad\n"
    "site.test##+js(set-constant, ads.enabled, false)\n";

using mitm::testing::brotli;
using mitm::testing::gzip;
using mitm::testing::raw_deflate;

// A root, and a leaf for `host` signed by it, as a TLS server context.
const std::string page = "<html><head><title>t</title></head><body><div class=\"ad\">x</div></body></html>";

// Decodes to more than the proxy will hold in memory.
const std::string& bomb() {
  // Built once and kept for the whole run. Level 1 compresses fast, and the decoded size is 1,024
  // bytes past the limit on decoded HTML.
  static const std::string body = gzip(std::string(MAX_DECODED_HTML_BYTES + 1024, ' '), 1);
  return body;
}

constexpr std::string_view HOSTILE_TEXT =
    "<head><img src=x onerror=document.documentElement.setAttribute('data-pwned',location.hostname)>";

// The origins' replies, chosen by request target; an unknown target gets plain text echoing it.
OriginReply route(const mitm::testing::http::request<mitm::testing::http::string_body>& req) {
  const std::string target(req.target());
  if (target == "/page") return {raw_response(200, {{"Content-Type", "text/html; charset=utf-8"}}, page)};
  if (target == "/chunked") {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The whole page as one chunk, its length in hex, then the closing zero-length chunk.
    raw += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", page.size(), page);
    return {raw};
  }
  if (target == "/gzip")
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, gzip(page))};
  if (target == "/browser")
    return {raw_response(200, {{"Content-Type", "text/html"}},
                         "<!doctype html><html><head><title>t</title><script src=\"https://ads.test/ad.js\"></script>"
                         "</head><body><div id=\"x\" class=\"ad\">ad</div><div id=\"y\">text</div>"
                         "<script>window.ads = {enabled: true};</script></body></html>")};
  // A visitor's text, escaped right for where it stands, that reads like markup: in a script
  // string of a page with neither head nor body tags, and in an attribute value before "</head>".
  if (target == "/hostile-script")
    return {raw_response(200, {{"Content-Type", "text/html"}},
                         "<!doctype html><html><script>window.note = \"" + std::string(HOSTILE_TEXT) +
                             "\";</script><div id=\"x\" class=\"ad\">ad</div></html>")};
  if (target == "/hostile-attribute")
    return {raw_response(200, {{"Content-Type", "text/html"}},
                         "<!doctype html><html><head><meta name=\"description\" content=\"</head>" +
                             std::string(HOSTILE_TEXT) + "\"><title>t</title></head><body><div id=\"x\" class=\"ad\">ad</div></body></html>")};
  if (target == "/ad.js") return {raw_response(200, {{"Content-Type", "application/javascript"}}, "window.adLoaded = true;")};
  if (target == "/br")
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "br"}}, brotli(page))};
  if (target == "/deflate")
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "deflate"}}, raw_deflate(page))};
  if (target == "/multi")
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                         gzip("<html><head></head><body>first member ") + gzip("second member</body></html>"))};
  if (target == "/bomb")
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                         bomb())};
  if (target.starts_with("/size/")) {
    const std::size_t n = std::stoul(target.substr(6));
    std::string body = "<html><head></head><body>";
    // Padded with 'a' to exactly n bytes, with no closing tags, for tests at the rewrite size
    // limit.
    body.resize(n, 'a');
    return {raw_response(200, {{"Content-Type", "text/html"}}, body)};
  }
  if (target == "/partial") return {raw_response(206, {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-9/100"}}, "<html><he")};
  if (target == "/nocontent") return {raw_response(204, {{"Content-Type", "text/html"}}, "", false)};
  if (target == "/notmodified") return {raw_response(304, {{"Content-Type", "text/html"}}, "", false)};
  if (target == "/broken") {
    // Promises 10,000 bytes and closes after a few.
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10000\r\n\r\n<html><head>", true};
  }
  // Answers the upgrade; the line on 1008 shows that bytes sent after it come back.
  if (target == "/ws") return {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"};
  return {raw_response(200, {{"Content-Type", "text/plain"}}, "plain " + target)};
}

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string headers;
  std::string body;
  // Searches a lowercased copy, so the name must be given in lowercase. Offsets carry over to the
  // original, since lowercasing keeps the length. The leading "\n" means only header lines match,
  // never the status line. Absent headers give "". For "content-length", start skips the newline,
  // the 14-letter name and ':', then any spaces.
  std::string header(std::string_view name) const {
    std::string lower_headers;
    for (char c : headers) lower_headers += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto p = lower_headers.find("\n" + std::string(name) + ":");
    if (p == std::string::npos) return {};
    auto start = p + name.size() + 2;
    while (headers[start] == ' ') ++start;
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

class AdblockProxyTest : public ::testing::Test {
 protected:
  // Builds the bomb once before the first test, so no test's timing includes compressing it.
  static void SetUpTestSuite() { bomb(); }

  void SetUp() override {
    testing::write_file(dir.path() / "adblock" / "filter_lists" / "rules.txt", RULES);
    engine = std::make_shared<AdblockEngine>(dir.path() / "adblock" / "filter_lists");
    ASSERT_TRUE(engine->load_from_disk());
    // The proxy's interception CA; curl trusts it through --cacert.
    auto cm = CertManager::load_or_generate(dir.path());
    ASSERT_TRUE(cm) << cm.error().describe();
    cert = cm->cert_path;
    // site.test's origin presents a leaf from pki, whose root the proxy trusts upstream. The
    // untrusted origin uses a root the proxy does not know.
    tls_context = pki.server_context("site.test");
    wrong_context = other_pki.server_context("untrusted.test");
    plain = std::make_unique<Origin>(route);
    tls = std::make_unique<Origin>(route, tls_context.get());
    untrusted = std::make_unique<Origin>(route, wrong_context.get());
    // Two threads run io, as in the service, so the proxy's work runs concurrently.
    threads.emplace_back([this] { io.run(); });
    threads.emplace_back([this] { io.run(); });
    start();
  }

  void start() {
    AdblockProxy proxy{cert, CertManager::key_path_for(cert), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                       engine, stats, mitm::UpstreamRoots{{shared_root(pki)}}, resolver()};
    // Needed because every origin here listens on loopback.
    proxy.allow_loopback_upstream = true;
    // A fresh watch and gate each time, so a restart does not see the previous run's state.
    started = runtime::Watch<ProxyStartState>();
    ended = std::make_shared<testing::Gate>();
    asio::co_spawn(task_strand, run_proxy_task(std::move(proxy), started),
                   asio::bind_cancellation_slot(cancel.slot(), [ended = ended](std::exception_ptr) { ended->open(); }));
    ASSERT_TRUE(testing::wait_for_watch(io.get_executor(), started,
                                        [](const ProxyStartState& s) { return s.has_value(); }));
    if (*started.get()) port = (*started.get())->port();
  }

  // The cancellation is emitted on the task's own strand: two threads run the context, and a
  // signal emitted on one while the task runs on the other is a race (as in the service).
  void abort_task() {
    asio::post(task_strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
  }

  void TearDown() override {
    abort_task();
    // Fails the test rather than hanging if the task never ends.
    EXPECT_TRUE(ended && ended->wait()) << "the proxy task outlived its cancellation";
    // Without the work guard io.run would return once idle, so it is released only after the task
    // has ended.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  static mitm::SharedX509 shared_root(const TestPki& p) {
    // The root is shared with the TestPki; the extra reference balances the free that SharedX509
    // calls.
    X509_up_ref(p.ca->root());
    return mitm::SharedX509(p.ca->root(), mitm::X509Free{});
  }

  mitm::Resolver resolver() {
    // Ports are copied, so the resolver outlives no fixture member it uses.
    const std::uint16_t plain_port = plain->port(), tls_port = tls->port(), bad_port = untrusted->port();
    return [plain_port, tls_port, bad_port](std::string host, std::uint16_t port)
               -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      const auto lo = asio::ip::make_address("127.0.0.1");
      if (host == "untrusted.test") co_return std::vector<tcp::endpoint>{{lo, bad_port}};
      if (host == "site.test" || host == "wrongname.test" || host == "ads.test")
        co_return std::vector<tcp::endpoint>{{lo, port == 443 ? tls_port : plain_port}};
      if (host == "127.0.0.1") co_return std::vector<tcp::endpoint>{{lo, port}};
      co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "unknown host"));
    };
  }

  CurlResult curl(const std::string& url, const std::string& extra = "") {
    const auto hdr = dir.path() / "headers", body = dir.path() / "body";
    // Removes the previous run's files, so a failed curl never shows another request's headers or
    // body.
    std::filesystem::remove(hdr);
    std::filesystem::remove(body);
    // -w prints only the status code to stdout. -D and -o write headers and body to files. stderr
    // is discarded, and --max-time bounds a stuck transfer.
    const std::string cmd = fmt::format(
        "curl -sS --http1.1 --max-time 60 -x http://127.0.0.1:{} --cacert '{}' -D '{}' -o '{}' -w '%{{http_code}}' {} "
        "'{}' 2>/dev/null",
        port, cert.string(), hdr.string(), body.string(), extra, url);
    CurlResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    // Reads at most 63 bytes of stdout, the status code; a failed transfer gives 0.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    r.exit_code = WEXITSTATUS(::pclose(p));
    r.status = std::atoi(std::string(buf, n).c_str());
    r.headers = testing::read_file(hdr);
    r.body = testing::read_file(body);
    return r;
  }

  // A raw exchange with the proxy: sends `request`, returns everything read until close or
  // `until` is seen.
  std::string raw(const std::string& request, const std::string& until = "") {
    // A blocking socket on its own context, separate from the io the proxy runs on.
    asio::io_context ctx;
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    // Stops on close or any read error, or once until is seen; an empty until reads to close.
    while (!ec && (until.empty() || out.find(until) == std::string::npos)) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
    }
    return out;
  }

  testing::TempDir dir{"corvane-adblock"};
  std::shared_ptr<AdblockEngine> engine;
  std::shared_ptr<AdblockStats> stats = std::make_shared<AdblockStats>();
  std::filesystem::path cert;
  TestPki pki{"Origin Test Root"};
  TestPki other_pki{"Untrusted Test Root"};
  std::unique_ptr<ssl::context> tls_context, wrong_context;
  std::unique_ptr<Origin> plain, tls, untrusted;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> task_strand = asio::make_strand(io);
  std::vector<std::thread> threads;
  asio::cancellation_signal cancel;
  runtime::Watch<ProxyStartState> started;
  std::shared_ptr<testing::Gate> ended;  // opened when the proxy task has returned
  std::uint16_t port = 0;
};

TEST_F(AdblockProxyTest, ListensOnTheGivenAddressOnly) {
  // Zero would mean start() saw the proxy fail to start.
  ASSERT_NE(port, 0);
  asio::io_context ctx;
  tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec);
  tcp::socket other(ctx);
  // Another loopback address reaches any socket bound to 0.0.0.0, but not ours.
  other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(AdblockProxyTest, BlockedRepliesByTypeOverPlainAndIntercepted) {
  struct Case {
    std::string url, extra;
    int status;
    std::string content_type;
    std::size_t body_size;
  };
  // Over http the proxy sees the request directly; over https it decrypts inside the CONNECT
  // tunnel. Each reply's type follows the request's classified type: ad.js is a script, the style
  // header makes CSS, banner.png is an image, and the other two get a 204.
  const Case cases[] = {
      {"http://site.test/ad.js", "", 200, "application/javascript", 0},
      {"https://site.test/ad.js", "", 200, "application/javascript", 0},
      {"http://site.test/ad.css", "-H 'Sec-Fetch-Dest: style'", 200, "text/css", 0},
      {"https://site.test/banner.png", "", 200, "image/gif", 43},
      {"https://site.test/promo/page.html", "", 204, "", 0},
      {"http://ads.test/anything", "-H 'Accept: application/json'", 204, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = curl(c.url, c.extra);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.body.size(), c.body_size);
    // A 204 carries no Content-Length at all.
    EXPECT_EQ(r.header("content-length"), c.status == 204 ? "" : std::to_string(c.body_size));
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }
  EXPECT_EQ(tls->requests() + plain->requests(), 0) << "a blocked request reached an origin";
  // Recorded by tasks of their own; the CONNECTs were counted as allowed.
  (void)testing::eventually([&] { return stats->snapshot().requests_total >= 9; });
  EXPECT_EQ(stats->snapshot().requests_blocked, 6u);
  EXPECT_EQ(stats->snapshot().requests_total, 9u);
}

// A whitelisted domain bypasses all blocking: a script or frame another site loads from it
// reaches the origin, as does what its own pages load.
TEST_F(AdblockProxyTest, RequestsToAWhitelistedDomainPassFromAnyPage) {
  // The whitelist overrides "||ads.test^" whether the page loading it is on another site or on
  // ads.test.
  engine->set_whitelist({"ads.test"});
  const std::string cases[] = {
      "-H 'Referer: http://other.test/' -H 'Sec-Fetch-Dest: script'",
      "-H 'Referer: http://other.test/' -H 'Sec-Fetch-Dest: iframe'",
      "-H 'Referer: http://ads.test/' -H 'Sec-Fetch-Dest: script'",
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra);
    const auto r = curl("http://ads.test/lib.js", extra);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "plain /lib.js");
  }
  EXPECT_EQ(plain->requests(), 3);
  // The other rules still apply on other sites.
  EXPECT_EQ(curl("http://site.test/ad.js", "-H 'Referer: http://other.test/'").body, "");
}

TEST_F(AdblockProxyTest, ForwardsAndRewritesInEveryCoding) {
  // Every coding the proxy decodes, over both schemes. Each reply must be re-framed with a
  // Content-Length, and it keeps its coding.
  for (const std::string scheme : {"http", "https"}) {
    for (const std::string path : {"/page", "/chunked", "/gzip", "/br", "/deflate"}) {
      SCOPED_TRACE(scheme + path);
      const auto r = curl(scheme + "://site.test" + path);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.header("transfer-encoding"), "");
      const auto encoding = r.header("content-encoding");
      auto html = decompress_body(r.body, encoding);
      ASSERT_TRUE(html) << html.error().describe();
      // The hiding rule becomes a style block that sits directly before "</head>".
      EXPECT_NE(html->find("<style id=\"corvane-cosmetic\">\n.ad { display: none !important; }\n</style>\n</head>"),
                std::string::npos);
      EXPECT_NE(html->find("<script id=\"corvane-scriptlet\">"), std::string::npos);
      EXPECT_NE(html->find("<script id=\"corvane-webrtc-shield\">"), std::string::npos);
    }
  }
  // The last https request went to the TLS origin, so interception did reach the real upstream.
  EXPECT_EQ(tls->last_target(), "/deflate");
  // Other content passes as it came.
  const auto text = curl("https://site.test/readme.txt?x=1");
  EXPECT_EQ(text.body, "plain /readme.txt?x=1");
}

TEST_F(AdblockProxyTest, SizeLimitIsOnTheEncodedBody) {
  // The size limit is inclusive: a body of exactly the limit is rewritten, and one byte more
  // passes unchanged.
  const auto at_limit = curl("http://site.test/size/" + std::to_string(MAX_HTML_REWRITE_BYTES));
  EXPECT_NE(at_limit.body.find("corvane-cosmetic"), std::string::npos);
  EXPECT_EQ(at_limit.header("content-length"), std::to_string(at_limit.body.size()));
  const auto over = curl("https://site.test/size/" + std::to_string(MAX_HTML_REWRITE_BYTES + 1));
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body.size(), MAX_HTML_REWRITE_BYTES + 1);
  EXPECT_EQ(over.body.find("corvane"), std::string::npos);
}

TEST_F(AdblockProxyTest, BodilessAndPartialResponsesAreNotRewritten) {
  const auto head = curl("http://site.test/page", "-I");
  EXPECT_EQ(head.status, 200);
  // HEAD's Content-Length is the page's real length, not a rewritten one.
  EXPECT_EQ(head.header("content-length"), std::to_string(page.size()));  // the page's own length
  const auto partial = curl("https://site.test/partial");
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, "<html><he");
  EXPECT_EQ(curl("http://site.test/nocontent").status, 204);
  const auto not_modified = curl("https://site.test/notmodified");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
}

TEST_F(AdblockProxyTest, BodyReadErrorAbortsTheBrowserConnection) {
  for (const std::string scheme : {"http", "https"}) {
    const auto begin = std::chrono::steady_clock::now();
    // The origin promises 10,000 bytes and closes after a few. The proxy must cut the browser's
    // connection rather than answer with a complete reply.
    const auto r = curl(scheme + "://site.test/broken");
    // Never a complete reply: curl sees the transfer cut short at once (28 would be its own
    // time-out: a browser left waiting for a body that never comes).
    EXPECT_NE(r.exit_code, 0) << scheme;
    EXPECT_NE(r.exit_code, 28) << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << scheme;
    EXPECT_EQ(r.body.find("corvane"), std::string::npos);
  }
}

TEST_F(AdblockProxyTest, MultiMemberGzipIsDecodedWholeAndABombPassesOn) {
  const auto multi = curl("http://site.test/multi");
  auto html = decompress_body(multi.body, "gzip");
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("first member second member</body></html>"), std::string::npos);
  EXPECT_NE(html->find("corvane-webrtc-shield"), std::string::npos);

  const auto passed = curl("http://site.test/bomb");
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.header("content-length"), std::to_string(passed.body.size()));
  // The whole bomb passes unchanged, byte for byte, with its own length.
  EXPECT_TRUE(passed.body == bomb()) << "the body was changed";
}

TEST_F(AdblockProxyTest, UpstreamFailuresAnswer502WithAPageNamingTheHostAndTheReason) {
  struct Case {
    std::string url, host, reason;
  };
  // One failure each: an unknown root, a certificate for another name, and a name the resolver
  // cannot find.
  const Case cases[] = {{"https://untrusted.test/", "untrusted.test", "untrusted certificate authority"},
                        {"https://wrongname.test/", "wrongname.test", "name mismatch"},
                        {"http://nowhere.test/", "nowhere.test", "cannot resolve nowhere.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = curl(c.url);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("Cannot reach " + c.host), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("failed: " + c.reason), std::string::npos) << r.body;
  }
  // The TLS handshake fails, so no request reaches the untrusted origin.
  EXPECT_EQ(untrusted->requests(), 0);
}

TEST_F(AdblockProxyTest, RefusesOriginFormLoopsAndAmbiguousFraming) {
  // A request line without a scheme and host is refused, since this proxy expects an absolute URL.
  const auto origin_form = raw("GET /page HTTP/1.1\r\nHost: site.test\r\n\r\n");
  EXPECT_TRUE(origin_form.starts_with("HTTP/1.1 400")) << origin_form;
  // Sent to the proxy's own address; the proxy answers 508 instead of forwarding to itself.
  const auto loop = curl(fmt::format("http://127.0.0.1:{}/", port));
  EXPECT_EQ(loop.status, 508);
  const auto two_lengths =
      raw("POST http://site.test/x HTTP/1.1\r\nHost: site.test\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(two_lengths.starts_with("HTTP/1.1 400")) << two_lengths;
  const auto both = raw(
      "POST http://site.test/x HTTP/1.1\r\nHost: site.test\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 400")) << both;
  // None of the refused requests reached the plain origin.
  EXPECT_EQ(plain->requests(), 0);
}

TEST_F(AdblockProxyTest, WebSocketBytesFlowBothWays) {
  const std::string upgrade =
      "GET {} HTTP/1.1\r\nHost: site.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // ws:// as browsers send it: CONNECT, then a plain HTTP upgrade inside the tunnel.
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Port 80, so the tunnel carries plain HTTP to the plain origin.
  asio::write(s, asio::buffer(std::string("CONNECT site.test:80 HTTP/1.1\r\nHost: site.test:80\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(s, in, "\r\n\r\n");
  // Drops the CONNECT reply, so the next read starts with the upgrade's answer.
  in.consume(in.size());
  // "ping-1" is sent in the same write as the upgrade. Reading it back after the 101 shows the
  // bytes crossed after the switch.
  asio::write(s, asio::buffer(fmt::format(fmt::runtime(upgrade), "/ws") + "ping-1"));
  const std::size_t n = asio::read_until(s, in, "ping-1");
  const std::string got(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_EQ(plain->last_target(), "/ws");

  // wss://: the same inside intercepted TLS.
  tcp::socket t(ctx);
  t.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(t, asio::buffer(std::string("CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n")));
  asio::streambuf tin;
  asio::read_until(t, tin, "\r\n\r\n");
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.load_verify_file(cert.string());
  // The client trusts only the proxy's CA and checks that the certificate names site.test.
  client_ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket&> tls_stream(t, client_ctx);
  SSL_set_tlsext_host_name(tls_stream.native_handle(), "site.test");
  SSL_set1_host(tls_stream.native_handle(), "site.test");
  tls_stream.handshake(ssl::stream_base::client);
  asio::write(tls_stream, asio::buffer(fmt::format(fmt::runtime(upgrade), "/ws") + "ping-2"));
  asio::streambuf tout;
  const std::size_t m = asio::read_until(tls_stream, tout, "ping-2");
  const std::string secure(asio::buffers_begin(tout.data()), asio::buffers_begin(tout.data()) + m);
  EXPECT_TRUE(secure.starts_with("HTTP/1.1 101")) << secure;
}

TEST_F(AdblockProxyTest, TaskAbortClosesOpenConnections) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(std::string("CONNECT site.test:80 HTTP/1.1\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(s, in, "\r\n\r\n");
  // An idle tunnel is open; aborting the task must close it and end the task.
  abort_task();
  // The task ends even with a tunnel still open.
  EXPECT_TRUE(ended->wait());
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  // The tunnel was closed by the proxy, not merely left idle.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  tcp::socket again(ctx);
  again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // Refused: the listener closed with the task.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(AdblockProxyTest, StartErrorsAreReportedAndLogged) {
  // The port is taken (by the running proxy): an error, and no line saying it started.
  {
    testing::LogCapture log;
    AdblockProxy second{cert, CertManager::key_path_for(cert), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                        engine, stats, mitm::UpstreamRoots{}, resolver()};
    runtime::Watch<ProxyStartState> st;
    // Same address and port as the running proxy, so binding fails. use_future blocks this thread
    // while the fixture's threads run the task.
    auto result = asio::co_spawn(io, std::move(second).run(st), asio::use_future).get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("MITM proxy error: ")) << result.error().message();
    // The watch still gets a value, and it holds the failure.
    ASSERT_TRUE(st.get() && !*st.get());
    EXPECT_EQ(log.count("MITM proxy started"), 0u);
  }
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string message;
  };
  const auto key = CertManager::key_path_for(cert);
  // Moves the file aside and leaves a link to it in its place.
  const auto relink = [](const std::filesystem::path& file) {
    auto aside = file;
    aside += ".aside";
    std::filesystem::rename(file, aside);
    std::filesystem::create_symlink(aside, file);
  };
  const std::string good_key = testing::read_file(key);
  const std::string good_cert = testing::read_file(cert);
  const Case cases[] = {
      {"key deleted", [&] { std::filesystem::remove(key); }, "Failed to read CA private key PEM"},
      {"certificate deleted", [&] { std::filesystem::remove(cert); }, "Failed to read CA certificate PEM"},
      {"key not PEM", [&] { testing::write_file(key, "garbage"); }, "Failed to parse CA private key"},
      {"certificate not PEM", [&] { testing::write_file(cert, "garbage"); }, "Failed to parse CA certificate params"},
      {"key of another root",
       [&] { testing::write_file(key, mitm::private_key_pem(pki.ca->leaf_key())); },
       "Failed to create CA certificate"},
      // A link is never followed, even to the very files: whoever could place it chooses the key.
      {"key a link", [&] { relink(key); }, "Failed to read CA private key PEM"},
      {"certificate a link", [&] { relink(cert); }, "Failed to read CA certificate PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good key and certificate. Removing first replaces any link left by
    // the previous case.
    std::filesystem::remove(key);
    std::filesystem::remove(cert);
    testing::write_file(key, good_key);
    testing::write_file(cert, good_cert);
    c.damage();
    AdblockProxy p{cert, key, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), engine, stats,
                   mitm::UpstreamRoots{}, resolver()};
    // Runs without a start watch; only the returned error is checked.
    auto result = asio::co_spawn(io, std::move(p).run(), asio::use_future).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Registered with the label "web" (see CMakeLists.txt): needs node, playwright-core and chromium.
TEST_F(AdblockProxyTest, Chromium) {
  // Drives a real browser through the proxy with the proxy's CA trusted.
  testing::run_chromium_script("chromium_proxy.mjs", fmt::format("127.0.0.1:{}", port), cert);
  (void)testing::eventually([&] { return stats->snapshot().requests_blocked > 0; });
  const auto snap = stats->snapshot();
  ASSERT_GE(snap.requests_blocked, 1u);
  // The last block recorded is the ad script loaded by the browser page.
  EXPECT_EQ(snap.recent_blocked.back().url, "https://ads.test/ad.js");
  EXPECT_EQ(snap.recent_blocked.back().request_type, "script");
  // Cross-origin: the browser's default policy sends the page's origin only.
  EXPECT_EQ(snap.recent_blocked.back().source_url, "https://site.test/");
}

}  // namespace
}  // namespace corvane::adblock
