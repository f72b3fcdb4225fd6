#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <curl/curl.h>

#include "http/failure.hpp"
#include "http/http.hpp"
#include "standin_backend/http_server.hpp"

using namespace corvane;
using standin::Fault;
using standin::HttpServer;
using standin::RecordedRequest;
using standin::Reply;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("*", "/echo", [](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
    server.route("GET", "/redirect", [this](const RecordedRequest&) {
      Reply r = Reply::empty(302);
      r.headers.emplace_back("Location", server.base_url() + "/echo");
      return r;
    });
    server.route("GET", "/big", [](const RecordedRequest&) { return Reply::text(200, std::string(4096, 'x')); });
    server.route("GET", "/big-chunked", [](const RecordedRequest&) {
      Reply r = Reply::text(200, std::string(4096, 'x'));
      r.chunked = true;
      return r;
    });
    server.route("GET", "/pieces", [](const RecordedRequest&) {
      Reply r = Reply::text(200, std::string(1000, 'p'));
      r.pieces = {400, 600};
      r.piece_delay = std::chrono::milliseconds(50);
      return r;
    });
    server.route("GET", "/pieces-chunked", [](const RecordedRequest&) {
      Reply r = Reply::text(200, std::string(1000, 'p'));
      r.pieces = {400, 600};
      r.piece_delay = std::chrono::milliseconds(50);
      r.chunked = true;
      return r;
    });
    ASSERT_TRUE(server.start());
  }
  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

  HttpServer server;
  http::Client client;
};

TEST_F(HttpClientTest, GetSendsOnlyHostAcceptAndCallerHeaders) {
  http::Request req;
  req.url = url("/echo?a=1");
  req.headers = {{"apikey", "k"}, {"Authorization", "Bearer t"}};
  auto r = client.perform(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/echo?a=1");
  std::vector<std::string> names;
  for (auto& [k, v] : got[0].headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "apikey", "Authorization"}));
  EXPECT_EQ(got[0].header("Accept"), "*/*");
  EXPECT_FALSE(got[0].has_header("User-Agent"));
}

TEST_F(HttpClientTest, BodiesCarryNoExpectAndNoUnaskedContentType) {
  struct Case {
    std::string method;
    std::optional<std::string> content_type;
  };
  for (const Case& c : {Case{"POST", "application/json"}, Case{"PATCH", "application/json"}, Case{"POST", std::nullopt}}) {
    server.clear_requests();
    http::Request req;
    req.method = c.method;
    req.url = url("/echo");
    if (c.content_type) req.headers.push_back({"Content-Type", *c.content_type});
    // Large enough that libcurl would otherwise ask for 100-continue.
    req.body = std::string(2 * 1024 * 1024, 'a');
    auto r = client.perform(req);
    ASSERT_TRUE(r) << r.error().message();
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body.size(), req.body->size());
    EXPECT_FALSE(got[0].has_header("Expect"));
    EXPECT_EQ(got[0].header("Content-Type"), c.content_type);
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(req.body->size()));
  }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  http::Request req;
  req.url = url("/redirect");
  req.headers = {{"apikey", "secret"}};
  auto r = client.perform(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);

  req.follow_redirects = true;
  r = client.perform(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.requests_to("/echo").size(), 1u);
}

