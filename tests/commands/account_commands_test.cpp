// Sign-in, session restore and renewal, and the refresh-and-retry policy, over the stand-in.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "commands/command_fixture.hpp"
#include "commands/session.hpp"
#include "http/http.hpp"

using namespace corvane;
using corvane::testing::CommandFixture;
using corvane::testing::kEmail;
using corvane::testing::kPassword;
using standin::Fault;

namespace {

// The login arguments as the page sends them, and the exact user JSON that login and
// get_auth_state reply with.
constexpr const char* kLogin = R"({"email":"demo@corvane.test","password":"demo-password"})";
constexpr const char* kUserJson = R"({"id":"6f1c2e9a-3b1d-4c55-9a43-0d2b8e5f7a10","email":"demo@corvane.test"})";

using AccountCommands = CommandFixture;

// A login must leave the same token pair in the keychain and in the app state.
TEST_F(AccountCommands, LoginStoresBothCopiesAndRestoresFromThem) {
  EXPECT_EQ(text("login", kLogin), kUserJson);
  auto kc = stored_tokens();
  ASSERT_TRUE(kc);
  {
    auto state = managed.app_state->try_read();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->access_token, kc->access_token);
    EXPECT_EQ((*state)->refresh_token, kc->refresh_token);
    ASSERT_TRUE((*state)->subscription);  // the stand-in's free plan
  }
  EXPECT_EQ(text("get_auth_state"), kUserJson);

  // rfind with position 0 is a starts-with test; the backend's reply follows the fixed prefix.
  EXPECT_EQ(text("login", R"({"email":"demo@corvane.test","password":"wrong"})").rfind(
                "ERR:Authentication failed: Login failed (400 Bad Request): ", 0),
            0u);
  // A failed login emits no events to the page.
  EXPECT_TRUE(handle->events().empty());
}

// When the keychain refuses the access token, the login fails and the app state keeps neither a
// user nor a token.
TEST_F(AccountCommands, LoginWithAKeychainRefusingWritesLeavesTheUserSignedOut) {
  store->fail_set("access_token");
  EXPECT_EQ(text("login", kLogin),
            "ERR:Keychain error: Failed to store 'access_token' in keychain: Platform secure storage failure: injected");
  auto state = managed.app_state->try_read();
  EXPECT_FALSE((*state)->user);
  EXPECT_FALSE((*state)->access_token);
}

