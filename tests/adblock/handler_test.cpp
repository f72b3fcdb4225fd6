/*
 * Tests the ad-block handler: how it names a request's type, what it answers for a blocked
 * request, how its verdicts are recorded, when it rewrites an HTML response under the shared body
 * budget, which responses it asks to buffer, and its 502 page for a failed upstream. A fixture
 * writes one rules file into a temp folder, loads an AdblockEngine from it and builds a fresh
 * AdblockHandler per test around that engine, one stats object and an io_context's executor. Stats
 * are recorded by work handed to that executor, so a test runs the context before reading them.
 * The URL that handle_request keeps in request_url is what handle_response and on_upstream_error
 * work from, so tests that skip handle_request set it directly.
 */
#include "adblock/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "adblock/rewrite.hpp"
#include "mitm/body_budget.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace http = boost::beast::http;

// Builds a GET head whose target is the given URL. Headers are inserted in order, so a name given
// twice appears twice.
mitm::RequestHead request(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  mitm::RequestHead h;
  h.method(http::verb::get);
  h.target(url);
  for (const auto& [k, v] : headers) h.insert(k, v);
  return h;
}

// Each case is judged on its own. The table shows the order of the rules: a usable Sec-Fetch-Dest
// decides over Accept and the extension, then Accept decides over the extension, then the
// extension decides.
TEST(ClassifyRequest, RulesInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url, type;
  };
  // "Script" with a capital comes back unchanged, and a present but empty Sec-Fetch-Dest gives an
  // empty type even where Accept names CSS. A value holding non-ASCII bytes is passed over, and
  // Accept decides. Extensions are matched without regard to case, after the query and fragment
  // are dropped ("x.json#x.css" is xmlhttprequest). A dot in an earlier path segment is not an
  // extension, and a "host:port" authority is "other".
  const Case cases[] = {
      {{{"Sec-Fetch-Dest", "style"}, {"Accept", "image/webp"}}, "https://a.test/x", "stylesheet"},
      {{{"Sec-Fetch-Dest", "iframe"}}, "https://a.test/x", "subdocument"},
      {{{"Sec-Fetch-Dest", "empty"}}, "https://a.test/x.js", "xmlhttprequest"},
      {{{"Sec-Fetch-Dest", "serviceworker"}}, "https://a.test/x", "other"},
      {{{"Sec-Fetch-Dest", "embed"}}, "https://a.test/x.js", "embed"},
      {{{"Sec-Fetch-Dest", "Script"}}, "https://a.test/x", "Script"},
      {{{"Sec-Fetch-Dest", ""}, {"Accept", "text/css"}}, "https://a.test/x.js", ""},
      {{{"Sec-Fetch-Dest", "scr\xc3\xa9pt"}, {"Accept", "text/css"}}, "https://a.test/x", "stylesheet"},
      {{{"Accept", "text/html,application/xhtml+xml"}}, "https://a.test/x.js", "document"},
      {{{"Accept", "text/css,*/*;q=0.1"}}, "https://a.test/x", "stylesheet"},
      {{{"Accept", "*/*"}}, "https://a.test/x.png", "image"},
      {{{"Accept", "application/font-woff"}}, "https://a.test/x", "font"},
      {{{"Accept", "application/json, text/javascript"}}, "https://a.test/x", "script"},
      {{}, "https://a.test/static/APP.JS?v=3", "script"},
      {{}, "https://a.test/img/logo.svg", "image"},
      {{}, "https://a.test/fonts/x.woff2", "font"},
      {{}, "https://a.test/api/items", "other"},
      {{}, "https://a.test/", "other"},
      {{}, "https://a.test", "other"},
      {{}, "https://a.test/release.notes/latest", "other"},
      {{}, "https://a.test/a.json#x.css", "xmlhttprequest"},
      {{}, "a.test:443", "other"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the URL and the first header's value, since several cases share a URL.
    SCOPED_TRACE(c.url + " " + (c.headers.empty() ? "" : c.headers[0].second));
    // The URL is passed both as the head's target and separately; classification uses what the
    // cases vary.
    EXPECT_EQ(classify_request(request(c.url, c.headers), c.url), c.type);
  }
}