TEST_F(HttpClientTest, TimeoutOnSilentServer) {
  server.inject("GET", "/echo", Fault{Fault::Kind::Hang});
  http::Request req;
  req.url = url("/echo");
  req.timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  http::FailureDetail detail;
  auto r = client.perform(req, &detail);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(corvane::Error::Code::network));
  EXPECT_TRUE(detail.timed_out);
  EXPECT_EQ(detail.status, 0);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST_F(HttpClientTest, ClientDefaultsApplyWhenRequestSetsNone) {
  http::Client quick(http::Client::Options{std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  server.inject("GET", "/echo", Fault{Fault::Kind::Hang});
  http::Request req;
  req.url = url("/echo");
  http::FailureDetail detail;
  auto r = quick.perform(req, &detail);
  ASSERT_FALSE(r);
  EXPECT_TRUE(detail.timed_out);
}

TEST_F(HttpClientTest, RefusedConnectionIsTransportError) {
  std::uint16_t port = server.port();
  server.stop();
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
  http::FailureDetail detail;
  detail.timed_out = true;  // a failure overwrites what the caller left there
  auto r = client.perform(req, &detail);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(corvane::Error::Code::network));
  EXPECT_EQ(detail.failure, http::Failure::Request);
  EXPECT_FALSE(detail.timed_out);
  EXPECT_FALSE(r.error().message().empty());
}

TEST_F(HttpClientTest, BodyCutMidwayKeepsTheStatus) {
  server.inject("GET", "/big", Fault{Fault::Kind::CloseMidBody});
  http::Request req;
  req.url = url("/big");
  http::FailureDetail detail;
  auto r = client.perform(req, &detail);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(corvane::Error::Code::network));
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(detail.failure, http::Failure::Body);
}

TEST_F(HttpClientTest, BodyCapWithAndWithoutDeclaredLength) {
  for (const char* path : {"/big", "/big-chunked"}) {
    http::Request req;
    req.url = url(path);
    req.max_body_bytes = 1000;
    auto r = client.perform(req);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().is(corvane::Error::Code::invalid_input)) << path;
    EXPECT_EQ(r.error().message(), "reply body larger than 1000 bytes") << path;
    req.max_body_bytes = 4096;
    EXPECT_TRUE(client.perform(req)) << path;
  }
}

TEST_F(HttpClientTest, StreamDeliversHeadThenChunksInOrder) {
  for (const char* path : {"/pieces", "/pieces-chunked"}) {
    http::Request req;
    req.url = url(path);
    std::vector<std::size_t> chunks;
    std::optional<http::ResponseHead> head;
    http::StreamHandler h;
    h.on_head = [&](const http::ResponseHead& rh) {
      EXPECT_TRUE(chunks.empty());
      head = rh;
      return true;
    };
    h.on_chunk = [&](std::string_view c) {
      chunks.push_back(c.size());
      return true;
    };
    auto r = client.stream(req, h);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    if (std::string_view(path) == "/pieces") {
      EXPECT_EQ(head->content_length, 1000u);
    } else {
      EXPECT_FALSE(head->content_length);
    }
    EXPECT_EQ(chunks, (std::vector<std::size_t>{400, 600})) << path;
    EXPECT_EQ(r->body_bytes, 1000u);
  }
}

TEST_F(HttpClientTest, StreamStopsWhenHeadIsRefused) {
  server.inject("GET", "/big", Fault{Fault::Kind::Status, 404, R"({"e":1})"});
  http::Request req;
  req.url = url("/big");
  bool chunk_seen = false;
  http::StreamHandler h;
  h.on_head = [](const http::ResponseHead& rh) { return rh.status == 200; };
  h.on_chunk = [&](std::string_view) {
    chunk_seen = true;
    return true;
  };
  http::FailureDetail detail;
  auto r = client.stream(req, h, &detail);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(corvane::Error::Code::cancelled));
  EXPECT_EQ(detail.status, 404);
  EXPECT_FALSE(chunk_seen);
}

