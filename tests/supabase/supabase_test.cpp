#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <set>

#include "app_error/app_error.hpp"
#include "http/http.hpp"
#include "standin_backend/backend.hpp"
#include "supabase/client.hpp"
#include "supabase/support.hpp"
#include "support/fake_clock.hpp"

using namespace corvane;
using corvane::testing::run_sync;
using standin::Fault;
using supabase::SupabaseClient;

namespace {

constexpr const char* kKey = "test-anon-key";
constexpr const char* kEmail = "demo@corvane.test";
constexpr const char* kPassword = "demo-password";
// Fixed ids for the session and the entry and exit servers. kEntry is parsed from uppercase, which
// lets the config body show that ids are written lowercase.
const json::Uuid kSession = *json::Uuid::parse("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
const json::Uuid kEntry = *json::Uuid::parse("0B6D2F3E-5A41-4C1F-8E7D-3F2A1B0C9D01");
const json::Uuid kExit = *json::Uuid::parse("1c7e3a4f-6b52-4d20-9f8e-4a3b2c1d0e02");

// The backend client's failures as the page shows them: its codes pick the page's texts.
std::string page_text(const Error& e) { return errors::AppError::from(e).message(); }

// Collects the header names in the order they were recorded, so comparing the lists also checks
// header order.
std::vector<std::string> header_names(const standin::RecordedRequest& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.headers) out.push_back(k);
  return out;
}

class SupabaseTest : public ::testing::Test {
 protected:
  // The backend must start before base_url is known. Tokens are issued through the backend
  // directly, and clear_requests then empties the log so only_request sees only the test's own
  // calls.
  void SetUp() override {
    standin::StandinConfig cfg;
    cfg.anon_key = kKey;
    backend = std::make_unique<standin::StandinBackend>(cfg);
    // If the backend cannot start, the test stops here instead of running against no server.
    ASSERT_TRUE(backend->start());
    client = make_client(backend->base_url());
    tokens = *backend->issue_tokens(kEmail);
    backend->server().clear_requests();
  }

  // Defaults to a 15 second request timeout. The time-out tests pass a much shorter one.
  std::unique_ptr<SupabaseClient> make_client(std::string base, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    SupabaseClient::Options o;
    o.request_timeout = timeout;
    return std::make_unique<SupabaseClient>(std::move(base), kKey, o);
  }

  // Expects exactly one recorded request. With none, it returns an empty record, so later checks
  // fail instead of reading past an empty vector.
  standin::RecordedRequest only_request() {
    auto all = backend->server().requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? standin::RecordedRequest{} : all.front();
  }

  // Injects a reply of the given status and body for requests matching method and path.
  void fail(const std::string& method, const std::string& path, int status, std::string body) {
    backend->server().inject(method, path, Fault{Fault::Kind::Status, status, std::move(body)});
  }