// Only stylesheet, script and image get a 200 with a body of their type. Every other type,
// including "Script" (the names are matched case-sensitively), gets a bare 204.
TEST(BlockedResponse, ByType) {
  struct Case {
    std::string type;
    unsigned status;
    std::string content_type, content_length, body;
  };
  // Copies the blocked-image bytes into a string so the body can be compared as text.
  const std::string gif(BLOCKED_IMAGE_GIF.begin(), BLOCKED_IMAGE_GIF.end());
  const Case cases[] = {
      {"stylesheet", 200, "text/css", "0", ""},
      {"script", 200, "application/javascript", "0", ""},
      {"image", 200, "image/gif", "43", gif},
      {"document", 204, "", "", ""},
      {"xmlhttprequest", 204, "", "", ""},
      {"Script", 204, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto r = build_blocked_response(c.type);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[http::field::content_type], c.content_type);
    EXPECT_EQ(r[http::field::content_length], c.content_length);
    EXPECT_EQ(r[http::field::cache_control], "no-cache");
    EXPECT_EQ(r.body(), c.body);
    // Counts header fields: content-type, content-length and cache-control on a 200, and only
    // cache-control on a 204.
    EXPECT_EQ(std::distance(r.begin(), r.end()), c.content_type.empty() ? 1 : 3);
  }
  EXPECT_TRUE(gif.starts_with("GIF89a"));
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ad.js is blocked, but the exception lets it through as a script. site.test has two hiding
    // rules and script.test has only a scriptlet. ads.test is blocked host-wide.
    testing::write_file(dir.path() / "lists" / "rules.txt",
                   "||ads.test^\n"
                   "||site.test/ad.js\n"
                   "@@||site.test/ad.js$script\n"
                   "||site.test/track\n"
                   "site.test##.ad\n"
                   "site.test###banner\n"
                   "script.test##+js(set-constant, ads.enabled, false)\n");
    engine = std::make_shared<AdblockEngine>(dir.path() / "lists");
    // ASSERT stops the test here rather than running its checks against an engine that holds no
    // rules.
    ASSERT_TRUE(engine->load_from_disk());
  }
  // Each call builds a new handler, so request_url never carries over between cases; all of them
  // share the engine, the stats and io.
  AdblockHandler handler() { return AdblockHandler(engine, stats, io.get_executor()); }

  testing::TempDir dir{"corvane-adblock"};
  std::shared_ptr<AdblockEngine> engine;
  std::shared_ptr<AdblockStats> stats = std::make_shared<AdblockStats>();
  // Run only by tests that read stats: recording is posted here and waits until then.
  boost::asio::io_context io;
};

TEST_F(HandlerTest, VerdictsAndRecords) {
  auto h = handler();
  // Matched with an exception: allowed and counted as allowed.
  EXPECT_FALSE(h.handle_request(request("https://site.test/ad.js")));
  EXPECT_EQ(h.request_url, "https://site.test/ad.js");
  const auto blocked = h.handle_request(request("https://ads.test/pixel", {{"Referer", "https://site.test/\x80"}}));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->result_int(), 204);
  // A tunnel's authority ("host:port", no scheme) matches no rule, not even a host-wide one:
  // the requests inside the tunnel are judged one by one.
  EXPECT_FALSE(h.handle_request(request("site.test:443")));
  // Matches "||ads.test^" by host, yet it passes because it has no scheme.
  EXPECT_FALSE(h.handle_request(request("ads.test:443")));
  EXPECT_EQ(stats->snapshot().requests_total, 0u) << "recorded before the request returned";
  io.run();
  const auto snap = stats->snapshot();
  // Four requests were recorded once io ran: one blocked, the exception, and both tunnel
  // authorities.
  EXPECT_EQ(snap.requests_total, 4u);
  EXPECT_EQ(snap.requests_blocked, 1u);
  ASSERT_EQ(snap.recent_blocked.size(), 1u);
  EXPECT_EQ(snap.recent_blocked[0].source_url, "");
  EXPECT_EQ(snap.recent_blocked[0].filter_rule, "||ads.test^");
}