TEST_F(HttpClientTest, HeaderInjectionIsRefusedBeforeSending) {
  http::Request req;
  req.url = url("/echo");
  req.headers = {{"apikey", "k\r\nX-Evil: 1"}};
  auto r = client.perform(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ConcurrentRequestsAllComplete) {
  server.inject("GET", "/echo", Fault{Fault::Kind::Slow, 0, {}, std::chrono::milliseconds(300)});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      http::Request req;
      req.url = url("/echo");
      if (auto r = client.perform(req); r && r->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
}

TEST(HttpText, StatusTexts) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(HttpText, FormUrlencode) {
  EXPECT_EQ(http::form_urlencode("corvane://auth/callback"), "corvane%3A%2F%2Fauth%2Fcallback");
  EXPECT_EQ(http::form_urlencode("a b&c=d*-._~"), "a+b%26c%3Dd*-._%7E");
  EXPECT_EQ(http::form_urlencode("\xc3\xa9"), "%C3%A9");
}

TEST(HttpFailures, CurlResultsAreClassifiedAsTheClientDescribesThem) {
  struct Case {
    CURLcode code;
    bool response_started;
    http::Failure kind;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, false, http::Failure::Request},
      {CURLE_COULDNT_RESOLVE_HOST, false, http::Failure::Request},
      {CURLE_SSL_CONNECT_ERROR, false, http::Failure::Request},
      {CURLE_PEER_FAILED_VERIFICATION, false, http::Failure::Request},
      {CURLE_OPERATION_TIMEDOUT, false, http::Failure::Request},
      {CURLE_GOT_NOTHING, false, http::Failure::Request},
      {CURLE_OPERATION_TIMEDOUT, true, http::Failure::Body},
      {CURLE_RECV_ERROR, true, http::Failure::Body},
      {CURLE_PARTIAL_FILE, true, http::Failure::Body},
      {CURLE_TOO_MANY_REDIRECTS, true, http::Failure::Redirect},
      {CURLE_BAD_CONTENT_ENCODING, true, http::Failure::Decode},
      {CURLE_URL_MALFORMAT, false, http::Failure::Builder},
      {CURLE_UNSUPPORTED_PROTOCOL, false, http::Failure::Builder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::classify_curl_failure(c.code, c.response_started), c.kind) << curl_easy_strerror(c.code);
  }
}

TEST(HttpFailures, EachKindReadsAsTheClientDescribesIt) {
  const std::string url = "https://backend.test/auth/v1/token?grant_type=password";
  struct Case {
    http::Failure kind;
    const char* phrase;
  };
  const Case cases[] = {
      {http::Failure::Request, "error sending request"},     {http::Failure::Body, "request or response body error"},
      {http::Failure::Redirect, "error following redirect"}, {http::Failure::Decode, "error decoding response body"},
      {http::Failure::Builder, "builder error"},
  };
  for (const auto& c : cases) {
    auto e = http::network_error(c.kind, url);
    EXPECT_TRUE(e.is(corvane::Error::Code::network));
    EXPECT_EQ(e.message(), std::string(c.phrase) + " for url (" + url + ")");
  }
  EXPECT_EQ(http::network_error(http::Failure::Upgrade, "").message(), "error upgrading connection");
}

// What an error text or a log line takes from a reply body: never a header value of ours that
// the server echoed back, and never more than a short excerpt.
TEST(HttpBodies, ExcerptsAreCappedAndCarryNoEchoedHeaders) {
  const http::Headers sent{{"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.secret"},
                           {"apikey", "anon-key-0123456789"},
                           {"Prefer", "return=minimal"}};
  struct Case {
    const char* name;
    std::string body;
    std::string expect;
  };
  const std::string long_body = std::string(3000, 'a');
  const std::string multibyte = std::string(2047, 'a') + "\xC3\xA9tail";
  const Case cases[] = {
      {"short body kept", R"({"message":"bad request"})", R"({"message":"bad request"})"},
      {"echoed headers redacted",
       "GET / HTTP/1.1\r\nAuthorization: Bearer eyJhbGciOiJIUzI1NiJ9.secret\r\napikey: anon-key-0123456789\r\n"
       "Prefer: return=minimal",
       "GET / HTTP/1.1\r\nAuthorization: [redacted]\r\napikey: [redacted]\r\nPrefer: return=minimal"},
      {"long body cut", long_body, std::string(2048, 'a') + "\xE2\x80\xA6 (3000 bytes)"},
      {"cut on a character boundary", multibyte, std::string(2047, 'a') + "\xE2\x80\xA6 (2053 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::body_excerpt(c.body, sent), c.expect) << c.name;
}

TEST(HttpBodies, AddressesLoseTheirQueryInLogs) {
  EXPECT_EQ(http::without_query("https://cdn.test/build.deb?X-Amz-Signature=abc&t=1"), "https://cdn.test/build.deb");
  EXPECT_EQ(http::without_query("https://cdn.test/build.deb#frag"), "https://cdn.test/build.deb");
  EXPECT_EQ(http::without_query("https://cdn.test/build.deb"), "https://cdn.test/build.deb");
}

}  // namespace