  std::unique_ptr<standin::StandinBackend> backend;
  std::unique_ptr<SupabaseClient> client;
  standin::StandinBackend::Tokens tokens;
};

// ---- The bytes of every request ----

TEST_F(SupabaseTest, EveryRequestHasItsExactLine_Headers_AndBody) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    // nullopt is used for the session PATCHes, whose bodies embed the current time and cannot be
    // known ahead. An empty string for the GETs means no body.
    std::optional<std::string> body;  // exact, when known up front
  };
  const std::string bearer = "Bearer " + tokens.access_token;
  // Header lists in their exact order. Anonymous POSTs carry no Authorization header. The PATCH
  // lists add Prefer before Content-Length.
  const std::vector<std::string> get_with_token{"Host", "Accept", "apikey", "Authorization"};
  const std::vector<std::string> post_anon{"Host", "Accept", "apikey", "Content-Type", "Content-Length"};
  const std::vector<std::string> post_with_token{"Host", "Accept", "apikey", "Authorization", "Content-Type",
                                                 "Content-Length"};
  const std::vector<std::string> patch{"Host",         "Accept", "apikey", "Authorization", "Content-Type",
                                       "Prefer",       "Content-Length"};
  const std::string plan_cols =
      "id,name,slug,description,price_monthly,price_yearly,features,max_devices,bandwidth_limit_gb,server_access";
  // config bare sends only client_public_key. config full adds bonding_mode and both server ids,
  // keyed alphabetically, with kEntry written lowercase. The servers query keeps online and
  // degraded rows, ordered by region then city. The heartbeat targets only active sessions, while
  // terminate matches by id alone.
  std::vector<Case> cases{
      {"login", [&] { run_sync(client->login(kEmail, kPassword)); }, "POST", "/auth/v1/token?grant_type=password",
       post_anon, R"({"email":"demo@corvane.test","password":"demo-password"})"},
      {"signup", [&] { run_sync(client->signup("new@corvane.test", "secret-1")); }, "POST", "/auth/v1/signup",
       post_anon, R"({"email":"new@corvane.test","password":"secret-1"})"},
      {"pkce", [&] { run_sync(client->exchange_pkce_code("code-1", "verifier-1")); }, "POST",
       "/auth/v1/token?grant_type=pkce", post_anon,
       R"({"grant_type":"pkce","auth_code":"code-1","code_verifier":"verifier-1"})"},
      {"refresh", [&] { run_sync(client->refresh_token(tokens.refresh_token)); }, "POST",
       "/auth/v1/token?grant_type=refresh_token", post_anon,
       R"({"refresh_token":")" + tokens.refresh_token + R"("})"},
      {"user", [&] { run_sync(client->get_user(tokens.access_token)); }, "GET", "/auth/v1/user", get_with_token,
       std::string()},
      {"servers", [&] { run_sync(client->fetch_servers(tokens.access_token)); }, "GET",
       "/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,"
       "current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city",
       get_with_token, std::string()},
      {"config bare", [&] { run_sync(client->generate_client_config(tokens.access_token, "PUBKEY=", {}, {}, {})); },
       "POST", "/functions/v1/generate-client-config", post_with_token, R"({"client_public_key":"PUBKEY="})"},
      {"config full",
       [&] { run_sync(client->generate_client_config(tokens.access_token, "PUBKEY=", kEntry, kExit, "Redundant")); },
       "POST", "/functions/v1/generate-client-config", post_with_token,
       R"({"bonding_mode":"Redundant","client_public_key":"PUBKEY=","entry_server_id":"0b6d2f3e-5a41-4c1f-8e7d-3f2a1b0c9d01","exit_server_id":"1c7e3a4f-6b52-4d20-9f8e-4a3b2c1d0e02"})"},
      {"heartbeat", [&] { run_sync(client->session_heartbeat(tokens.access_token, kSession)); }, "PATCH",
       "/rest/v1/user_sessions?id=eq.5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f&status=eq.active", patch, std::nullopt},
      {"terminate", [&] { run_sync(client->terminate_session(tokens.access_token, kSession)); }, "PATCH",
       "/rest/v1/user_sessions?id=eq.5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f", patch, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case lets only_request see just this call's request.
    backend->server().clear_requests();
    c.call();
    auto r = only_request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(header_names(r), c.headers);
    EXPECT_EQ(r.header("apikey"), kKey);
    EXPECT_EQ(r.header("Accept"), "*/*");
    // These values are checked only when the header is present. Whether it is present at all is
    // already fixed by the header-list comparison above.
    if (r.has_header("Authorization")) { EXPECT_EQ(r.header("Authorization"), bearer); }
    if (r.has_header("Content-Type")) { EXPECT_EQ(r.header("Content-Type"), "application/json"); }
    if (r.has_header("Prefer")) { EXPECT_EQ(r.header("Prefer"), "return=minimal"); }
    if (c.body) { EXPECT_EQ(r.body, *c.body); }
  }

  // The subscription chain: the row query, then the plans query.
  backend->server().clear_requests();
  run_sync(client->fetch_subscription(tokens.access_token, *json::Uuid::parse(tokens.user_id)));
  auto all = backend->server().requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "/rest/v1/subscriptions?select=id,status,billing_interval,current_period_end,"
                           "cancel_at_period_end,plan:plans(" + plan_cols + ")&user_id=eq." + tokens.user_id +
                           "&status=in.(active,trialing,past_due)&limit=1");
  EXPECT_EQ(all[1].target, "/rest/v1/plans?select=" + plan_cols + "&slug=eq.free&limit=1");
  for (auto& r : all) EXPECT_EQ(header_names(r), get_with_token);
}

TEST_F(SupabaseTest, SessionBodiesCarryTheTimeInTheirKeyOrder) {
  using namespace std::chrono;
  // Builds a fixed UTC time with a given millisecond offset, so both whole and fractional seconds
  // can be shown.
  auto at = [](int ms) {
    return json::UtcTime(sys_days{year{2025} / 3 / 7} + hours{9} + minutes{5} + milliseconds{ms});
  };
  // Whole seconds are written without a fraction and a nonzero millisecond part with three digits.
  // The offset is written as +00:00, unlike the Z used by ConnectionStats.
  EXPECT_EQ(supabase::heartbeat_body(at(2000)), R"({"last_handshake":"2025-03-07T09:05:02+00:00"})");
  EXPECT_EQ(supabase::heartbeat_body(at(12500)), R"({"last_handshake":"2025-03-07T09:05:12.500+00:00"})");
  EXPECT_EQ(supabase::termination_body(at(2000)),
            R"({"disconnected_at":"2025-03-07T09:05:02+00:00","status":"terminated"})");

  // The client takes the time when it builds the request.
  SupabaseClient::Options o;
  // The fake clock pins the system time, so the heartbeat body the client builds has a known
  // timestamp.
  auto clock = std::make_shared<corvane::testing::FakeClock>();
  clock->set_system(at(12500));
  o.clock = clock;
  SupabaseClient pinned(backend->base_url(), kKey, o);
  ASSERT_TRUE(run_sync(pinned.session_heartbeat(tokens.access_token, kSession)));
  EXPECT_EQ(only_request().body, R"({"last_handshake":"2025-03-07T09:05:12.500+00:00"})");
}