// Restoring a stored session when the page starts: the tokens go only when the backend refused
// them, never because it could not be reached.
TEST_F(AccountCommands, AuthStateRestoreKeepsTokensUnlessTheBackendRefusedThem) {
  // arrange alters the backend or keychain after store_session saved a live pair; signed_in picks
  // the expected reply and tokens_kept whether a pair is still stored.
  struct Case {
    const char* name;
    std::function<void(CommandFixture&, const standin::StandinBackend::Tokens&)> arrange;
    bool signed_in;
    bool tokens_kept;
  };
  const Case cases[] = {
      {"expired access token, valid refresh token",
       [](CommandFixture& f, const auto& t) { f.backend.expire_access_token(t.access_token); }, true, true},
      {"refresh token refused",
       [](CommandFixture& f, const auto& t) {
         f.backend.expire_access_token(t.access_token);
         ASSERT_TRUE(f.managed.keychain->store("refresh_token", "not-a-live-token"));
       },
       false, false},
      {"backend unreachable",
       [](CommandFixture& f, const auto&) { f.backend.server().inject("*", "/auth/*", Fault{Fault::Kind::Refuse}); },
       false, true},
      {"backend failing on its side",
       [](CommandFixture& f, const auto&) { f.backend.server().inject("*", "/auth/*", Fault{Fault::Kind::Status, 503}); },
       false, true},
      {"lookup refused after a good refresh",
       [](CommandFixture& f, const auto& t) {
         f.backend.expire_access_token(t.access_token);
         f.backend.server().inject("GET", "/auth/v1/user", Fault{Fault::Kind::Status, 401, R"({"msg":"bad jwt"})"});
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are cleared and the app state signed out each round, so every case starts from the
    // same stored session.
    backend.server().clear_faults();
    {
      auto w = managed.app_state->try_write();
      (*w)->clear_for_sign_out();
    }
    auto t = store_session();
    c.arrange(*this, t);
    EXPECT_EQ(text("get_auth_state"), c.signed_in ? kUserJson : "null");
    EXPECT_EQ(stored_tokens().has_value(), c.tokens_kept);
    // Restoring never emits force-logout, even when it drops the tokens.
    EXPECT_TRUE(handle->payloads("force-logout").empty());
  }
}

// With only an access token stored, no request goes out and the reply is null.
TEST_F(AccountCommands, AuthStateWithHalfAPairAsksNothing) {
  ASSERT_TRUE(managed.keychain->store("access_token", "a"));
  backend.server().clear_requests();
  EXPECT_EQ(text("get_auth_state"), "null");
  EXPECT_TRUE(backend.server().requests().empty());
}

// The page's periodic renewal: only a refused refresh signs the user out.
TEST_F(AccountCommands, RefreshAuthTokenSignsOutOnlyOnRefusal) {
  // reply_prefix is checked as a prefix; force_logouts counts force-logout events and tokens_kept
  // whether the keychain still holds a pair.
  struct Case {
    const char* name;
    std::function<void(CommandFixture&)> arrange;
    std::string reply_prefix;
    std::size_t force_logouts;
    bool tokens_kept;
  };
  const Case cases[] = {
      {"accepted", [](CommandFixture&) {}, "null", 0, true},
      {"refused", [](CommandFixture& f) { ASSERT_TRUE(f.managed.keychain->store("refresh_token", "spent")); },
       "ERR:Session expired", 1, true},
      {"offline", [](CommandFixture& f) { f.backend.server().inject("*", "/auth/*", Fault{Fault::Kind::Refuse}); },
       "ERR:Network error: error sending request", 0, true},
      {"no refresh token anywhere",
       [](CommandFixture& f) {
         ASSERT_TRUE(f.managed.keychain->remove("refresh_token"));
         auto w = f.managed.app_state->try_write();
         (*w)->refresh_token.reset();
       },
       "ERR:Session expired", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.server().clear_faults();
    handle->clear();
    // Each case logs in again, so it starts from fresh tokens.
    ASSERT_EQ(text("login", kLogin), kUserJson);
    const auto before = stored_tokens();
    c.arrange(*this);
    EXPECT_EQ(text("refresh_auth_token").rfind(c.reply_prefix, 0), 0u) << text("get_auth_state");
    EXPECT_EQ(handle->payloads("force-logout").size(), c.force_logouts);
    if (c.force_logouts) {
      EXPECT_EQ(handle->payloads("force-logout").front(), "null");
    }
    EXPECT_EQ(stored_tokens().has_value(), c.tokens_kept);
    // An accepted renewal replaces the stored refresh token.
    if (c.reply_prefix == "null") {
      EXPECT_NE(stored_tokens()->refresh_token, before->refresh_token);
    }
  }
}

// The policy around a 401, as fetch_servers applies it.
TEST_F(AccountCommands, UnauthorizedRefreshesOnceAndRetriesOnce) {
  // server_requests counts calls to the server list: 2 when a 401 is followed by a retry, 1 when
  // the refresh fails and nothing is retried.
  struct Case {
    const char* name;
    std::function<void(CommandFixture&, const std::string& access)> arrange;
    std::string reply_prefix;
    std::size_t force_logouts;
    std::size_t server_requests;
  };
  const Case cases[] = {
      {"refresh accepted, retry ok", [](CommandFixture& f, const std::string& a) { f.backend.expire_access_token(a); },
       "[{", 0, 2},
      {"refresh refused",
       [](CommandFixture& f, const std::string& a) {
         f.backend.expire_access_token(a);
         ASSERT_TRUE(f.managed.keychain->store("refresh_token", "spent"));
       },
       "ERR:Session expired", 1, 1},
      {"refresh offline",
       [](CommandFixture& f, const std::string& a) {
         f.backend.expire_access_token(a);
         f.backend.server().inject("POST", "/auth/v1/token", Fault{Fault::Kind::Status, 502, "{}"});
       },
       "ERR:Authentication failed: Token refresh failed (502 Bad Gateway)", 0, 1},
      {"retry answered 401 again",
       [](CommandFixture& f, const std::string&) {
         // Here the first 401 comes from the injected fault, not an expired token; the retry gets
         // 401 again, which replies Session expired without a second refresh or a force-logout.
         f.backend.server().inject("GET", "/rest/v1/relay_servers", Fault{Fault::Kind::Status, 401, "{}"});
       },
       "ERR:Session expired", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.server().clear_faults();
    handle->clear();
    ASSERT_EQ(text("login", kLogin), kUserJson);
    {
      auto w = managed.app_state->try_write();
      (*w)->servers.resize(1);  // a list from an earlier fetch
    }
    c.arrange(*this, stored_tokens()->access_token);
    // Cleared after login, so only the fetch's own requests are counted.
    backend.server().clear_requests();
    const std::string reply = text("fetch_servers");
    EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << reply;
    EXPECT_EQ(handle->payloads("force-logout").size(), c.force_logouts);
    EXPECT_EQ(requests_to("/rest/v1/relay_servers"), c.server_requests);
    auto state = managed.app_state->try_read();
    EXPECT_EQ((*state)->servers.size() > 1, reply.front() == '[');  // a failure keeps the old list
    if (c.force_logouts == 0) {
      EXPECT_TRUE(stored_tokens().has_value());
    }
  }
}

// Several commands meeting an expired token at once: one refresh request, everyone retries with
// its result. The stand-in's refresh tokens are single-use, as the hosted backend's are.
TEST_F(AccountCommands, ConcurrentExpiredCallsShareOneRefresh) {
  ASSERT_EQ(text("login", kLogin), kUserJson);
  backend.expire_access_token(stored_tokens()->access_token);
  // Delaying the token endpoint by 300 ms keeps the first refresh in flight while all five calls
  // meet the expired token, so they must share it.
  backend.server().inject("POST", "/auth/v1/token", Fault{Fault::Kind::Slow, 0, {}, std::chrono::milliseconds(300)});
  backend.server().clear_requests();
  std::vector<std::future<commands::Reply>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(start("fetch_servers"));
  calls.push_back(start("refresh_auth_token"));
  for (auto& f : calls) {
    auto r = wait(f);
    EXPECT_TRUE(r.has_value()) << show(r);
  }
  EXPECT_EQ(requests_to("/auth/v1/token"), 1u);
  EXPECT_TRUE(handle->payloads("force-logout").empty());

  // A 401 for a token that was replaced since it was read: retried with the new one, no refresh.
  const std::string old_access = stored_tokens()->access_token;
  ASSERT_EQ(text("refresh_auth_token"), "null");
  backend.server().clear_requests();
  // try_refresh_token given a token that no longer matches the stored one returns the current
  // token and sends no refresh request.
  auto late = boost::asio::co_spawn(rt.executor(), commands::try_refresh_token(managed, old_access),
                                    boost::asio::use_future);
  auto renewed = late.get();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, stored_tokens()->access_token);
  EXPECT_NE(*renewed, old_access);
  EXPECT_EQ(requests_to("/auth/v1/token"), 0u);
}

TEST_F(AccountCommands, BrowserSignInTakesTheNewestPendingEntry) {
  // With no pending entry the finish fails; each start below adds one entry and opens one URL.
  EXPECT_EQ(text("finish_oauth_flow", R"({"authCode":"x"})"), "ERR:Authentication failed: OAuth session expired or invalid");
  EXPECT_EQ(text("start_oauth_flow", R"({"provider":"google"})"), "null");
  EXPECT_EQ(text("start_oauth_flow", R"({"provider":"google"})"), "null");
  const auto urls = handle->urls();
  ASSERT_EQ(urls.size(), 2u);
  // The browser side: the stand-in's authorize step redirects with a code bound to the
  // challenge of the URL it was given.
  http::Client client;
  http::Request req;
  req.url = urls.back();
  auto res = client.perform(req);
  ASSERT_TRUE(res) << res.error().message();
  auto location = res->header("Location");
  ASSERT_TRUE(location);
  // The code is taken as everything after "code=" in the Location header, so it must be the last
  // parameter.
  const std::string code = location->substr(location->find("code=") + 5);
  EXPECT_EQ(text("finish_oauth_flow", R"({"authCode":")" + code + R"("})"), kUserJson);
  EXPECT_TRUE(stored_tokens().has_value());
  // Only the entry matching the code used is consumed.
  EXPECT_EQ(managed.pkce_state->try_lock().value()->pending.size(), 1u);  // the older sign-in stays

  // Opening the browser is made to fail.
  handle->fail_open("xdg-open: not found");
  EXPECT_EQ(text("start_oauth_flow", R"({"provider":"apple"})"), "ERR:Failed to open default web browser");
}

TEST_F(AccountCommands, SignupSignsTheNewUserIn) {
  const std::string reply = text("signup", R"({"email":"new@corvane.test","password":"pw-123456"})");
  EXPECT_NE(reply.find(R"("email":"new@corvane.test")"), std::string::npos) << reply;
  auto kc = stored_tokens();
  ASSERT_TRUE(kc);
  auto state = managed.app_state->try_read();
  EXPECT_EQ((*state)->access_token, kc->access_token);
  // The sign-up reply carries the new user, and its tokens are stored in both places.
  EXPECT_FALSE((*state)->subscription);  // sign-up loads none
}

// A backend that wants the new address confirmed first answers with the bare user: nothing is
// stored, the reply says so (null), and no later call goes out with an empty token.
class SignupAwaitingConfirmation : public CommandFixture {
 public:
  // These tests run with a backend whose sign-up returns the user without a session.
  SignupAwaitingConfirmation() : CommandFixture(config()) {}
  static standin::StandinConfig config() {
    standin::StandinConfig c;
    c.signup_returns_session = false;
    return c;
  }
};

TEST_F(SignupAwaitingConfirmation, StoresNothingAndSendsNoEmptyToken) {
  // None of the later commands sends a token request, a user lookup or a subscription request.
  EXPECT_EQ(text("signup", R"({"email":"new@corvane.test","password":"pw-123456"})"), "null");
  EXPECT_FALSE(stored_tokens());
  EXPECT_FALSE(managed.keychain->load("access_token").value());
  {
    auto state = managed.app_state->try_read();
    EXPECT_FALSE((*state)->user || (*state)->access_token || (*state)->refresh_token);
  }
  EXPECT_EQ(text("get_auth_state"), "null");
  EXPECT_EQ(text("get_subscription"), "ERR:Authentication failed: Not logged in");
  EXPECT_EQ(text("refresh_auth_token"), "ERR:Session expired");
  EXPECT_EQ(requests_to("/auth/v1/token"), 0u);
  EXPECT_EQ(requests_to("/auth/v1/user"), 0u);
  EXPECT_EQ(requests_to("/rest/v1/subscriptions"), 0u);
}

// Installs that stored the empty pair of such a sign-up before: it counts as no session.
TEST_F(AccountCommands, AnEmptyStoredPairIsNoSession) {
  // An empty stored pair gives a null auth state and sends no request.
  ASSERT_TRUE(managed.keychain->store_auth_token("", ""));
  EXPECT_EQ(text("get_auth_state"), "null");
  EXPECT_EQ(text("get_subscription"), "ERR:Authentication failed: Not logged in");
  EXPECT_EQ(requests_to("/auth/v1/user"), 0u);
  EXPECT_EQ(requests_to("/auth/v1/token"), 0u);
}

}  // namespace