// Only a "text/html" type written in lowercase (parameters allowed) is rewritten. The page must
// also be valid UTF-8, have at most one coding that decodes, and be on a host with cosmetic or
// scriptlet rules.
TEST_F(HandlerTest, ResponseRewrittenOnlyForHtmlWithCosmetics) {
  const std::string page = "<html><head></head><body><p class=ad>x</p></body></html>";
  const auto response = [&](std::string type, std::string body, std::string encoding = "") {
    mitm::ResponseHead head;
    head.result(404);  // any status is rewritten
    head.set(http::field::content_type, type);
    if (!encoding.empty()) head.set(http::field::content_encoding, encoding);
    head.set(http::field::content_length, std::to_string(body.size()));
    return std::pair(head, body);
  };
  struct Case {
    std::string name, url, type, body, encoding;
    bool rewritten;
  };
  const Case cases[] = {
      {"html", "https://site.test/", "text/html; charset=utf-8", page, "", true},
      {"other case", "https://site.test/", "Text/HTML", page, "", false},
      {"xhtml", "https://site.test/", "application/xhtml+xml", page, "", false},
      {"no cosmetics", "https://other.test/", "text/html", page, "", false},
      {"latin-1", "https://site.test/", "text/html", "<html><head></head>\xe9t\xe9</html>", "", false},
      {"zlib as deflate", "https://site.test/", "text/html", "\x78\x9c\x03\x00\x00\x00\x00\x01", "deflate", false},
      {"two codings", "https://site.test/", "text/html", page, "gzip, br", false},
      {"scriptlet only", "https://script.test/", "text/html", page, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = handler();
    h.request_url = c.url;
    auto [head, body] = response(c.type, c.body, c.encoding);
    const auto r = h.handle_response(head, body);
    EXPECT_EQ(r.body() != c.body, c.rewritten);
    EXPECT_EQ(r[http::field::content_length], std::to_string(r.body().size()));
    // The coding is kept as it came: a rewritten page is encoded again with the same coding.
    EXPECT_EQ(r[http::field::content_encoding], c.encoding);
    EXPECT_EQ(r.result_int(), 404);
  }
}

// What a compressed page decodes to is held in the budget of buffered bodies, and bounded by
// the page's own size: a bomb, or a page decoded while the budget is spent, goes on as it came.
TEST_F(HandlerTest, DecodingCountsInTheBodyBudget) {
  const std::string page = "<html><head></head><body><p class=ad>x</p></body></html>";
  const auto respond = [&](const std::string& body) {
    auto h = handler();
    h.request_url = "https://site.test/";
    mitm::ResponseHead head;
    head.set(http::field::content_type, "text/html");
    head.set(http::field::content_encoding, "gzip");
    return h.handle_response(head, body).body();
  };
  // A gzipped copy of a page with one hidden element; decoded, it is small enough to rewrite.
  const std::string small = recompress_body(page, "gzip").value();
  // 3 MiB of spaces gzip to about 3 KiB: more than any page expands.
  const std::string bomb = recompress_body(page + std::string(3u << 20, ' '), "gzip").value();
  // The budget is process-wide. What others already hold is taken as the starting point, and
  // everything this test takes must be returned.
  const std::size_t base = mitm::body_budget().used();
  EXPECT_NE(respond(small), small);
  EXPECT_EQ(respond(bomb), bomb);
  {
    mitm::BudgetLease others;
    // Leaves 100 bytes of room, too few to decode even the small page into.
    ASSERT_TRUE(others.grow(mitm::body_budget().limit() - base - 100));
    EXPECT_EQ(respond(small), small);
  }
  // The lease has ended and each handler has released what it took while decoding, so usage is
  // back to where it began.
  EXPECT_EQ(mitm::body_budget().used(), base);
}

// Every copy the rewrite makes is counted in the lease it is given before it is made; on
// return the lease holds the reply's body, which holds no more memory than its bytes. Where
// the budget has no room for a copy, the page goes on as it came.
TEST_F(HandlerTest, TheLeaseHoldsWhatTheReplyHolds) {
  // About 200,000 bytes of text, so a decoded copy and a rewritten copy together need about
  // 400,000 bytes.
  const std::string page = "<html><head></head><body><p class=ad>x</p>" + std::string(200'000, 'p') + "</body></html>";
  // A lease that is alone in its budget may take half of it. Too small: the decode (in 64 KiB
  // steps at least) or the injected copy finds no room.
  struct Case {
    std::string encoding;
    std::size_t limit;
    bool rewritten;
  };
  // With 600,000 the lease may take 300,000. The raw page is already held, and a second copy of
  // the same size does not fit, so the page is left as it came. With 16 KiB the first 64 KiB
  // decode step does not fit.
  const Case cases[] = {
      {"gzip", 8u << 20, true},      {"br", 8u << 20, true},      {"deflate", 8u << 20, true},
      {"", 8u << 20, true},          {"gzip", 16u << 10, false},  {"gzip", 800'000, false},
      {"", 600'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + " in " + std::to_string(c.limit));
    mitm::BodyBudget budget(c.limit);
    mitm::BudgetLease lease(budget, "site");
    const std::string body = c.encoding.empty() ? page : recompress_body(page, c.encoding).value();
    // The lease is charged for the input body before the call, as the proxy does for a buffered
    // body.
    ASSERT_TRUE(lease.grow(body.capacity()));
    auto h = handler();
    h.request_url = "https://site.test/";
    mitm::ResponseHead head;
    head.set(http::field::content_type, "text/html");
    if (!c.encoding.empty()) head.set(http::field::content_encoding, c.encoding);
    const auto r = h.handle_response(head, body, lease);
    EXPECT_EQ(r.body() != body, c.rewritten);
    // Whether or not the page was rewritten, on return the lease holds exactly the reply body's
    // capacity: copies made along the way were given back.
    EXPECT_EQ(lease.held(), r.body().capacity());
    EXPECT_EQ(budget.used(), lease.held());
    // A re-encoded body comes back with no spare capacity beyond its bytes.
    if (!c.encoding.empty() && c.rewritten) EXPECT_EQ(r.body().capacity(), r.body().size());
  }
}

// A nonzero answer is the most the handler will buffer. It is given only where the reply carries
// an HTML body whose framing a rewrite can reset: not for HEAD, 204, 206 or 304, and not for other
// content types.
TEST_F(HandlerTest, ResponseBodyWantedOnlyWhereARewriteKeepsFraming) {
  auto h = handler();
  struct Case {
    http::verb method;
    unsigned status;
    std::string type;
    std::size_t want;
  };
  const Case cases[] = {
      {http::verb::get, 200, "text/html", MAX_HTML_REWRITE_BYTES}, {http::verb::get, 404, "text/html", MAX_HTML_REWRITE_BYTES},
      {http::verb::head, 200, "text/html", 0},                    {http::verb::get, 204, "text/html", 0},
      {http::verb::get, 206, "text/html", 0},                     {http::verb::get, 304, "text/html", 0},
      {http::verb::get, 200, "text/plain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto req = request("https://site.test/");
    // Set after the head is built, so the HEAD case differs from the GETs only in its method.
    req.method(c.method);
    mitm::ResponseHead head;
    head.result(c.status);
    head.set(http::field::content_type, c.type);
    EXPECT_EQ(h.want_body(req, head), c.want);
  }
}

// The browser learns which site failed and why; nothing of the request's URL but its host, and
// nothing of the failure's text is taken as markup.
TEST_F(HandlerTest, UpstreamErrorIsA502PageNamingTheHostAndTheReason) {
  struct Case {
    const char* url;
    const char* error;
    const char* host_shown;
    const char* reason_shown;
  };
  // The page shows the host alone: the query is dropped, brackets are removed from an IPv6
  // literal, and the port is left off. The error text is HTML-escaped.
  const Case cases[] = {
      {"https://site.test/a?token=secret", "certificate expired", "site.test", "certificate expired"},
      {"http://[::1]:8080/x", "connection refused", "::1", "connection refused"},
      {"https://site.test:8443/", "<script>x</script>", "site.test", "&lt;script&gt;x&lt;/script&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto h = handler();
    h.request_url = c.url;
    const auto r = h.on_upstream_error(c.error);
    EXPECT_EQ(r.result_int(), 502);
    EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r[http::field::content_length], std::to_string(r.body().size()));
    // The host must be followed directly by '<', so no port, path or query follows it in the
    // heading.
    EXPECT_NE(r.body().find(std::string("Cannot reach ") + c.host_shown + "<"), std::string::npos) << r.body();
    EXPECT_NE(r.body().find(c.reason_shown), std::string::npos) << r.body();
    EXPECT_EQ(r.body().find("<script>"), std::string::npos) << r.body();
    EXPECT_EQ(r.body().find("secret"), std::string::npos) << r.body();
  }
}

}  // namespace
}  // namespace corvane::adblock