TEST_F(SupabaseTest, BaseUrlWithOrWithoutTrailingSlashGivesOneSlash) {
  // Bases with zero, one or two trailing slashes must all give exactly one slash before the path,
  // both in url_for and in the request target actually sent.
  for (std::string base : {backend->base_url(), backend->base_url() + "/", backend->base_url() + "//"}) {
    auto c = make_client(base);
    EXPECT_EQ(c->url_for("/auth/v1/user"), backend->base_url() + "/auth/v1/user");
    backend->server().clear_requests();
    ASSERT_TRUE(run_sync(c->get_user(tokens.access_token)));
    EXPECT_EQ(only_request().target, "/auth/v1/user");
  }
}

// ---- Statuses and message texts ----

TEST_F(SupabaseTest, FailureStatusesGiveTheirMessages) {
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body;
    std::function<std::optional<errors::AppError>()> call;
    errors::AppError::Kind kind;
    std::string message;
  };
  // Turns a result into nullopt on success, or into the AppError built from its error.
  auto err = [](auto r) -> std::optional<errors::AppError> {
    if (r) return std::nullopt;
    return errors::AppError::from(r.error());
  };
  const std::string t = tokens.access_token;
  // The auth calls always give the Auth kind. On login and refresh a 401 is reported with its
  // status text, not as Unauthorized. get_user reduces 401, 403 and 500 to one fixed text. The
  // data calls give Unauthorized with "Session expired" on 401, and Network with status and body
  // otherwise. An unknown status such as 599 shows as <unknown status code>.
  std::vector<Case> cases{
      {"login 400", "POST", "/auth/v1/token", 400, R"({"msg":"Invalid login credentials"})",
       [&] { return err(run_sync(client->login(kEmail, "wrong"))); }, errors::AppError::Kind::Auth,
       R"(Authentication failed: Login failed (400 Bad Request): {"msg":"Invalid login credentials"})"},
      {"login 401 is not Unauthorized", "POST", "/auth/v1/token", 401, "no",
       [&] { return err(run_sync(client->login(kEmail, kPassword))); }, errors::AppError::Kind::Auth,
       "Authentication failed: Login failed (401 Unauthorized): no"},
      {"signup 422", "POST", "/auth/v1/signup", 422, "taken",
       [&] { return err(run_sync(client->signup("x@y.z", "pw"))); }, errors::AppError::Kind::Auth,
       "Authentication failed: Signup failed (422 Unprocessable Entity): taken"},
      {"pkce 404", "POST", "/auth/v1/token", 404, "gone",
       [&] { return err(run_sync(client->exchange_pkce_code("c", "v"))); }, errors::AppError::Kind::Auth,
       "Authentication failed: PKCE Exchange failed (404 Not Found): gone"},
      {"refresh 401", "POST", "/auth/v1/token", 401, "used",
       [&] { return err(run_sync(client->refresh_token("r"))); }, errors::AppError::Kind::Auth,
       "Authentication failed: Token refresh failed (401 Unauthorized): used"},
      {"user 401", "GET", "/auth/v1/user", 401, "x", [&] { return err(run_sync(client->get_user(t))); },
       errors::AppError::Kind::Auth, "Authentication failed: Invalid or expired token"},
      {"user 403", "GET", "/auth/v1/user", 403, "x", [&] { return err(run_sync(client->get_user(t))); },
       errors::AppError::Kind::Auth, "Authentication failed: Invalid or expired token"},
      {"user 500", "GET", "/auth/v1/user", 500, "x", [&] { return err(run_sync(client->get_user(t))); },
       errors::AppError::Kind::Auth, "Authentication failed: Invalid or expired token"},
      {"servers 401", "GET", "/rest/v1/relay_servers", 401, "x",
       [&] { return err(run_sync(client->fetch_servers(t))); }, errors::AppError::Kind::Unauthorized,
       "Session expired"},
      {"servers 500", "GET", "/rest/v1/relay_servers", 500, "boom",
       [&] { return err(run_sync(client->fetch_servers(t))); }, errors::AppError::Kind::Network,
       "Network error: Failed to fetch servers (500 Internal Server Error): boom"},
      {"servers 599", "GET", "/rest/v1/relay_servers", 599, "odd",
       [&] { return err(run_sync(client->fetch_servers(t))); }, errors::AppError::Kind::Network,
       "Network error: Failed to fetch servers (599 <unknown status code>): odd"},
      {"config 401", "POST", "/functions/v1/generate-client-config", 401, "x",
       [&] { return err(run_sync(client->generate_client_config(t, "k", {}, {}, {}))); },
       errors::AppError::Kind::Unauthorized, "Session expired"},
      {"config 502", "POST", "/functions/v1/generate-client-config", 502, "upstream",
       [&] { return err(run_sync(client->generate_client_config(t, "k", {}, {}, {}))); },
       errors::AppError::Kind::Network, "Network error: Failed to generate config (502 Bad Gateway): upstream"},
      {"subscription 401", "GET", "/rest/v1/subscriptions", 401, "x",
       [&] { return err(run_sync(client->fetch_subscription(t, json::Uuid::new_v4()))); },
       errors::AppError::Kind::Unauthorized, "Session expired"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults left by the previous case are cleared, so only this case's fault applies.
    backend->server().clear_faults();
    fail(c.method, c.path, c.status, c.body);
    auto e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(e->message(), c.message);
  }
}

// An error reply's body reaches the message only as a short excerpt, and never with a credential
// of ours that the server echoed back (here: the whole request head, then 15 KB of noise).
TEST_F(SupabaseTest, FailureBodiesAreCappedAndCarryNoEchoedCredentials) {
  // The reply begins with echoed header lines holding the access token and the key, followed by
  // 15000 filler bytes.
  const std::string echo = "Authorization: Bearer " + tokens.access_token + "\r\napikey: " + std::string(kKey) + "\r\n";
  fail("GET", "/rest/v1/relay_servers", 500, echo + std::string(15000, 'x'));
  auto r = run_sync(client->fetch_servers(tokens.access_token));
  ASSERT_FALSE(r);
  const std::string message = page_text(r.error());
  // The values of the Authorization and apikey lines are replaced by [redacted], while the header
  // names and the CRLFs stay.
  EXPECT_TRUE(message.starts_with("Network error: Failed to fetch servers (500 Internal Server Error): "
                                  "Authorization: [redacted]\r\napikey: [redacted]\r\nxxx"))
      << message.substr(0, 200);
  EXPECT_EQ(message.find(tokens.access_token), std::string::npos);
  // The message stays under 2200 bytes although the body exceeds 15000, and it ends in a note
  // closing with " bytes)".
  EXPECT_LT(message.size(), 2200u);
  EXPECT_TRUE(message.ends_with(" bytes)")) << message.substr(message.size() - 40);
}

TEST_F(SupabaseTest, SessionCallsSucceedOnAnyStatus) {
  // Heartbeat and terminate report success whatever the HTTP status. Only transport errors fail
  // them, as the time-out and unreachable tests show.
  for (int status : {401, 404, 500}) {
    backend->server().clear_faults();
    fail("PATCH", "/rest/v1/user_sessions", status, "nope");
    EXPECT_TRUE(run_sync(client->session_heartbeat(tokens.access_token, kSession))) << status;
    EXPECT_TRUE(run_sync(client->terminate_session(tokens.access_token, kSession))) << status;
  }
}

TEST_F(SupabaseTest, CutFailureBodyLeavesTheMessageBlankAfterItsColon) {
  // CloseMidBody drops the connection partway through the body. No partial text reaches the
  // message, so it ends with the colon and a space.
  backend->server().inject("GET", "/rest/v1/relay_servers",
                           Fault{Fault::Kind::CloseMidBody, 500, R"({"message":"a long failure text"})"});
  auto r = run_sync(client->fetch_servers(tokens.access_token));
  ASSERT_FALSE(r);
  EXPECT_EQ(page_text(r.error()), "Network error: Failed to fetch servers (500 Internal Server Error): ");
}

TEST_F(SupabaseTest, UnreadableSuccessBodiesGiveParseMessages) {
  struct Case {
    const char* name;
    std::string method, path;
    std::function<std::optional<errors::AppError>()> call;
    std::string prefix;
  };
  auto err = [](auto r) -> std::optional<errors::AppError> {
    if (r) return std::nullopt;
    return errors::AppError::from(r.error());
  };
  const std::string t = tokens.access_token;
  std::vector<Case> cases{
      {"login", "POST", "/auth/v1/token", [&] { return err(run_sync(client->login(kEmail, kPassword))); },
       "Authentication failed: Failed to parse auth response: "},
      {"signup", "POST", "/auth/v1/signup", [&] { return err(run_sync(client->signup("a@b.c", "pw1234"))); },
       "Authentication failed: Failed to parse signup response: "},
      {"pkce", "POST", "/auth/v1/token", [&] { return err(run_sync(client->exchange_pkce_code("c", "v"))); },
       "Authentication failed: Failed to parse PKCE response: "},
      {"refresh", "POST", "/auth/v1/token", [&] { return err(run_sync(client->refresh_token("r"))); },
       "Authentication failed: Failed to parse refresh response: "},
      {"user", "GET", "/auth/v1/user", [&] { return err(run_sync(client->get_user(t))); },
       "Authentication failed: Failed to parse user response: "},
      {"servers", "GET", "/rest/v1/relay_servers", [&] { return err(run_sync(client->fetch_servers(t))); },
       "Network error: Failed to parse servers response: "},
      {"config", "POST", "/functions/v1/generate-client-config",
       [&] { return err(run_sync(client->generate_client_config(t, "k", {}, {}, {}))); },
       "Network error: Failed to parse config response: "},
  };
  // Each call is tried twice: once with malformed JSON, and once with a well-formed auth reply cut
  // off midway. In the second run, only the truncation makes the body unreadable.
  for (auto kind : {Fault::Kind::MalformedJson, Fault::Kind::CloseMidBody}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == Fault::Kind::MalformedJson ? " malformed" : " cut"));
      backend->server().clear_faults();
      Fault f{kind, 200};
      if (kind == Fault::Kind::CloseMidBody) f.body = R"({"access_token":"a","refresh_token":"b","user":{}})";
      backend->server().inject(c.method, c.path, f);
      auto e = c.call();
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->message().starts_with(c.prefix)) << e->message();
      // The message must be longer than the prefix: the decoder's own text follows it.
      EXPECT_GT(e->message().size(), c.prefix.size()) << "the decoder's text follows";
    }
  }
}

TEST_F(SupabaseTest, ReplyRecordsAreStrictWhereTheyMustBe) {
  // A login reply whose user lacks email is unreadable although the tokens are there.
  fail("POST", "/auth/v1/token", 200, R"({"access_token":"a","refresh_token":"b","user":{"id":")" + tokens.user_id + R"("}})");
  auto login = run_sync(client->login(kEmail, kPassword));
  ASSERT_FALSE(login);
  EXPECT_EQ(page_text(login.error()), "Authentication failed: Failed to parse auth response: missing field `email`");

  // A refresh reply with extra keys is fine.
  backend->server().clear_faults();
  // The extra expires_in key and a user id given as a number do not matter here: the refresh
  // result holds only the two tokens.
  fail("POST", "/auth/v1/token", 200, R"({"access_token":"a","refresh_token":"b","expires_in":3600,"user":{"id":1}})");
  auto refreshed = run_sync(client->refresh_token("x"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, (supabase::RefreshResponse{"a", "b"}));

  // A server lacking latitude fails the whole list.
  backend->server().clear_faults();
  auto row = backend->config().servers[0].as_object();
  row.erase("latitude");
  fail("GET", "/rest/v1/relay_servers", 200, boost::json::serialize(boost::json::array{row}));
  auto servers = run_sync(client->fetch_servers(tokens.access_token));
  ASSERT_FALSE(servers);
  EXPECT_TRUE(page_text(servers.error()).starts_with("Network error: Failed to parse servers response: "));
  EXPECT_NE(page_text(servers.error()).find("latitude"), std::string::npos) << servers.error().message();
}

TEST_F(SupabaseTest, SignupReplyIsReadLeniently) {
  struct Case {
    const char* name;
    std::string body;
    std::string access, refresh, id, email;
  };
  // The signup reply is read leniently. Tokens that are missing or of the wrong type become empty,
  // an unparseable or absent id becomes nil, and a missing or wrong-typed email is replaced by the
  // one sent. A bare user object at top level is also accepted, and a top-level array gives all
  // the defaults.
  const std::string uid = "6f1c2e9a-3b1d-4c55-9a43-0d2b8e5f7a10";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  std::vector<Case> cases{
      {"session", R"({"access_token":"a","refresh_token":"r","user":{"id":")" + uid + R"(","email":"s@x.y"}})", "a",
       "r", uid, "s@x.y"},
      {"bare user", R"({"id":")" + uid + R"(","email":"bare@x.y"})", "", "", uid, "bare@x.y"},
      {"user null", R"({"access_token":"a","user":null})", "a", "", nil, "sent@x.y"},
      {"id not uuid, email number", R"({"user":{"id":"nope","email":5}})", "", "", nil, "sent@x.y"},
      {"token not string", R"({"access_token":7,"user":{"id":")" + uid + R"("}})", "", "", uid, "sent@x.y"},
      {"array", R"([1,2])", "", "", nil, "sent@x.y"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->server().clear_faults();
    fail("POST", "/auth/v1/signup", 200, c.body);
    auto r = run_sync(client->signup("sent@x.y", "secret"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->access_token, c.access);
    EXPECT_EQ(r->refresh_token, c.refresh);
    EXPECT_EQ(r->user.id.to_string(), c.id);
    EXPECT_EQ(r->user.email, c.email);
  }
}

// ---- The subscription and its fallbacks ----

TEST_F(SupabaseTest, SubscriptionFallbackChain) {
  using boost::json::array;
  using boost::json::object;
  const json::Uuid user = *json::Uuid::parse(tokens.user_id);
  const std::string backend_free_id = "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c01";
  // Builds a complete plan row. Keys in changes override its values, and keys in drop are removed.
  auto plan = [](object changes, std::vector<std::string> drop = {}) {
    object p{{"id", "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c02"}, {"name", "Pro"}, {"slug", "pro"},
             {"description", nullptr}, {"price_monthly", 5}, {"price_yearly", 50.5},
             {"features", array{"a"}}, {"max_devices", 10}, {"server_access", "all"}};
    for (auto& [k, v] : changes) p[k] = v;
    for (auto& k : drop) p.erase(k);
    return p;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The distinct request paths in order, with consecutive repeats collapsed as the loop below
    // does.
    std::vector<std::string> paths;  // requests made, in order
    std::optional<std::string> error;
    std::function<void(const state::Subscription&)> check;
  };
  // A row with a readable plan ends the chain without a plans query. A row whose plan is present
  // but unreadable fails the fetch. No row, or a row without a plan key, falls through to the
  // backend's free plan. When that plans query is refused by status, comes back empty or holds an
  // unreadable plan, the built-in free plan is used. Only a transport failure there ends in an
  // error.
  std::vector<Case> cases{
      {"own row",
       [&] {
         fail("GET", "/rest/v1/subscriptions", 200,
              boost::json::serialize(array{object{{"id", "7e57c0de-0000-4000-8000-000000000001"},
                                                  {"status", "trialing"},
                                                  {"billing_interval", "yearly"},
                                                  {"current_period_end", "2026-01-01T00:00:00+00:00"},
                                                  {"cancel_at_period_end", true},
                                                  {"plan", plan({})}}}));
       },
       {"/rest/v1/subscriptions"}, std::nullopt,
       [](const state::Subscription& s) {
         EXPECT_EQ(s.id.to_string(), "7e57c0de-0000-4000-8000-000000000001");
         EXPECT_EQ(s.status, "trialing");
         EXPECT_EQ(s.billing_interval, "yearly");
         EXPECT_EQ(s.current_period_end, "2026-01-01T00:00:00+00:00");
         EXPECT_TRUE(s.cancel_at_period_end);
         EXPECT_EQ(s.plan.slug, "pro");
         EXPECT_EQ(s.plan.price_monthly, 5.0);
         EXPECT_FALSE(s.plan.description);
         EXPECT_FALSE(s.plan.bandwidth_limit_gb);
       }},
      {"row with odd fields",
       [&] {
         fail("GET", "/rest/v1/subscriptions", 200,
              boost::json::serialize(array{object{{"id", "not-a-uuid"}, {"status", 3}, {"plan", plan({})}}}));
       },
       {"/rest/v1/subscriptions"}, std::nullopt,
       [](const state::Subscription& s) {
         // An unparseable id reads as nil and a wrong-typed status falls back to active. The
         // missing billing_interval becomes monthly, and the missing period fields become empty
         // and false.
         EXPECT_TRUE(s.id.is_nil());
         EXPECT_EQ(s.status, "active");
         EXPECT_EQ(s.billing_interval, "monthly");
         EXPECT_FALSE(s.current_period_end);
         EXPECT_FALSE(s.cancel_at_period_end);
       }},
      {"plan without name",
       [&] {
         // An embedded plan lacking name fails the whole fetch, with a plan-specific message
         // instead of a fallback.
         fail("GET", "/rest/v1/subscriptions", 200, boost::json::serialize(array{object{{"plan", plan({}, {"name"})}}}));
       },
       {"/rest/v1/subscriptions"}, "Network error: Failed to parse plan: missing field `name`", nullptr},
      {"plan null",
       [&] { fail("GET", "/rest/v1/subscriptions", 200, R"([{"id":"x","plan":null}])"); },
       {"/rest/v1/subscriptions"}, "Network error: Failed to parse plan: ", nullptr},
      {"no row: the backend's free plan", [] {}, {"/rest/v1/subscriptions", "/rest/v1/plans"}, std::nullopt,
       [&](const state::Subscription& s) {
         EXPECT_EQ(s.plan.id.to_string(), backend_free_id);
         EXPECT_TRUE(s.id.is_nil());
         EXPECT_EQ(s.status, "active");
       }},
      {"row without plan key",
       [&] { fail("GET", "/rest/v1/subscriptions", 200, R"([{"id":"x","status":"active"}])"); },
       {"/rest/v1/subscriptions", "/rest/v1/plans"}, std::nullopt,
       [&](const state::Subscription& s) { EXPECT_EQ(s.plan.id.to_string(), backend_free_id); }},
      {"403 then plans 401: built-in",
       [&] {
         // Neither a 403 on the row query nor a 401 on plans ends the chain. The result equals the
         // built-in plan wrapped by subscription_shell.
         fail("GET", "/rest/v1/subscriptions", 403, "no");
         fail("GET", "/rest/v1/plans", 401, "no");
       },
       {"/rest/v1/subscriptions", "/rest/v1/plans"}, std::nullopt,
       [](const state::Subscription& s) { EXPECT_EQ(s, supabase::subscription_shell(supabase::builtin_free_plan())); }},
      {"plans empty: built-in",
       [&] { fail("GET", "/rest/v1/plans", 200, "[]"); },
       {"/rest/v1/subscriptions", "/rest/v1/plans"}, std::nullopt,
       [](const state::Subscription& s) { EXPECT_TRUE(s.plan.id.is_nil()); }},
      {"plan lacking server_access: built-in",
       [&] { fail("GET", "/rest/v1/plans", 200, boost::json::serialize(array{plan({}, {"server_access"})})); },
       {"/rest/v1/subscriptions", "/rest/v1/plans"}, std::nullopt,
       [](const state::Subscription& s) { EXPECT_EQ(s.plan.name, "Free"); }},
      {"plans unreachable: network error",
       [&] { backend->server().inject("GET", "/rest/v1/plans", Fault{Fault::Kind::Refuse}); },
       {"/rest/v1/subscriptions", "/rest/v1/plans"}, "Network error: ", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->server().clear_faults();
    backend->server().clear_requests();
    c.arrange();
    auto r = run_sync(client->fetch_subscription(tokens.access_token, user));
    std::vector<std::string> paths;
    // libcurl sends a request once more on a fresh connection when a pooled one turns out
    // dead before any reply; that is one request as far as the chain is concerned.
    for (auto& req : backend->server().requests()) {
      // Consecutive requests to the same path are counted once, so a repeated send on a fresh
      // connection does not break the path comparison.
      if (paths.empty() || paths.back() != req.path) paths.push_back(req.path);
    }
    EXPECT_EQ(paths, c.paths);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(page_text(r.error()).starts_with(*c.error)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      c.check(*r);
    }
  }
}

TEST(SupabaseBuiltins, FreePlanIsExact) {
  auto p = supabase::builtin_free_plan();
  // The built-in free plan, written in full: a nil id, fixed features and limits, and a
  // description.
  EXPECT_EQ(corvane::json::serialize(corvane::json::to_value(p)),
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"Free","slug":"free","description":"Basic VPN protection","price_monthly":0.0,"price_yearly":0.0,"features":["5 GB monthly bandwidth","1 device","Standard servers"],"max_devices":1,"bandwidth_limit_gb":5,"server_access":"standard"})");
}

// ---- Replies handed back as they came ----

TEST_F(SupabaseTest, ConfigReplyIsReturnedUnchecked) {
  // The config reply is handed back as parsed JSON with no shape check, so even an empty array
  // counts as success.
  fail("POST", "/functions/v1/generate-client-config", 200, "[]");
  auto r = run_sync(client->generate_client_config(tokens.access_token, "k", {}, {}, {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_array() && r->as_array().empty());

  backend->server().clear_faults();
  auto real = run_sync(client->generate_client_config(tokens.access_token, "k", kEntry, {}, "Speed"));
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(real->at("wireguard_config").at("peer").at("endpoint"), "127.0.0.1:51820");
  EXPECT_TRUE(real->as_object().contains("bonding_session_token"));
}

TEST_F(SupabaseTest, ServersComeInTheBackendsOrderAndEmptyIsFine) {
  auto r = run_sync(client->fetch_servers(tokens.access_token));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> cities;
  for (auto& s : *r) cities.push_back(s.city);
  // Servers come back in the order the backend sent them, with no sorting by the client.
  EXPECT_EQ(cities, (std::vector<std::string>{"Frankfurt", "Amsterdam", "New York"}));

  fail("GET", "/rest/v1/relay_servers", 200, "[]");
  auto empty = run_sync(client->fetch_servers(tokens.access_token));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---- Transport failures and time-outs ----

TEST_F(SupabaseTest, SilentBackendEndsWithNetworkErrorAtTheTimeout) {
  auto quick = make_client(backend->base_url(), std::chrono::milliseconds(300));
  // The "*" pattern makes every request hang. The 300 ms client timeout must end the call well
  // within 3 seconds.
  backend->server().inject("*", "*", Fault{Fault::Kind::Hang});
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_sync(quick->fetch_servers(tokens.access_token));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // A hang is reported as a network error whose page text starts with the transport's sending
  // failure.
  EXPECT_TRUE(r.error().is(Error::Code::network)) << code_name(r.error().code());
  EXPECT_TRUE(page_text(r.error()).starts_with("Network error: error sending request")) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));
  // Heartbeats fail on transport errors only.
  EXPECT_FALSE(run_sync(quick->session_heartbeat(tokens.access_token, kSession)));
}

TEST_F(SupabaseTest, UnreachableBackendIsNetworkError) {
  auto port = backend->port();
  // The backend's port is remembered and the backend stopped, so connecting is refused and the
  // login fails as a network error.
  backend->stop();
  auto c = make_client("http://127.0.0.1:" + std::to_string(port));
  auto r = run_sync(c->login(kEmail, kPassword));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Code::network)) << code_name(r.error().code());
  EXPECT_FALSE(run_sync(c->terminate_session("t", kSession)));
}

TEST_F(SupabaseTest, ConcurrentRequestsDoNotWaitForEachOther) {
  // Each servers reply is delayed by 400 ms. Two concurrent fetches finishing under 750 ms shows
  // they overlapped; one after the other they would take at least 800 ms.
  backend->server().inject("GET", "/rest/v1/relay_servers", Fault{Fault::Kind::Slow, 0, {}, std::chrono::milliseconds(400)});
  boost::asio::io_context io;
  // The work guard keeps io.run from returning before both replies arrive. Releasing it after the
  // second completion lets run return.
  auto guard = boost::asio::make_work_guard(io);
  int done = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(io, client->fetch_servers(tokens.access_token), [&](std::exception_ptr, auto r) {
      EXPECT_TRUE(r);
      if (++done == 2) guard.reset();
    });
  }
  io.run();
  EXPECT_EQ(done, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(750));
}

// ---- Against the stand-in's real flows ----

TEST_F(SupabaseTest, RefreshTokensAreSingleUse) {
  // A refresh returns a new refresh token, and reusing the old one fails with 400. The new access
  // token still works for get_user.
  auto first = run_sync(client->refresh_token(tokens.refresh_token));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->refresh_token, tokens.refresh_token);
  auto again = run_sync(client->refresh_token(tokens.refresh_token));
  ASSERT_FALSE(again);
  EXPECT_TRUE(page_text(again.error()).starts_with("Authentication failed: Token refresh failed (400 Bad Request): "));
  auto user = run_sync(client->get_user(first->access_token));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, kEmail);
}

TEST_F(SupabaseTest, PkceRoundTripThroughTheAuthorizeRedirect) {
  auto triple = client->generate_pkce_oauth_url("google");
  ASSERT_TRUE(triple);
  http::Client browser;
  http::Request open;
  open.url = triple->url;
  // Opening the authorize URL with a plain HTTP client gets a 302 redirect to the app's callback.
  // The code is taken as everything after code=.
  auto redirect = browser.perform(open);
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->status, 302);
  auto location = redirect->header("Location").value_or("");
  ASSERT_TRUE(location.starts_with("corvane://auth/callback?code=")) << location;
  std::string code = location.substr(location.find("code=") + 5);

  // A freshly generated verifier does not match the challenge in the URL, so the exchange is
  // refused with 400.
  auto wrong = run_sync(client->exchange_pkce_code(code, supabase::generate_code_verifier()));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(page_text(wrong.error()).starts_with("Authentication failed: PKCE Exchange failed (400 Bad Request): "));

  // A fresh authorization, now with the right verifier.
  redirect = browser.perform(open);
  location = redirect->header("Location").value_or("");
  code = location.substr(location.find("code=") + 5);
  auto ok = run_sync(client->exchange_pkce_code(code, triple->verifier));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->user.email, kEmail);
  EXPECT_FALSE(ok->access_token.empty());
}

// ---- PKCE ----

TEST(Pkce, VerifierAlphabetLengthAndFreshness) {
  // The verifier draws from 66 unreserved characters. The challenge is unpadded base64url, which
  // is 43 characters for a 32-byte digest.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  const std::string b64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  SupabaseClient c("https://backend.example", "k");
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    auto t = c.generate_pkce_oauth_url("apple");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->verifier.size(), 64u);
    ASSERT_EQ(t->challenge.size(), 43u);
    for (char ch : t->verifier) {
      ASSERT_NE(alphabet.find(ch), std::string::npos);
      used.insert(ch);
    }
    for (char ch : t->challenge) ASSERT_NE(b64url.find(ch), std::string::npos);
    EXPECT_EQ(t->challenge, supabase::code_challenge_s256(t->verifier));
    // All 200 verifiers and 200 challenges share one set, so any repeat among the 400 strings
    // fails.
    EXPECT_TRUE(seen.insert(t->verifier).second);
    EXPECT_TRUE(seen.insert(t->challenge).second);
  }
  // 12,800 draws over 66 symbols: every symbol shows up unless the draw is skewed.
  EXPECT_EQ(used.size(), 66u);
}

// Checks code_challenge_s256 against a fixed verifier and challenge pair with a known result.
TEST(Pkce, S256MatchesRfc7636AppendixB) {
  EXPECT_EQ(supabase::code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, AuthorizeUrlQueryOrderAndEncoding) {
  for (std::string base : {"https://backend.example", "https://backend.example/"}) {
    SupabaseClient c(base, "SECRETKEY");
    auto t = c.generate_pkce_oauth_url("my provider&x=1");
    ASSERT_TRUE(t);
    // The provider is form-encoded: a space becomes +, and & and = are percent-encoded.
    // redirect_to is encoded too, the query keys come in a fixed order, and the method is written
    // as lowercase s256. The API key never appears in the URL.
    EXPECT_EQ(t->url, "https://backend.example/auth/v1/authorize?provider=my+provider%26x%3D1"
                      "&redirect_to=corvane%3A%2F%2Fauth%2Fcallback&code_challenge=" +
                          t->challenge + "&code_challenge_method=s256");
    EXPECT_EQ(t->url.find("SECRETKEY"), std::string::npos);
  }
  // A base that does not parse as a URL makes building the authorize URL fail, with an Auth-kind
  // message.
  SupabaseClient broken("not a url", "k");
  auto bad = broken.generate_pkce_oauth_url("google");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(page_text(bad.error()).starts_with("Authentication failed: Failed to parse authorize URL: "));
}

}  // namespace
